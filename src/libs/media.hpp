#pragma once
// The "media" folder of the working directory: made sure to exist and to be
// empty at every start.
#include <string>

#include "tessera/util/error.hpp"

namespace lintas {

// Creates dir (mode 0755, with missing parents) or removes everything inside
// it. Entries are removed without following symbolic links: a link is removed
// as a link, never its target. dir itself being a symbolic link is an error
// and nothing is touched. The first removal error is returned at once.
tessera::Error CleanMediaFolder(const std::string& dir = "media");

}  // namespace lintas
