// Reading a node from its JSON form (diagnostic tooling, not the protocol).
#include <nlohmann/json.hpp>

#include "tessera/binary/codec.hpp"
#include "tessera/binary/node.hpp"

namespace tessera::binary {

namespace {

using json = nlohmann::json;

// Strict decoding: padding is required and line breaks are refused, while empty input gives no
// bytes. Each group of four characters makes 24 bits, cut to three bytes less the padding: "TQ=="
// gives 0x4D0000 with two pads, so only 0x4D is kept.
Result<std::vector<uint8_t>> decodeBase64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return Error::New("illegal base64 data: bad length");
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + static_cast<size_t>(k)];
      // Padding counts only in the last two places of the final group; an '=' elsewhere is
      // rejected below.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once padding starts, only more padding may follow: "TQ=A" fails at byte 3.
      if (pad) return Error::Format("illegal base64 data at input byte {}", i + static_cast<size_t>(k));
      v[k] = val(c);
      if (v[k] < 0) return Error::Format("illegal base64 data at input byte {}", i + static_cast<size_t>(k));
    }
    uint32_t triple = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<uint8_t>(triple >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(triple >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(triple));
  }
  return out;
}

Value attrValue(const json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    auto jid = types::ParseJID(s);
    if (jid.ok()) {
      // Text becomes a JID only for these four servers; any other text stays text even if it
      // parses as an address.
      const auto& server = jid->Server;
      if (server == types::DefaultUserServer || server == types::NewsletterServer ||
          server == types::GroupServer || server == types::BroadcastServer) {
        return Value(std::move(jid).value());
      }
    }
    return Value(s);
  }
  if (v.is_number_integer()) {
    // Larger unsigned numbers are capped, so 18446744073709551615 becomes 9223372036854775807.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return Value(INT64_MAX);
    return Value(v.get<int64_t>());
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN is the one value unequal to itself. It and out-of-range numbers must be handled before
    // the cast, which is undefined for them; in range the fraction is dropped, so -2.9 becomes -2.
    if (!(d == d)) return Value(int64_t{0});
    if (d >= 9.2233720368547758e18) return Value(INT64_MAX);
    if (d <= -9.2233720368547758e18) return Value(INT64_MIN);
    return Value(static_cast<int64_t>(d));
  }
  if (v.is_boolean()) return Value(v.get<bool>());
  if (v.is_null()) return Value();
  return Value(v.dump());  // objects and arrays are kept as their JSON text
}

Result<Node> nodeFromJSON(const json& j, int depth) {
  // The root is depth 1 and each child list adds one. Checking on entry bounds the recursion,
  // whatever the input.
  if (depth > MaxNestingDepth) return ErrTooDeep;
  if (!j.is_object()) return Error::New("node must be a JSON object");
  Node n;
  if (auto it = j.find("Tag"); it != j.end()) {
    if (!it->is_string()) return Error::New("node tag must be a string");
    n.Tag = it->get<std::string>();
  }
  if (auto it = j.find("Attrs"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Error::New("node attributes must be an object");
    for (const auto& [k, v] : it->items()) n.Attrs.emplace(k, attrValue(v));
  }
  // A missing Content leaves the node without any, but an explicit null is an error, unlike for
  // Attrs.
  if (auto it = j.find("Content"); it != j.end()) {
    if (it->is_array()) {
      std::vector<Node> children;
      children.reserve(it->size());
      for (const auto& c : *it) {
        TRY_ASSIGN(Node child, nodeFromJSON(c, depth + 1));
        children.push_back(std::move(child));
      }
      n.Content = std::move(children);
    } else if (it->is_string()) {
      auto raw = decodeBase64(it->get_ref<const std::string&>());
      if (!raw.ok()) return raw.error();
      n.Content = Bytes(std::move(raw).value());
    } else {
      return Error::New("node content must be an array of nodes or a base64 string");
    }
  }
  return n;
}

}  // namespace

Error Node::UnmarshalJSON(std::string_view text) {
  // With exceptions off, bad input comes back as a discarded value, which must be tested before
  // use.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  // The tree is built in a local node and moved into this one only on success, so a failure deep
  // inside changes nothing.
  TRY_ASSIGN(Node n, nodeFromJSON(j, 1));
  *this = std::move(n);
  return {};
}

}  // namespace tessera::binary
