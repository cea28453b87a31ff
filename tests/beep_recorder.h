// Stands in for the tone output: records each request and fails it, as an
// output with no device would, so that a program must carry on regardless.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace recorder {

struct Request {
  std::uint32_t frequency;
  std::uint32_t duration;
  bool operator==(const Request&) const = default;
};

// Requests made so far in this process.
std::vector<Request>& requests();

// Names the file to which each request is also appended, one per line, so
// that a test can read what another process asked for.
inline constexpr const char* kLogVariable = "TONES_REQUEST_LOG";

std::vector<Request> parse_log(const std::string& text);

}  // namespace recorder
