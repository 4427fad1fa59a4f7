#pragma once
// The binary node form: Marshal encodes a node into a frame payload (flags
// byte 0, then the node); Unpack strips the flags byte and inflates a
// compressed payload; Unmarshal decodes one node.
#include <cstdint>
#include <span>
#include <vector>

#include "tessera/binary/bytes.hpp"
#include "tessera/binary/errors.hpp"
#include "tessera/binary/node.hpp"
#include "tessera/util/result.hpp"

namespace tessera::binary {

// The decoder gives ErrTooDeep for items nested more than this many levels
// (a node and the item holding its children count one level each, so nodes
// nest up to 64 deep), so a hostile frame cannot exhaust the stack. Real
// traffic nests fewer than ten nodes deep.
inline constexpr int MaxNestingDepth = 128;

// Unpack refuses to inflate a compressed payload beyond this size.
inline constexpr size_t MaxUnpackedSize = 64 << 20;

// The frame payload: byte 0, then the encoded node. Fails only for values the
// wire form cannot carry (an unsupported kind, a list of 65536 or more
// entries, a byte string of 2^31-1 bytes or more): a fault of the caller.
Result<std::vector<uint8_t>> Marshal(const Node& n);

// The node bytes of a frame payload: without the flags byte, inflated when
// the flags byte has bit 0x02 (to at most maxSize bytes). The uncompressed
// result shares the payload's buffer.
Result<Bytes> Unpack(const Bytes& payload, size_t maxSize = MaxUnpackedSize);
Result<Bytes> Unpack(std::span<const uint8_t> payload, size_t maxSize = MaxUnpackedSize);

// Decodes one node from the start of data. Byte contents of the node refer
// into data's buffer. Bytes left over after the node are an error
// ("%d leftover bytes after decoding").
Result<Node> Unmarshal(const Bytes& data);
Result<Node> Unmarshal(std::span<const uint8_t> data);
// As above, but out receives the decoded node even when bytes are left over.
Error Unmarshal(const Bytes& data, Node& out);

}  // namespace tessera::binary
