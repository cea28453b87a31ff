#pragma once

namespace sweep {

// Hands each step to Beep in rising order; the tempo is Beep's own.
void play_sweep();

}  // namespace sweep
