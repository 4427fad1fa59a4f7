/*
 * Tries each candidate name with dlopen and keeps the first handle that loads, which Symbol then
 * searches.
 */
#include "tessera/util/dynlib.hpp"

#include <dlfcn.h>

namespace tessera {

Result<DynLib> DynLib::Open(std::initializer_list<const char*> names) {
  std::string tried;
  for (const char* n : names) {
    // Never closed: the functions stay in use until the program ends.
    if (void* h = dlopen(n, RTLD_NOW | RTLD_LOCAL)) {
      DynLib lib;
      lib.handle_ = h;
      lib.name_ = n;
      return lib;
    }
    // If "a" and "b" both fail, the error lists "a, b".
    tried += tried.empty() ? n : std::string(", ") + n;
  }
  return Error::Format("failed to load shared library ({})", tried);
}

Result<void*> DynLib::Symbol(const char* symbol) const {
  // A symbol whose address is null also counts as missing.
  if (void* p = dlsym(handle_, symbol)) return p;
  return Error::Format("{} has no symbol {}", name_, symbol);
}

}  // namespace tessera
