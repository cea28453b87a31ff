// Makes the tone requests its arguments give, each a frequency then a
// duration, through the real tone output, and returns 0 as the programs do.
#include <cstdlib>

#include "beep.h"

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    Beep(static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)),
         static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10)));
  }
  return 0;
}
