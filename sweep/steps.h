// The rising sweep, computed from its step counter rather than stored.
#pragma once

#include <cstdint>

namespace sweep {

inline constexpr std::int32_t kFirstStep = 30;
inline constexpr std::int32_t kEndStep = 100;       // one past the last step
inline constexpr std::uint32_t kStepDuration = 10;  // ms

constexpr std::uint32_t step_frequency(std::int32_t counter) {
  return static_cast<std::uint32_t>(15 * counter + 500);
}

}  // namespace sweep
