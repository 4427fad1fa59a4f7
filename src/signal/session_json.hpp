#pragma once
// The stored JSON form of a session record, written and read without a
// general JSON library: this runs for every copy of every message sent or
// received. The text is the same as a general JSON writer gives for the same
// fields in the same order; any valid JSON with these fields reads back
// (fields in any order, whitespace, escapes, unknown fields ignored, the
// last of repeated fields wins).
#include <string>
#include <string_view>

#include "tessera/proto/signal_storage.pb.h"
#include "tessera/util/result.hpp"

namespace tessera::libsignal {

// The JSON text of rec.
std::string WriteSessionJSON(const proto::RecordStructure& rec);
// Fills rec from JSON text; errors name the field ("invalid session record:
// SessionState.RootKey: invalid Base64") or say the text is no JSON object.
Error ReadSessionJSON(std::string_view text, proto::RecordStructure* rec);

// Whether text is exactly one valid JSON value (RFC 8259, UTF-8; a leading
// byte order mark and surrounding whitespace allowed).
bool IsValidJSON(std::string_view text);

}  // namespace tessera::libsignal
