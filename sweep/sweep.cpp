/*
 * Computes and plays 70 steps one by one, from 950 to 1985 Hz.
 */
#include "sweep.h"

#include "beep.h"
#include "steps.h"

namespace sweep {

void play_sweep() {
  for (std::int32_t counter = kFirstStep; counter < kEndStep; ++counter) {
    Beep(step_frequency(counter), kStepDuration);
  }
}

}  // namespace sweep
