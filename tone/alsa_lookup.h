// Whether opening ALSA's default device may load libpulse: a PulseAudio
// desktop's configuration points it at the pulse plugin, or has a hook that
// asks libpulse whether a server runs. libpulse then prints its complaints
// on stderr unless its log was turned off before.
#pragma once

#include <string>

#include "server_lookup.h"

namespace tone {

// False only where no file of ALSA's configuration names the pulse hook or
// sets a default with the pulse plugin. `root` is prefixed to the system's
// own paths (/etc, /usr).
bool alsa_may_load_libpulse(const Variable& variable, const std::string& root = "");

}  // namespace tone
