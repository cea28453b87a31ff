// Makes the tone requests its arguments give, each a frequency then a
// duration, through the real tone output, and returns 0 as the programs do.
// Where TONES_RETURN_LOG names a file, it then writes there when each
// request returned, in ns of the monotonic clock, one to a line.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "beep.h"

int main(int argc, char** argv) {
  std::vector<std::int64_t> returned;
  for (int i = 1; i + 1 < argc; i += 2) {
    Beep(static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)),
         static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10)));
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    returned.push_back(std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec);
  }
  // Written at the end, so that no request waits on the disk.
  if (const char* path = std::getenv("TONES_RETURN_LOG")) {
    if (std::FILE* log = std::fopen(path, "w")) {
      for (const std::int64_t ns : returned)
        std::fprintf(log, "%lld\n", static_cast<long long>(ns));
      std::fclose(log);
    }
  }
  return 0;
}
