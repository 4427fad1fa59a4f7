#pragma once
// A shared library opened when it is first needed rather than at start: the
// HTTPS and PostgreSQL client libraries bring dozens of libraries of their
// own, megabytes of resident pages for a program that may never use them.
#include <initializer_list>
#include <string>

#include "tessera/util/result.hpp"

namespace tessera {

class DynLib {
 public:
  // Opens the first of names that loads; an error naming them otherwise.
  static Result<DynLib> Open(std::initializer_list<const char*> names);
  // The address of symbol, or an error.
  Result<void*> Symbol(const char* symbol) const;

 private:
  void* handle_ = nullptr;
  std::string name_;
};

// Fills each pointer of the table from lib; the first missing symbol is the
// error.
#define TESSERA_DYNLIB_LOAD(lib, table, fn)                                    \
  do {                                                                         \
    auto sym_ = (lib).Symbol(#fn);                                             \
    if (!sym_) return sym_.error();                                            \
    (table).fn = reinterpret_cast<decltype((table).fn)>(*sym_);                \
  } while (0)

}  // namespace tessera
