// The melody, fixed at build time: each entry goes to Beep unchanged.
#pragma once

#include <array>
#include <cstdint>

namespace music {

struct ToneRequest {
  std::uint32_t frequency;  // Hz; 0 is a rest
  std::uint32_t duration;   // ms
};

// clang-format off
inline constexpr std::array<ToneRequest, 50> kMelodyScore{{
    {523, 400}, {622, 400}, {698, 1600}, {698, 400}, {622, 400},
    {523, 1600}, {523, 400}, {466, 400}, {416, 1600}, {466, 400},
    {523, 400}, {466, 1600}, {523, 400}, {622, 400}, {698, 1600},
    {698, 400}, {622, 400}, {523, 1600}, {523, 400}, {466, 400},
    {415, 1600}, {466, 400}, {311, 400}, {349, 1600}, {0, 800},
    {349, 800}, {0, 2400}, {349, 1600}, {392, 1600}, {440, 1600},
    {523, 1600}, {392, 2400}, {440, 800}, {392, 3200}, {349, 1600},
    {392, 1600}, {440, 1600}, {523, 1600}, {587, 3200}, {523, 2400},
    {0, 800}, {440, 400}, {523, 200}, {523, 200}, {587, 200},
    {33, 200}, {698, 400}, {784, 200}, {0, 600}, {1047, 200},
}};
// clang-format on

}  // namespace music
