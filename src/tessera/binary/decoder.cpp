// Decoding the binary form. Nothing read from the wire is trusted: every
// length is checked against the bytes left before it is used, no buffer is
// sized from a length beyond what the input can hold, and nesting is bounded
// by MaxNestingDepth.
#include <fmt/format.h>

#include <cstring>

#include "tessera/binary/codec.hpp"
#include "tessera/binary/token/token.hpp"

namespace tessera::binary {

namespace {

using namespace token;

// Go-like %+v of a decoded item, for error texts.
std::string describe(const Value& v) {
  // JIDs are spelled out field by field, so the error text shows which part is odd.
  if (const auto* j = v.AsJID()) {
    return fmt::format("{{User:{} RawAgent:{} Device:{} Integrator:{} Server:{}}}", j->User, j->RawAgent, j->Device,
                       j->Integrator, j->Server);
  }
  return v.DefaultText();
}

// A cursor over one buffer. It holds the Bytes by reference, so that object must outlive the
// decoder. Each read checks the bytes left before moving pos_, which keeps pos_ at or below size_
// and the subtraction in remaining() from wrapping.
class Decoder {
 public:
  Decoder(const Bytes& data) : data_(data), p_(data.data()), size_(data.size()) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }

  // A node is a list whose size counts the tag, two items per attribute and one for any content.
  // Size 6 means a tag, (6 - 1) / 2 = 2 attributes and content; size 5 means the same without
  // content. On an error out may be half filled, so Unmarshal decodes into a local node.
  Error readNode(Node& out, int depth) {
    if (depth > MaxNestingDepth) return ErrTooDeep;
    uint8_t tag = 0;
    TRY(readByte(tag));
    size_t size = 0;
    TRY(readListSize(tag, size));
    if (size == 0) return ErrInvalidNode;

    Value tagItem;
    TRY(read(true, tagItem, depth + 1));
    const std::string* tagText = tagItem.AsString();
    if (!tagText) {
      if (tagItem.IsNil()) return ErrInvalidNode;
      return WithText(ErrInvalidNode, fmt::format("{}: tag is {}", ErrInvalidNode.Message(), tagItem.TypeName()));
    }
    if (tagText->empty()) return ErrInvalidNode;
    out.Tag = std::move(*std::get_if<std::string>(&tagItem.variant()));

    size_t attrCount = (size - 1) / 2;
    for (size_t i = 0; i < attrCount; ++i) {
      Value key;
      TRY(read(true, key, depth + 1));
      // read(true, ...) can still return a list, a JID or nil, so the kind of the key has to be
      // checked here.
      auto* keyText = std::get_if<std::string>(&key.variant());
      if (!keyText) {
        return WithText(ErrNonStringKey, fmt::format("{} at position {} ({}): {}", ErrNonStringKey.Message(), pos_,
                                                     key.TypeName(), describe(key)));
      }
      Value value;
      TRY(read(true, value, depth + 1));
      // A repeated key is no error; the last value wins.
      out.Attrs.insert_or_assign(std::move(*keyText), std::move(value));
    }
    // An even size leaves one item over after the tag and the pairs. It is read with asText false,
    // so binary content stays bytes and may hold NULs.
    if (size % 2 == 0) TRY(read(false, out.Content, depth + 1));
    return {};
  }

 private:
  Error readByte(uint8_t& out) {
    if (pos_ >= size_) return ErrEOF;
    out = p_[pos_++];
    return {};
  }

  // n big-endian bytes as a number.
  Error readInt(size_t n, uint32_t& out) {
    // Callers ask for at most 4 bytes, which is what out can hold. The bytes 01 02 give 258.
    if (remaining() < n) return ErrEOF;
    out = 0;
    for (size_t i = 0; i < n; ++i) out = out << 8 | p_[pos_ + i];
    pos_ += n;
    return {};
  }

  Error readListSize(uint8_t tag, size_t& size) {
    uint32_t n = 0;
    switch (tag) {
      case ListEmpty:
        size = 0;
        return {};
      case List8:
        TRY(readInt(1, n));
        break;
      case List16:
        TRY(readInt(2, n));
        break;
      default:
        // The tag byte is already consumed, so the position reported is the one after it.
        return Error::Format("readListSize with unknown tag {} at position {}", tag, pos_);
    }
    size = n;
    return {};
  }

  Error readLength(uint8_t tag, size_t& len) {
    uint32_t n = 0;
    if (tag == Binary8) {
      TRY(readInt(1, n));
    } else if (tag == Binary20) {
      TRY(readInt(3, n));
      // Only the low 20 of the 24 bits are length: F2 34 56 gives 0x23456, or 144470.
      n &= 0xFFFFF;
    } else {
      TRY(readInt(4, n));
    }
    // Callers may use the length without another check; read relies on this for its scan and its
    // slice.
    if (n > remaining()) return ErrEOF;
    len = n;
    return {};
  }

  // Reads one item of whatever kind its tag says. asText only affects the binary forms: they
  // become a checked string instead of a byte slice. It doesn't promise text, so callers that need
  // a string test the result.
  Error read(bool asText, Value& out, int depth) {
    // A child node sits two levels below its parent, one for the list item and one for the node,
    // so nodes land on levels 1, 3, 5 up to 127, which is 64 deep. JID parts go through here as
    // well, so JIDs nested in JIDs are bounded too.
    if (depth > MaxNestingDepth) return ErrTooDeep;
    uint8_t tag = 0;
    TRY(readByte(tag));
    if (tag == ListEmpty) {
      out = Value();
      return {};
    }
    // The tag itself is the index, so SingleByteTokens needs an entry for every value below
    // Dictionary0 that gets here.
    if (tag < Dictionary0) {
      out = Value(std::string(SingleByteTokens[tag]));
      return {};
    }
    switch (tag) {
      case Dictionary0:
      case Dictionary1:
      case Dictionary2:
      case Dictionary3: {
        uint8_t index = 0;
        TRY(readByte(index));
        // The tag picks the dictionary and the next byte the entry, which needs the four
        // dictionary tags to be consecutive. GetDoubleToken can refuse the pair, and its error is
        // passed on.
        TRY_ASSIGN(std::string_view text, GetDoubleToken(tag - Dictionary0, index));
        out = Value(std::string(text));
        return {};
      }
      case List8:
      case List16: {
        size_t size = 0;
        TRY(readListSize(tag, size));
        return readList(size, out, depth);
      }
      case JIDPair:
        return readJIDPair(out, depth);
      case ADJID:
        return readADJID(out, depth);
      case FBJID:
        return readFBJID(out, depth);
      case InteropJID:
        return readInteropJID(out, depth);
      case Hex8:
      case Nibble8:
        return readPacked8(tag, out);
      case Binary8:
      case Binary20:
      case Binary32: {
        size_t len = 0;
        TRY(readLength(tag, len));
        const uint8_t* start = p_ + pos_;
        // A tag, an attribute or a part of a JID is an identifier that ends
        // up in logs and stores as text; a NUL there is no character of it.
        if (asText && std::memchr(start, 0, len) != nullptr) {
          return Error::Format("text at position {} holds a NUL byte", pos_);
        }
        // Moved only after the NUL check, so that error names the start of the text.
        pos_ += len;
        // Text is copied into a string, while content becomes a slice that shares the frame's
        // buffer. The slice offset comes from start because pos_ has already moved past the bytes.
        if (asText) out = Value(std::string(reinterpret_cast<const char*>(start), len));
        else out = Value(data_.Slice(static_cast<size_t>(start - data_.data()), len));
        return {};
      }
      default:
        return WithText(ErrInvalidToken, fmt::format("{} {} at position {}", ErrInvalidToken.Message(), tag, pos_));
    }
  }

  Error readList(size_t size, Value& out, int depth) {
    std::vector<Node> nodes;
    // The announced size is not trusted for allocation: nested lists could
    // otherwise reserve far more memory than the frame holds. Grow with the
    // nodes actually read instead.
    nodes.reserve(std::min<size_t>(size, 16));
    for (size_t i = 0; i < size; ++i) {
      nodes.emplace_back();
      // Nested calls fill their own vectors, so the reference to the last element stays valid
      // while the child is read. One bad child fails the whole list.
      TRY(readNode(nodes.back(), depth + 1));
    }
    out = Value(std::move(nodes));
    return {};
  }

  // A user or server part: a text (or nothing when allowNil).
  Error readText(std::string_view what, bool allowNil, std::string& out, bool& wasNil, int depth) {
    // wasNil is set on both outcomes so that the caller can apply its own rule; on an allowed nil,
    // out is left as it was.
    Value v;
    TRY(read(true, v, depth + 1));
    wasNil = v.IsNil();
    if (auto* s = std::get_if<std::string>(&v.variant())) {
      out = std::move(*s);
      return {};
    }
    if (wasNil && allowNil) return {};
    return WithText(ErrInvalidJIDType, fmt::format("{}: {} part is {}", ErrInvalidJIDType.Message(), what, v.TypeName()));
  }

  Error readJIDPair(Value& out, int depth) {
    types::JID j;
    bool nil = false;
    TRY(readText("user", true, j.User, nil, depth));
    TRY(readText("server", true, j.Server, nil, depth));
    // The second readText overwrote nil, so this tests the server alone. A pair without a user is
    // valid and gives a JID with only a server.
    if (nil) return ErrInvalidJIDType;
    out = Value(std::move(j));
    return {};
  }

  Error readADJID(Value& out, int depth) {
    uint8_t agent = 0, device = 0;
    TRY(readByte(agent));
    TRY(readByte(device));
    std::string user;
    bool nil = false;
    TRY(readText("user", false, user, nil, depth));
    // This form carries no server on the wire; NewADJID builds the JID from the user and the two
    // bytes.
    out = Value(types::NewADJID(std::move(user), agent, device));
    return {};
  }

  Error checkServer(const std::string& server, std::string_view want) {
    if (server == want) return {};
    return WithText(ErrInvalidJIDType,
                    fmt::format("{}: expected \"{}\", got \"{}\"", ErrInvalidJIDType.Message(), want, server));
  }

  Error readFBJID(Value& out, int depth) {
    types::JID j;
    bool nil = false;
    uint32_t device = 0;
    TRY(readText("user", false, j.User, nil, depth));
    // The device sits between the user and the server, so the order of these reads is the wire
    // order. Two bytes give at most 65535, so the cast to uint16_t below loses nothing.
    TRY(readInt(2, device));
    TRY(readText("server", false, j.Server, nil, depth));
    TRY(checkServer(j.Server, types::MessengerServer));
    j.Device = static_cast<uint16_t>(device);
    out = Value(std::move(j));
    return {};
  }

  Error readInteropJID(Value& out, int depth) {
    types::JID j;
    bool nil = false;
    uint32_t device = 0, integrator = 0;
    TRY(readText("user", false, j.User, nil, depth));
    TRY(readInt(2, device));
    // Laid out like the form in readFBJID, with two more bytes for the integrator right after the
    // device.
    TRY(readInt(2, integrator));
    TRY(readText("server", false, j.Server, nil, depth));
    TRY(checkServer(j.Server, types::InteropServer));
    j.Device = static_cast<uint16_t>(device);
    j.Integrator = static_cast<uint16_t>(integrator);
    out = Value(std::move(j));
    return {};
  }

  // 15 is no character of the nibble alphabet: it only fills the last half
  // byte of an odd-length string, which readPacked8 checks and drops.
  static Error unpackByte(uint8_t tag, uint8_t value, char& out) {
    if (tag == Nibble8) {
      if (value < 10) out = static_cast<char>('0' + value);
      else if (value == 10) out = '-';
      else if (value == 11) out = '.';
      else return Error::Format("unpackNibble with value {}", value);
      return {};
    }
    if (tag == Hex8) {
      out = static_cast<char>(value < 10 ? '0' + value : 'A' + value - 10);
      return {};
    }
    return Error::Format("unpackByte with unknown tag {}", tag);
  }

  Error readPacked8(uint8_t tag, Value& out) {
    uint8_t start = 0;
    TRY(readByte(start));
    // The start byte holds the number of packed bytes in its low seven bits and the odd flag in
    // its top bit. For Nibble8, 82 12 3F means two bytes and odd, so 2 * 2 - 1 = 3 characters:
    // "123", with the last F as filler.
    size_t n = start & 0x7F;
    bool odd = (start & 0x80) != 0;
    if (n > remaining()) return ErrEOF;
    // Without this, 2 * 0 - 1 would wrap to a huge size_t as the string length.
    if (odd && n == 0) return Error::New("packed string announces an odd length but holds no bytes");
    const size_t chars = 2 * n - (odd ? 1 : 0);
    std::string s(chars, '\0');
    for (size_t i = 0; i < chars; ++i) {
      const uint8_t b = p_[pos_ + i / 2];
      // The high half of each byte comes first. For an odd length the loop stops before the last
      // low half, so the filler never reaches unpackByte, which would refuse 15 for Nibble8.
      TRY(unpackByte(tag, i % 2 == 0 ? b >> 4 : b & 0x0F, s[i]));
    }
    if (odd && (p_[pos_ + n - 1] & 0x0F) != 15) {
      return Error::Format("packed string filler is {} (expected 15)", p_[pos_ + n - 1] & 0x0F);
    }
    pos_ += n;
    out = Value(std::move(s));
    return {};
  }

  const Bytes& data_;
  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

Error Unmarshal(const Bytes& data, Node& out) {
  Decoder dec(data);
  Node n;
  TRY(dec.readNode(n, 1));
  // Handed over before the leftover check, so the caller gets the node along with that error. When
  // decoding itself fails, out is untouched.
  out = std::move(n);
  if (dec.remaining() != 0) return Error::Format("{} leftover bytes after decoding", dec.remaining());
  return {};
}

Result<Node> Unmarshal(const Bytes& data) {
  Node n;
  // Here leftover bytes cost the caller the node: TRY returns the error and n is dropped.
  TRY(Unmarshal(data, n));
  return n;
}

// A span owns nothing, so the input is copied once; byte contents in the node share that copy and
// don't depend on the caller's buffer.
Result<Node> Unmarshal(std::span<const uint8_t> data) { return Unmarshal(Bytes::Copy(data.data(), data.size())); }

}  // namespace tessera::binary
