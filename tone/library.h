// Sound libraries are opened at run time, so that a machine without one
// still runs the programs: the backend that needs it just cannot open.
#pragma once

#include <dlfcn.h>

namespace tone {

// Opens `soname` for the rest of the process, or returns null. It is never
// closed, just as a library linked at build time is never unloaded: the
// output still calls into it while the process exits.
inline void* open_library(const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

// Points `function` at `name` in `library`; false when it has no such symbol.
template <typename Function>
bool bind(void* library, Function*& function, const char* name) {
  function = reinterpret_cast<Function*>(dlsym(library, name));
  return function != nullptr;
}

}  // namespace tone
