#pragma once
// The errors of app state decoding, matched by identity through wrapping.
#include "tessera/util/error.hpp"

namespace tessera::appstate {

extern const Error ErrKeyNotFound;                       // "didn't find app state key"
extern const Error ErrMismatchingContentMAC;             // "mismatching content MAC"
extern const Error ErrMismatchingIndexMAC;               // "mismatching index MAC"
extern const Error ErrMismatchingLTHash;                 // "mismatching LTHash"
extern const Error ErrMismatchingPatchMAC;               // "mismatching patch MAC"
extern const Error ErrMissingPreviousSetValueOperation;  // "missing value MAC of previous SET operation"

}  // namespace tessera::appstate
