// Sound libraries are opened at run time, so that a machine without one
// still runs the programs: the backend that needs it just cannot open.
#pragma once

#include <dlfcn.h>

namespace tone {

// Opens `soname` for the rest of the process, or returns null. It is never
// closed, just as a library linked at build time is never unloaded: the
// output still calls into it while the process exits. Bound as a program
// linked with it is: each library of its chain at once where that library
// asks to be, otherwise at a function's first call. Binding all at once
// would cost more than the rest of a sweep (docs/measured.md).
inline void* open_library(const char* soname) { return dlopen(soname, RTLD_LAZY | RTLD_LOCAL); }

// Points `function` at `name` in `library`; false when it has no such symbol.
template <typename Function>
bool bind(void* library, Function*& function, const char* name) {
  function = reinterpret_cast<Function*>(dlsym(library, name));
  return function != nullptr;
}

}  // namespace tone
