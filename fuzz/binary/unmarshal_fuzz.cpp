// Frame payloads from the wire: unpack, decode and render must never crash,
// whatever the bytes.
#include <cstddef>
#include <cstdint>

#include "tessera/binary/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessera::binary;
  auto body = Unpack(std::span<const uint8_t>(data, size));
  if (!body.ok()) return 0;
  Node n;
  Unmarshal(*body, n);  // leftover bytes still give a node worth rendering
  if (!n.Tag.empty()) {
    (void)n.XMLString();
    auto ag = n.AttrGetter();
    (void)ag.OptionalString("id");
    (void)ag.OptionalJIDOrEmpty("from");
  }
  return 0;
}
