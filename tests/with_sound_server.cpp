// with_sound_server COMMAND [ARG...]: runs COMMAND beside a private
// PipeWire whose default sink is a null sink, named by TONES_TEST_SINK, so
// that what the programs play can be recorded. Nothing of the user's own
// sound server is touched, and nothing is left running afterwards.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "sound_server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: with_sound_server COMMAND [ARG...]\n");
    return 2;
  }
  try {
    const sound::PipeWireServer own;
    proc::Env env = own.server().env;
    env[sound::kSinkVariable] = own.server().sink;
    const pid_t child = fork();
    if (child == 0) {
      clearenv();
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      execvp(argv[1], argv + 1);
      std::perror(argv[1]);
      _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "with_sound_server: %s\n", e.what());
    return 1;
  }
}
