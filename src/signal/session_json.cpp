/*
 * Converts a session record between its protobuf form and a JSON text with fixed field names.
 * Writing walks the record once and appends to a single string, with a flag deciding where commas
 * go. Reading first validates the whole text, then cuts it into views of members and elements and
 * copies the fields into the protobuf. The cutting functions do few or no bounds checks, so they
 * must run only on text that IsValidJSON accepted. Absent messages, byte fields and empty lists
 * are written as null, and the reader treats null and a missing field alike.
 */
#include "signal/session_json.hpp"

#include <charconv>
#include <cstdint>
#include <deque>
#include <vector>

#include "signal/base64.hpp"

namespace tessera::libsignal {
namespace {

namespace pb = tessera::proto;

// ---- writing ----

class Writer {
 public:
  // The JSON built so far; WriteSessionJSON moves it out when the record is complete.
  std::string out;

  // The key is written without escaping, so it must be plain text with no quotes or backslashes.
  // Clearing the flag lets the value follow the colon directly: after Open, Key A and U32 1, the
  // next Key B sees the flag set and yields {"A":1,"B": in the output.
  void Key(std::string_view k) {
    if (needComma_) out += ',';
    out += '"';
    out += k;
    out += "\":";
    needComma_ = false;
  }
  // Writes no comma of its own; a preceding Key or PreValue has already dealt with it.
  void Open(char c) {
    out += c;
    needComma_ = false;
  }
  // A closed container is a finished value of its parent, so whatever follows it there needs a
  // comma.
  void Close(char c) {
    out += c;
    needComma_ = true;
  }
  void Null() { Value("null"); }
  void Bool(bool b) { Value(b ? "true" : "false"); }
  void U32(uint32_t v) {
    // The largest value, 4294967295, has 10 digits, so 16 characters suffice and the conversion
    // cannot run out of room.
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    Value(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }
  // Presence decides between null and text, so a field that is present but empty is still written
  // as a quoted text, not as null.
  void Bytes(bool has, const std::string& v) {
    if (!has) return Null();
    PreValue();
    out += '"';
    AppendBase64(out, v);
    out += '"';
    needComma_ = true;
  }
  // Before an element of a list.
  void PreValue() {
    if (needComma_) out += ',';
    needComma_ = false;
  }

 private:
  // Does not check for a pending comma, so Null, Bool and U32 belong directly after Key; a list of
  // them would need PreValue before each element.
  void Value(std::string_view v) {
    out += v;
    needComma_ = true;
  }
  bool needComma_ = false;
};

// Serves the sender chain and the receiver chains alike; a part that one of them lacks comes out
// as null. ReadChain must use the same names.
void WriteChain(Writer& w, const pb::SessionStructure::Chain& c) {
  w.Open('{');
  w.Key("SenderRatchetKeyPublic");
  w.Bytes(c.has_senderratchetkey(), c.senderratchetkey());
  w.Key("SenderRatchetKeyPrivate");
  w.Bytes(c.has_senderratchetkeyprivate(), c.senderratchetkeyprivate());
  w.Key("ChainKey");
  if (c.has_chainkey()) {
    w.Open('{');
    w.Key("Key");
    w.Bytes(c.chainkey().has_key(), c.chainkey().key());
    w.Key("Index");
    w.U32(c.chainkey().index());
    w.Close('}');
  } else {
    w.Null();
  }
  w.Key("MessageKeys");
  // An empty list is written as null rather than [], though the reader accepts both.
  if (c.messagekeys_size() == 0) {
    w.Null();
  } else {
    w.Open('[');
    for (const auto& k : c.messagekeys()) {
      w.PreValue();
      w.Open('{');
      w.Key("CipherKey");
      w.Bytes(k.has_cipherkey(), k.cipherkey());
      w.Key("MacKey");
      w.Bytes(k.has_mackey(), k.mackey());
      w.Key("IV");
      w.Bytes(k.has_iv(), k.iv());
      w.Key("Index");
      w.U32(k.index());
      w.Close('}');
    }
    w.Close(']');
  }
  w.Close('}');
}

// Numbers and booleans are written without a presence check, so an unset one appears as 0 or false
// and is explicitly set after reading back. Byte fields and nested messages keep their absence as
// null.
void WriteState(Writer& w, const pb::SessionStructure& s) {
  w.Open('{');
  w.Key("LocalIdentityPublic");
  w.Bytes(s.has_localidentitypublic(), s.localidentitypublic());
  w.Key("LocalRegistrationID");
  w.U32(s.localregistrationid());
  w.Key("NeedsRefresh");
  w.Bool(s.needsrefresh());
  w.Key("PendingKeyExchange");
  if (s.has_pendingkeyexchange()) {
    const auto& p = s.pendingkeyexchange();
    w.Open('{');
    w.Key("Sequence");
    w.U32(p.sequence());
    w.Key("LocalBaseKeyPublic");
    w.Bytes(p.has_localbasekey(), p.localbasekey());
    w.Key("LocalBaseKeyPrivate");
    w.Bytes(p.has_localbasekeyprivate(), p.localbasekeyprivate());
    w.Key("LocalRatchetKeyPublic");
    w.Bytes(p.has_localratchetkey(), p.localratchetkey());
    w.Key("LocalRatchetKeyPrivate");
    w.Bytes(p.has_localratchetkeyprivate(), p.localratchetkeyprivate());
    w.Key("LocalIdentityKeyPublic");
    w.Bytes(p.has_localidentitykey(), p.localidentitykey());
    w.Key("LocalIdentityKeyPrivate");
    w.Bytes(p.has_localidentitykeyprivate(), p.localidentitykeyprivate());
    w.Close('}');
  } else {
    w.Null();
  }
  w.Key("PendingPreKey");
  if (s.has_pendingprekey()) {
    const auto& p = s.pendingprekey();
    w.Open('{');
    w.Key("PreKeyID");
    // The optional ID is an object holding the number and an IsEmpty flag, which keeps an ID of 0
    // distinct from no ID. This side writes null for no ID, while ReadState also accepts IsEmpty
    // true.
    if (p.has_prekeyid()) {
      w.Open('{');
      w.Key("Value");
      w.U32(p.prekeyid());
      w.Key("IsEmpty");
      w.Bool(false);
      w.Close('}');
    } else {
      w.Null();
    }
    w.Key("SignedPreKeyID");
    // The protobuf field is signed; the cast keeps its bits, so -1 is written as 4294967295 and
    // ReadState casts it back to -1.
    w.U32(static_cast<uint32_t>(p.signedprekeyid()));
    w.Key("BaseKey");
    w.Bytes(p.has_basekey(), p.basekey());
    w.Close('}');
  } else {
    w.Null();
  }
  w.Key("PreviousCounter");
  w.U32(s.previouscounter());
  w.Key("ReceiverChains");
  if (s.receiverchains_size() == 0) {
    w.Null();
  } else {
    w.Open('[');
    for (const auto& c : s.receiverchains()) {
      w.PreValue();
      WriteChain(w, c);
    }
    w.Close(']');
  }
  w.Key("RemoteIdentityPublic");
  w.Bytes(s.has_remoteidentitypublic(), s.remoteidentitypublic());
  w.Key("RemoteRegistrationID");
  w.U32(s.remoteregistrationid());
  w.Key("RootKey");
  w.Bytes(s.has_rootkey(), s.rootkey());
  w.Key("SenderBaseKey");
  // The JSON name differs from the protobuf field here; ReadState makes the same pairing, and both
  // must change together.
  w.Bytes(s.has_alicebasekey(), s.alicebasekey());
  w.Key("SenderChain");
  if (s.has_senderchain()) {
    WriteChain(w, s.senderchain());
  } else {
    w.Null();
  }
  w.Key("SessionVersion");
  w.U32(s.sessionversion());
  w.Close('}');
}

// ---- validating ----

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 4 hex digits at s[i..]; -1 when they are not.
int Hex4(std::string_view s, size_t i) {
  // Checked up front so that the loop can index without further tests.
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = HexVal(s[i + k]);
    if (h < 0) return -1;
    // Shifts bind tighter than the or, so each digit moves the earlier ones up four bits: "00e9"
    // gives 0, 0, 14, then 14 * 16 + 9 = 233. Results stay within 0 to 65535, which leaves -1 free
    // for failure.
    v = v << 4 | h;
  }
  return v;
}

// One well-formed UTF-8 sequence (RFC 3629) at s[i]; its length or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  // Tests the bound before reading, so a sequence cut off by the end of the text fails. The
  // optional range narrows the second byte for lead bytes that need it.
  auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return i + k < s.size() && b(k) >= lo && b(k) <= hi; };
  uint8_t c = b(0);
  // Two-byte sequences start at C2, because C0 and C1 could only encode ASCII in an overlong form.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte below A0 would encode a value under U+0800, which fits in two bytes.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // A second byte above 9F would encode a surrogate, U+D800 to U+DFFF, which UTF-8 forbids.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  // A second byte below 90 would encode a value under U+10000, which fits in three bytes.
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // A second byte above 8F would go past U+10FFFF, the last code point.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// A string starting at the quote s[i]; the index after its closing quote, or npos.
size_t ScanString(std::string_view s, size_t i) {
  ++i;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c == '"') return i + 1;
    // JSON allows control characters in a string only as escapes, so a raw line break or tab is
    // rejected.
    if (c < 0x20) return std::string_view::npos;
    if (c == '\\') {
      if (i + 1 >= s.size()) return std::string_view::npos;
      char e = s[i + 1];
      if (e == 'u') {
        // With i on the backslash, the digits sit at i + 2 to i + 5, and the whole escape takes 6
        // characters.
        int u = Hex4(s, i + 2);
        if (u < 0) return std::string_view::npos;
        i += 6;
        if (u >= 0xDC00 && u <= 0xDFFF) return std::string_view::npos;  // lone low surrogate
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::string_view::npos;
          int lo = Hex4(s, i + 2);
          // Also catches the -1 that Hex4 returns for bad digits, since it is below 0xDC00.
          if (lo < 0xDC00 || lo > 0xDFFF) return std::string_view::npos;
          i += 6;
        }
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
        return std::string_view::npos;
      i += 2;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) return std::string_view::npos;
    i += n;
  }
  return std::string_view::npos;
}

// Returns the index after the number starting at s[i], or npos. It stops at the first character
// that cannot continue the number and leaves judging that character to the caller.
size_t ScanNumber(std::string_view s, size_t i) {
  // Advances the shared index over a run of digits and reports whether there was at least one,
  // which rejects "-", "1." and "1e".
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero stands alone: for "01" the scan ends after the 0, and IsValidJSON then fails on
  // the 1, which is neither a comma nor a closing bracket.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return std::string_view::npos;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return std::string_view::npos;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return std::string_view::npos;
  }
  return i;
}

size_t SkipWs(std::string_view s, size_t i) {
  while (i < s.size() && IsWs(s[i])) ++i;
  return i;
}

// ---- reading validated text ----

bool HasEscape(std::string_view raw) { return raw.find('\\') != std::string_view::npos; }

// Picks the shortest form for the code point. U+00E9 takes the second branch: 0xC0 | 3 is C3 and
// 0x80 | 0x29 is A9. Surrogates do not get here, because ScanString rejects lone ones and Unescape
// joins pairs first.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The contents of a validated string literal (without quotes) with escapes resolved.
std::string Unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    // Steps onto the character after the backslash, which validation guarantees to exist.
    char e = raw[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = static_cast<uint32_t>(Hex4(raw, i + 1));
        // Leaves i on the last hex digit, as the loop's own increment moves past it. A second
        // escape then has its digits from i + 3 on, after the backslash and the u.
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo = static_cast<uint32_t>(Hex4(raw, i + 3));
          i += 6;
          // Each half carries 10 bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        AppendUtf8(out, cp);
        break;
      }
      default: out += e;  // " \ /
    }
  }
  return out;
}

// The end of the validated value starting at s[i].
size_t SkipValue(std::string_view s, size_t i) {
  // Strings and containers are followed to their end without bounds checks, so unvalidated text
  // could run past the view.
  char c = s[i];
  if (c == '"') {
    for (++i;; ++i) {
      // Skipping the character after a backslash keeps an escaped quote from ending the string.
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') return i + 1;
    }
  }
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds, since validation has already matched them.
    int depth = 0;
    for (;; ++i) {
      char d = s[i];
      if (d == '"') {
        // Strings are skipped whole so that brackets inside them do not count; the minus one
        // offsets the loop's increment. In ["]"] the inner bracket is passed over and the last one
        // brings depth to 0.
        i = SkipValue(s, i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsWs(s[i])) ++i;
  return i;
}

// Both views borrow: the value points into the text being read, the key there or into the Reader's
// keys_. Neither may outlive those. The value is raw JSON, with quotes and escapes still in place.
struct Member {
  std::string_view key;
  std::string_view value;
};

// Reads one record's fields; the first problem is kept with the path to the
// field, and later problems are ignored.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool Failed() const { return !err_.empty(); }
  const std::string& Problem() const { return err_; }

  // The members of a validated object.
  std::vector<Member> Members(std::string_view obj) {
    // Repeated keys are kept in text order; Field decides later which one counts.
    std::vector<Member> out;
    out.reserve(16);
    size_t i = SkipWs(obj, 1);
    if (obj[i] == '}') return out;
    for (;;) {
      size_t keyEnd = SkipValue(obj, i);
      // keyEnd lies behind the closing quote, so both quotes are cut off: for "ab" at i = 1,
      // keyEnd is 5 and the key is the 2 characters from index 2.
      std::string_view rawKey = obj.substr(i + 1, keyEnd - i - 2);
      std::string_view key = rawKey;
      // Only a key with escapes needs its own storage; the others stay views into the text.
      if (HasEscape(rawKey)) key = keys_.emplace_back(Unescape(rawKey));
      i = SkipWs(obj, SkipWs(obj, keyEnd) + 1);  // past ':'
      size_t valEnd = SkipValue(obj, i);
      out.push_back({key, obj.substr(i, valEnd - i)});
      i = SkipWs(obj, valEnd);
      if (obj[i] == '}') return out;
      i = SkipWs(obj, i + 1);  // past ','
    }
  }
  // The elements of a validated list.
  std::vector<std::string_view> Elements(std::string_view arr) {
    std::vector<std::string_view> out;
    size_t i = SkipWs(arr, 1);
    if (arr[i] == ']') return out;
    for (;;) {
      size_t end = SkipValue(arr, i);
      out.push_back(arr.substr(i, end - i));
      i = SkipWs(arr, end);
      if (arr[i] == ']') return out;
      i = SkipWs(arr, i + 1);
    }
  }

  // A nested object or list; empty when the field is missing or null.
  std::string_view Object(const std::vector<Member>& o, std::string_view key, const std::string& path) {
    // Field returns an empty view for null or missing, and real JSON values have at least one
    // character, so indexing v[0] below is valid. An empty object {} is not empty in this sense
    // and counts as present.
    std::string_view v = Field(o, key);
    if (v.empty()) return {};
    if (v[0] != '{') return Fail(path, key, "not an object"), std::string_view();
    return v;
  }
  std::string_view Array(const std::vector<Member>& o, std::string_view key, const std::string& path) {
    std::string_view v = Field(o, key);
    if (v.empty()) return {};
    if (v[0] != '[') return Fail(path, key, "not a list"), std::string_view();
    return v;
  }
  // Bytes: calls set only when present.
  template <typename Set>
  void Bytes(const std::vector<Member>& o, std::string_view key, const std::string& path, Set set) {
    std::string_view v = Field(o, key);
    if (v.empty()) return;
    if (v[0] != '"') return Fail(path, key, "not a Base64 text");
    std::string_view raw = v.substr(1, v.size() - 2);
    std::string unescaped;
    // The decoded copy is declared outside the if because raw views it until the Base64 is read.
    // JSON may write the Base64 character / as \/, so escapes can occur here.
    if (HasEscape(raw)) raw = unescaped = Unescape(raw);
    // scratch_ is reused by the next call, so set must copy the bytes, as the protobuf setters do.
    if (!Unbase64(raw, &scratch_)) return Fail(path, key, "invalid Base64");
    set(scratch_);
  }
  uint32_t U32(const std::vector<Member>& o, std::string_view key, const std::string& path) {
    std::string_view v = Field(o, key);
    if (v.empty()) return 0;
    // Non-negative integers only; "-0" is zero as a signed writer gives it.
    bool integer = v.find_first_of(".eE") == std::string_view::npos && (IsDigit(v[0]) || v == "-0");
    uint64_t n = 0;
    if (integer && v[0] != '-') {
      // Parsing into 64 bits lets 4294967296 be read and then rejected by the range test; a number
      // too long even for that comes back with an error code. "-0" skips the parse and leaves n at
      // 0.
      auto r = std::from_chars(v.data(), v.data() + v.size(), n);
      integer = r.ec == std::errc() && n <= UINT32_MAX;
    }
    if (!integer) {
      Fail(path, key, "not an unsigned 32-bit number");
      return 0;
    }
    return static_cast<uint32_t>(n);
  }
  bool Bool(const std::vector<Member>& o, std::string_view key, const std::string& path) {
    std::string_view v = Field(o, key);
    if (v.empty()) return false;
    if (v != "true" && v != "false") {
      Fail(path, key, "not a boolean");
      return false;
    }
    return v == "true";
  }
  // Joins path and key with a dot, giving for example "SessionState.RootKey: invalid Base64".
  // Top-level fields pass an empty path and list elements an empty key, and neither leaves a stray
  // dot.
  void Fail(const std::string& path, std::string_view key, const char* problem) {
    if (!err_.empty()) return;
    err_ = path;
    if (!key.empty()) {
      if (!path.empty()) err_ += '.';
      err_ += key;
    }
    err_ += ": ";
    err_ += problem;
  }

 private:
  // The last member named key, or empty when missing or null.
  static std::string_view Field(const std::vector<Member>& o, std::string_view key) {
    // Searching backwards makes the last of several equal keys win; if that one is null, the field
    // counts as missing even when an earlier one had a value.
    for (auto it = o.rbegin(); it != o.rend(); ++it) {
      if (it->key == key) return it->value == "null" ? std::string_view() : it->value;
    }
    return {};
  }

  std::string_view s_;
  // A deque keeps its elements in place when it grows at the end; a vector would move the strings
  // and leave earlier key views dangling.
  std::deque<std::string> keys_;  // unescaped keys, referenced by members
  std::string scratch_;
  std::string err_;
};

// Keeps reading after most problems and may leave c partly filled; the recorded failure makes
// ReadSessionJSON return an error in the end.
void ReadChain(Reader& r, std::string_view obj, const std::string& path, pb::SessionStructure::Chain* c) {
  auto j = r.Members(obj);
  r.Bytes(j, "SenderRatchetKeyPublic", path, [&](const std::string& v) { c->set_senderratchetkey(v); });
  r.Bytes(j, "SenderRatchetKeyPrivate", path, [&](const std::string& v) { c->set_senderratchetkeyprivate(v); });
  if (auto ck = r.Object(j, "ChainKey", path); !ck.empty()) {
    auto m = r.Members(ck);
    // Creates the message even when the object has no fields, so {} reads as a present chain key
    // while null leaves it unset.
    auto* out = c->mutable_chainkey();
    std::string p = path + ".ChainKey";
    r.Bytes(m, "Key", p, [&](const std::string& v) { out->set_key(v); });
    out->set_index(r.U32(m, "Index", p));
  }
  if (auto keys = r.Array(j, "MessageKeys", path); !keys.empty()) {
    auto elems = r.Elements(keys);
    for (size_t i = 0; i < elems.size(); ++i) {
      std::string p = path + ".MessageKeys[" + std::to_string(i) + "]";
      // Elements do not pass through Field, so a null inside a list is an error here, unlike a
      // null field.
      if (elems[i][0] != '{') return r.Fail(p, "", "not an object");
      auto k = r.Members(elems[i]);
      auto* mk = c->add_messagekeys();
      r.Bytes(k, "CipherKey", p, [&](const std::string& v) { mk->set_cipherkey(v); });
      r.Bytes(k, "MacKey", p, [&](const std::string& v) { mk->set_mackey(v); });
      r.Bytes(k, "IV", p, [&](const std::string& v) { mk->set_iv(v); });
      mk->set_index(r.U32(k, "Index", p));
    }
  }
}

// Mirrors WriteState name by name. Since the first problem is the one reported, the order of reads
// decides which of several bad fields the error names.
void ReadState(Reader& r, std::string_view obj, const std::string& path, pb::SessionStructure* s) {
  auto j = r.Members(obj);
  r.Bytes(j, "LocalIdentityPublic", path, [&](const std::string& v) { s->set_localidentitypublic(v); });
  s->set_localregistrationid(r.U32(j, "LocalRegistrationID", path));
  s->set_needsrefresh(r.Bool(j, "NeedsRefresh", path));
  if (auto x = r.Object(j, "PendingKeyExchange", path); !x.empty()) {
    auto m = r.Members(x);
    auto* p = s->mutable_pendingkeyexchange();
    std::string pp = path + ".PendingKeyExchange";
    p->set_sequence(r.U32(m, "Sequence", pp));
    r.Bytes(m, "LocalBaseKeyPublic", pp, [&](const std::string& v) { p->set_localbasekey(v); });
    r.Bytes(m, "LocalBaseKeyPrivate", pp, [&](const std::string& v) { p->set_localbasekeyprivate(v); });
    r.Bytes(m, "LocalRatchetKeyPublic", pp, [&](const std::string& v) { p->set_localratchetkey(v); });
    r.Bytes(m, "LocalRatchetKeyPrivate", pp, [&](const std::string& v) { p->set_localratchetkeyprivate(v); });
    r.Bytes(m, "LocalIdentityKeyPublic", pp, [&](const std::string& v) { p->set_localidentitykey(v); });
    r.Bytes(m, "LocalIdentityKeyPrivate", pp, [&](const std::string& v) { p->set_localidentitykeyprivate(v); });
  }
  if (auto x = r.Object(j, "PendingPreKey", path); !x.empty()) {
    auto m = r.Members(x);
    auto* p = s->mutable_pendingprekey();
    std::string pp = path + ".PendingPreKey";
    if (auto id = r.Object(m, "PreKeyID", pp); !id.empty()) {
      auto idm = r.Members(id);
      // Value is checked even when IsEmpty is true, so a malformed number still fails. A missing
      // IsEmpty reads as false, and the value is then taken.
      uint32_t value = r.U32(idm, "Value", pp + ".PreKeyID");
      if (!r.Bool(idm, "IsEmpty", pp + ".PreKeyID")) p->set_prekeyid(value);
    }
    p->set_signedprekeyid(static_cast<int32_t>(r.U32(m, "SignedPreKeyID", pp)));
    r.Bytes(m, "BaseKey", pp, [&](const std::string& v) { p->set_basekey(v); });
  }
  s->set_previouscounter(r.U32(j, "PreviousCounter", path));
  if (auto chains = r.Array(j, "ReceiverChains", path); !chains.empty()) {
    auto elems = r.Elements(chains);
    for (size_t i = 0; i < elems.size(); ++i) {
      std::string p = path + ".ReceiverChains[" + std::to_string(i) + "]";
      if (elems[i][0] != '{') return r.Fail(p, "", "not an object");
      ReadChain(r, elems[i], p, s->add_receiverchains());
    }
  }
  r.Bytes(j, "RemoteIdentityPublic", path, [&](const std::string& v) { s->set_remoteidentitypublic(v); });
  s->set_remoteregistrationid(r.U32(j, "RemoteRegistrationID", path));
  r.Bytes(j, "RootKey", path, [&](const std::string& v) { s->set_rootkey(v); });
  r.Bytes(j, "SenderBaseKey", path, [&](const std::string& v) { s->set_alicebasekey(v); });
  // mutable_senderchain runs only when the object is there, because calling it would already mark
  // the chain as present.
  if (auto c = r.Object(j, "SenderChain", path); !c.empty())
    ReadChain(r, c, path + ".SenderChain", s->mutable_senderchain());
  s->set_sessionversion(r.U32(j, "SessionVersion", path));
}

}  // namespace

// Works with a loop and an explicit stack instead of recursion, so deep nesting grows a vector on
// the heap and not the call stack. The outer loop reads one value; the inner one closes containers
// after it and stops once another value must follow.
bool IsValidJSON(std::string_view s) {
  constexpr auto npos = std::string_view::npos;
  size_t i = 0;
  // A UTF-8 byte order mark is tolerated at the very start only.
  if (s.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  std::vector<char> open;  // '{' or '[' of each enclosing container
  for (;;) {
    // A value.
    i = SkipWs(s, i);
    if (i >= s.size()) return false;
    char c = s[i];
    bool opened = false;
    if (c == '{' || c == '[') {
      open.push_back(c);
      i = SkipWs(s, i + 1);
      // Empty containers are finished here, since going round for a first value would reject the
      // closing bracket.
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        open.pop_back();
        ++i;
      } else if (c == '{') {
        // The first key.
        if (i >= s.size() || s[i] != '"' || (i = ScanString(s, i)) == npos) return false;
        i = SkipWs(s, i);
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
        // The container waits for its first value, so the closing step is skipped for this round.
        opened = true;
      } else {
        opened = true;
      }
    } else if (c == '"') {
      if ((i = ScanString(s, i)) == npos) return false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string_view lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
      // Compares just the literal's length; in "truex" the leftover x fails in the step after the
      // value.
      if (s.substr(i, lit.size()) != lit) return false;
      i += lit.size();
    } else if (c == '-' || IsDigit(c)) {
      if ((i = ScanNumber(s, i)) == npos) return false;
    } else {
      return false;
    }
    if (opened) continue;
    // After a value: close containers or move to the next element.
    for (;;) {
      i = SkipWs(s, i);
      // With no container left open the top-level value is complete, and only whitespace may
      // follow it.
      if (open.empty()) return i == s.size();
      if (i >= s.size()) return false;
      char top = open.back();
      // The bracket must fit the innermost container, so [1} fails: it is neither the matching
      // bracket nor a comma.
      if (s[i] == (top == '{' ? '}' : ']')) {
        open.pop_back();
        ++i;
        continue;
      }
      if (s[i] != ',') return false;
      // After a comma something must follow: in [1,] the next round meets the bracket where a
      // value should start, and in an object the quote test below fails.
      i = SkipWs(s, i + 1);
      if (top == '{') {
        if (i >= s.size() || s[i] != '"' || (i = ScanString(s, i)) == npos) return false;
        i = SkipWs(s, i);
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
      }
      break;
    }
  }
}

std::string WriteSessionJSON(const pb::RecordStructure& rec) {
  Writer w;
  w.out.reserve(2048);
  w.Open('{');
  w.Key("SessionState");
  if (rec.has_currentsession()) {
    WriteState(w, rec.currentsession());
  } else {
    w.Null();
  }
  w.Key("PreviousStates");
  if (rec.previoussessions_size() == 0) {
    w.Null();
  } else {
    w.Open('[');
    for (const auto& s : rec.previoussessions()) {
      w.PreValue();
      WriteState(w, s);
    }
    w.Close(']');
  }
  w.Close('}');
  // A member of a local is not moved implicitly on return, so without std::move the whole text
  // would be copied.
  return std::move(w.out);
}

// Adds to rec without clearing it: previous sessions are appended, and absent byte fields keep
// what was there. On an error rec may be partly filled and should not be used.
Error ReadSessionJSON(std::string_view text, pb::RecordStructure* rec) {
  if (!IsValidJSON(text)) return Error::New("invalid session record: not valid JSON");
  // Skips the same byte order mark that IsValidJSON accepts, so that obj starts at the value
  // itself.
  size_t start = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  start = SkipWs(text, start);
  std::string_view obj = text.substr(start, SkipValue(text, start) - start);
  // A bare list, number or string is valid JSON too, but Members works only on an object.
  if (obj[0] != '{') return Error::New("invalid session record: not a JSON object");
  Reader r(text);
  auto top = r.Members(obj);
  if (auto s = r.Object(top, "SessionState", ""); !s.empty()) ReadState(r, s, "SessionState", rec->mutable_currentsession());
  if (auto prev = r.Array(top, "PreviousStates", ""); !prev.empty()) {
    auto elems = r.Elements(prev);
    // Stops at the first failure, as later states could not change the result.
    for (size_t i = 0; i < elems.size() && !r.Failed(); ++i) {
      std::string p = "PreviousStates[" + std::to_string(i) + "]";
      if (elems[i][0] != '{') {
        r.Fail(p, "", "not an object");
        break;
      }
      ReadState(r, elems[i], p, rec->add_previoussessions());
    }
  }
  // One check at the end suffices, because the reading functions record problems in r instead of
  // returning them.
  if (r.Failed()) return Error::Format("invalid session record: {}", r.Problem());
  return {};
}

}  // namespace tessera::libsignal
