#pragma once
// Fixed errors of the binary codec, matched by identity through wrapping.
#include <string>

#include "tessera/util/error.hpp"

namespace tessera::binary {

extern const Error ErrInvalidType;     // "unsupported payload type"
extern const Error ErrInvalidJIDType;  // "invalid JID type"
extern const Error ErrInvalidNode;     // "invalid node"
extern const Error ErrInvalidToken;    // "invalid token with tag"
extern const Error ErrNonStringKey;    // "non-string key"
// Reading past the end of the data.
extern const Error ErrEOF;             // "unexpected EOF"
// Lists nested deeper than MaxNestingDepth.
extern const Error ErrTooDeep;         // "node nesting too deep"

// An error with the full text given that still matches cause by identity,
// for texts that carry the cause's text in the middle ("invalid token with
// tag 242 at position 7").
Error WithText(Error cause, std::string text);

}  // namespace tessera::binary
