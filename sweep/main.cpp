/*
 * Plays the sweep once, then exits 0, as play_sweep returns nothing.
 */
#include "sweep.h"

int main() {
  sweep::play_sweep();
  return 0;
}
