// The blocking tone function: sounds `frequency` Hz for `duration` ms and
// returns once the tone is over; nonzero when honoured, zero when it failed.
#pragma once

#ifdef _WIN32
#include <windows.h>  // kernel32's Beep
#else
#include <cstdint>

int Beep(std::uint32_t frequency, std::uint32_t duration);
#endif
