/*
 * Defines the shared error objects that decoding wraps and callers match by identity; the header's
 * extern declarations give these const objects external linkage, so it must be included.
 */
#include "tessera/appstate/errors.hpp"

namespace tessera::appstate {

const Error ErrKeyNotFound = Error::New("didn't find app state key");
const Error ErrMismatchingContentMAC = Error::New("mismatching content MAC");
const Error ErrMismatchingIndexMAC = Error::New("mismatching index MAC");
const Error ErrMismatchingLTHash = Error::New("mismatching LTHash");
const Error ErrMismatchingPatchMAC = Error::New("mismatching patch MAC");
const Error ErrMissingPreviousSetValueOperation = Error::New("missing value MAC of previous SET operation");

}  // namespace tessera::appstate
