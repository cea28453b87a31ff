// What a program plays, as a sound server shows it to the user and sorts
// it: a program that says nothing is shown by its name alone.
#pragma once

namespace tone {

struct Sound {
  const char* media_name;  // what plays, as a mixer lists it
  const char* role;        // media.role, by which a server corks or ducks it
};

// Defined by a program that says what it plays.
extern const Sound kSound;

}  // namespace tone
