// Round-trip property: a payload that decodes cleanly encodes without error,
// and the encoding decodes to the same node.
//
// "Same" allows for what the encoding cannot keep: attributes whose value is
// nothing or the empty text are left out, a text content is written in raw
// form when it has no token or packed form (and so comes back as bytes), and
// an empty list of nodes is written like nothing. Trees holding a node tagged
// "0" are skipped: that tag stands for the empty list on the wire.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tessera/binary/codec.hpp"

namespace {

using namespace tessera::binary;

bool hasZeroTag(const Node& n);

bool valueHasZeroTag(const Value& v) {
  if (const auto* nodes = v.AsNodes()) {
    for (const auto& c : *nodes) {
      if (hasZeroTag(c)) return true;
    }
  }
  return false;
}

bool hasZeroTag(const Node& n) {
  if (n.Tag == "0") return true;
  for (const auto& [k, v] : n.Attrs) {
    if (valueHasZeroTag(v)) return true;
  }
  return valueHasZeroTag(n.Content);
}

bool omitted(const Value& v) { return v.IsNil() || (v.AsString() && v.AsString()->empty()); }

bool sameNode(const Node& a, const Node& b);

bool sameValue(const Value& a, const Value& b) {
  auto text = [](const Value& v, std::string_view& out) {
    if (const auto* s = v.AsString()) return out = *s, true;
    if (const auto* bytes = v.AsBytes()) return out = bytes->view(), true;
    return false;
  };
  std::string_view ta, tb;
  if (text(a, ta) && text(b, tb)) return ta == tb;
  auto emptyOrNil = [](const Value& v) { return v.IsNil() || (v.AsNodes() && v.AsNodes()->empty()); };
  if (emptyOrNil(a) || emptyOrNil(b)) return emptyOrNil(a) && emptyOrNil(b);
  const auto* na = a.AsNodes();
  const auto* nb = b.AsNodes();
  if (na && nb) {
    if (na->size() != nb->size()) return false;
    for (size_t i = 0; i < na->size(); ++i) {
      if (!sameNode((*na)[i], (*nb)[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool sameNode(const Node& a, const Node& b) {
  if (a.Tag != b.Tag) return false;
  // A missing attribute, one left out of the encoding and one holding an
  // empty list (written like nothing) are all the same.
  static const Value nothing;
  auto get = [](const Attrs& attrs, const std::string& key) -> const Value& {
    auto it = attrs.find(key);
    return it == attrs.end() || omitted(it->second) ? nothing : it->second;
  };
  for (const auto* attrs : {&a.Attrs, &b.Attrs}) {
    for (const auto& [key, v] : *attrs) {
      if (!sameValue(get(a.Attrs, key), get(b.Attrs, key))) return false;
    }
  }
  return sameValue(a.Content, b.Content);
}

[[noreturn]] void fail(const char* what, const Node& n) {
  std::fprintf(stderr, "%s: %s\n", what, n.XMLString().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = Unpack(std::span<const uint8_t>(data, size));
  if (!body.ok()) return 0;
  auto first = Unmarshal(*body);
  if (!first.ok() || hasZeroTag(*first)) return 0;
  auto encoded = Marshal(*first);
  if (!encoded.ok()) fail("a decoded node did not encode", *first);
  auto again = Unpack(Bytes(std::move(encoded).value()));
  if (!again.ok()) fail("own payload did not unpack", *first);
  auto second = Unmarshal(*again);
  if (!second.ok()) fail("own encoding did not decode", *first);
  if (!sameNode(*first, *second)) fail("round trip changed the node", *first);
  return 0;
}
