// How a write to the output, or a wait on it, ended. The run decides what
// to do next by this alone.
#pragma once

namespace tone {

enum class Outcome {
  done,     // all that was asked, within the patience
  stalled,  // no progress for the whole patience: the output is given up
  lost,     // the server or the device is gone: another is looked for
};

}  // namespace tone
