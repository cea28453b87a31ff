#pragma once

namespace music {

// Hands every entry of the score to Beep, in order; the tempo is Beep's own.
void play_melody();

}  // namespace music
