// Encoding nodes into the binary form.
#include <fmt/format.h>

#include <charconv>

#include "tessera/binary/codec.hpp"
#include "tessera/binary/token/token.hpp"

namespace tessera::binary {

namespace {

using namespace token;

// Appends one node tree to the caller's vector, depth first: writeNode emits a list header, the
// tag, the attribute pairs and the content, and write picks the writer for each value's kind,
// coming back to writeNode for child nodes. The first error stops the walk but leaves the bytes
// already appended, so the output must be dropped on failure, as Marshal does.
class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}

  Error writeNode(const Node& n) {
    // For this tag only an empty List8 header goes out; attributes and content are ignored.
    if (n.Tag == "0") {
      out_.push_back(List8);
      out_.push_back(0);
      return {};
    }
    // The size has to be known before the header is written, so this pass and the writing loop
    // below must skip the same attributes. If they disagreed, the header would announce a wrong
    // number of items.
    size_t attrs = 0;
    for (const auto& [k, v] : n.Attrs) {
      if (!omitted(v)) ++attrs;
    }
    // The size counts items, not pairs: the tag, a key and a value per attribute, and one for the
    // content however long it is. Two attributes with content give 2 * 2 + 1 + 1 = 6.
    TRY(writeListStart(2 * attrs + 1 + (n.Content.IsNil() ? 0 : 1)));
    TRY(writeString(n.Tag));
    for (const auto& [k, v] : n.Attrs) {
      if (omitted(v)) continue;
      TRY(writeString(k));
      TRY(write(v));
    }
    if (!n.Content.IsNil()) TRY(write(n.Content));
    return {};
  }

 private:
  // Nothing and the empty text are left out of the attribute list.
  static bool omitted(const Value& v) {
    if (v.IsNil()) return true;
    const auto* s = v.AsString();
    // Only text is tested for emptiness; an empty byte string or node list is still written.
    return s && s->empty();
  }

  Error write(const Value& v) {
    // The case numbers are positions in Value::Variant. Reordering its alternatives without
    // changing this switch would make the As... calls return null pointers that are dereferenced
    // here.
    switch (v.variant().index()) {
      case 0:
        out_.push_back(ListEmpty);
        return {};
      case 1:
        return writeString(*v.AsString());
      case 2:
        return writeJID(*v.AsJID());
      case 3:
        return writeNumber(*v.AsInt64());
      case 4:
        return writeNumber(*v.AsUint64());
      case 5:
        // Booleans, like numbers, travel as text, so the output does not show their original kind.
        return writeString(*v.AsBool() ? "true" : "false");
      case 6: {
        // Bytes go out raw behind their length, without the token lookup and packing that text
        // gets.
        const Bytes& b = *v.AsBytes();
        TRY(writeByteLength(b.size()));
        out_.insert(out_.end(), b.begin(), b.end());
        return {};
      }
      case 7: {
        const auto& nodes = *v.AsNodes();
        TRY(writeListStart(nodes.size()));
        for (const auto& n : nodes) TRY(writeNode(n));
        return {};
      }
      default:
        return WithText(ErrInvalidType, fmt::format("{}: {}", ErrInvalidType.Message(), v.TypeName()));
    }
  }

  template <typename T>
  Error writeNumber(T value) {
    // The longest 64-bit decimals, such as -9223372036854775808, take 20 characters, so the
    // conversion always fits and ec needs no check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return writeString(std::string_view(buf, static_cast<size_t>(end - buf)));
  }

  // The smallest header that fits is chosen, with the high byte first: 300 items give List16,
  // 0x01, 0x2C.
  Error writeListStart(size_t size) {
    if (size == 0) {
      out_.push_back(ListEmpty);
    } else if (size < 256) {
      out_.push_back(List8);
      out_.push_back(static_cast<uint8_t>(size));
    } else if (size < 65536) {
      out_.push_back(List16);
      out_.push_back(static_cast<uint8_t>(size >> 8));
      out_.push_back(static_cast<uint8_t>(size));
    } else {
      return Error::Format("list is too large: {}", size);
    }
    return {};
  }

  Error writeString(std::string_view s) {
    // The order runs from the most compact form to the least: one byte, two bytes, packed pairs,
    // then raw text.
    if (auto single = IndexOfSingleToken(s); single.found) {
      out_.push_back(single.index);
      return {};
    }
    if (auto dbl = IndexOfDoubleByteToken(s); dbl.found) {
      out_.push_back(static_cast<uint8_t>(Dictionary0 + dbl.dictionary));
      out_.push_back(dbl.index);
      return {};
    }
    if (s.size() <= PackedMax) {
      // Nibble is tried before hex because text made only of digits passes both tests. "12-5" can
      // only pack as nibbles and "1A" only as hex.
      if (allOf(s, nibbleValue)) return writePacked(s, Nibble8);
      if (allOf(s, hexValue)) return writePacked(s, Hex8);
    }
    return writeStringRaw(s);
  }

  Error writeStringRaw(std::string_view s) {
    TRY(writeByteLength(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    return {};
  }

  // Lengths are big-endian in one, three or four bytes after the marker. The three-byte form holds
  // 20 bits: 70000 is 0x11170 and becomes 0x01, 0x11, 0x70.
  Error writeByteLength(size_t len) {
    if (len < 256) {
      out_.push_back(Binary8);
      out_.push_back(static_cast<uint8_t>(len));
    } else if (len < (size_t{1} << 20)) {
      out_.push_back(Binary20);
      out_.push_back(static_cast<uint8_t>(len >> 16 & 0x0F));
      out_.push_back(static_cast<uint8_t>(len >> 8));
      out_.push_back(static_cast<uint8_t>(len));
    } else if (len < 2147483647) {
      out_.push_back(Binary32);
      out_.push_back(static_cast<uint8_t>(len >> 24));
      out_.push_back(static_cast<uint8_t>(len >> 16));
      out_.push_back(static_cast<uint8_t>(len >> 8));
      out_.push_back(static_cast<uint8_t>(len));
    } else {
      return Error::Format("length is too large: {}", len);
    }
    return {};
  }

  static int nibbleValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c == '-') return 10;
    if (c == '.') return 11;
    return -1;
  }
  // Lower case is refused because a nibble cannot record case, so "ab" is not packed as hex.
  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Empty text passes, since no character fails the test; writePacked then writes a count of 0.
  static bool allOf(std::string_view s, int (*value)(char)) {
    for (char c : s) {
      if (value(c) < 0) return false;
    }
    return true;
  }

  // Size and characters are checked before the first byte is pushed, so a refused call adds
  // nothing to out_.
  Error writePacked(std::string_view s, uint8_t kind) {
    if (s.size() > PackedMax) return Error::Format("too many bytes to pack: {}", s.size());
    int (*value)(char);
    if (kind == Nibble8) value = nibbleValue;
    else if (kind == Hex8) value = hexValue;
    else return Error::Format("invalid packed byte data type {}", kind);
    for (char c : s) {
      if (value(c) < 0) {
        return Error::Format("invalid string to pack as {}: {} / '{}'", kind == Nibble8 ? "nibble" : "hex",
                             static_cast<int>(static_cast<unsigned char>(c)), c);
      }
    }
    out_.push_back(kind);
    // The low bits hold the number of packed bytes, rounded up, and the high bit marks an odd
    // number of characters. "123" as Nibble8 gives the marker, 0x82, 0x12 and 0x3F, where the
    // final 15 fills the unused half.
    uint8_t start = static_cast<uint8_t>((s.size() + 1) / 2);
    if (s.size() % 2 == 1) start |= 0x80;
    out_.push_back(start);
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
      out_.push_back(static_cast<uint8_t>(value(s[i]) << 4 | value(s[i + 1])));
    }
    if (s.size() % 2 == 1) out_.push_back(static_cast<uint8_t>(value(s.back()) << 4 | 15));
    return {};
  }

  Error writeJID(const types::JID& j) {
    if (j.Server == types::MessengerServer) {
      out_.push_back(FBJID);
      TRY(writeString(j.User));
      writeUint16(j.Device);
      return writeString(j.Server);
    }
    if (j.Server == types::InteropServer) {
      out_.push_back(InteropJID);
      TRY(writeString(j.User));
      writeUint16(j.Device);
      writeUint16(j.Integrator);
      return writeString(j.Server);
    }
    // A hosted address always carries an agent above 1; one without (which
    // the device encoding would turn into a phone-number user) goes as a pair.
    bool hosted = j.Server == types::HostedServer && j.RawAgent > 1;
    // This form carries agent, device and user but no server, so the agent byte is all that can
    // tell the servers apart. A default-server address with device 0 falls through to the pair
    // form, which names its server.
    if ((j.Server == types::DefaultUserServer && j.Device != 0) || j.Server == types::LIDServer || hosted) {
      out_.push_back(ADJID);
      out_.push_back(j.ActualAgent());
      out_.push_back(static_cast<uint8_t>(j.Device));
      return writeString(j.User);
    }
    out_.push_back(JIDPair);
    if (j.User.empty()) out_.push_back(ListEmpty);
    else TRY(writeString(j.User));
    return writeString(j.Server);
  }

  void writeUint16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }

  std::vector<uint8_t>& out_;
};

}  // namespace

Result<std::vector<uint8_t>> Marshal(const Node& n) {
  std::vector<uint8_t> out;
  out.reserve(64);
  // One zero byte precedes the node's own bytes; the encoder only appends, so it has to be pushed
  // first.
  out.push_back(0);
  Encoder enc(out);
  TRY(enc.writeNode(n));
  return out;
}

}  // namespace tessera::binary
