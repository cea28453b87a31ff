/*
 * Replaces Beep with one that keeps each request in a list in memory and, when the log variable is
 * set, adds it to a file in the form parse_log reads back.
 */
#include "beep_recorder.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "beep.h"

namespace recorder {

std::vector<Request>& requests() {
  static std::vector<Request> made;
  return made;
}

std::vector<Request> parse_log(const std::string& text) {
  std::vector<Request> result;
  std::istringstream in(text);
  // A frequency at the end with no duration after it is dropped.
  Request request{};
  while (in >> request.frequency >> request.duration) result.push_back(request);
  return result;
}

}  // namespace recorder

int Beep(std::uint32_t frequency, std::uint32_t duration) {
  recorder::requests().push_back({frequency, duration});
  if (const char* path = std::getenv(recorder::kLogVariable)) {
    // Reopened for each request, so lines already logged outlast a process that is killed.
    if (std::FILE* log = std::fopen(path, "a")) {
      std::fprintf(log, "%u %u\n", frequency, duration);
      std::fclose(log);
    }
  }
  return 0;
}
