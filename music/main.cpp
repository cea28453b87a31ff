/*
 * Plays the melody once, then exits 0, as play_melody returns nothing.
 */
#include "melody.h"

int main() {
  music::play_melody();
  return 0;
}
