// Beep for platforms without kernel32.
#include "beep.h"
#include "output.h"

int Beep(std::uint32_t frequency, std::uint32_t duration) {
  return tone::Output::instance().beep(frequency, duration);
}
