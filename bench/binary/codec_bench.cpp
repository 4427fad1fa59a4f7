// Encode and decode throughput of the binary node form, beside memcpy of the
// same number of bytes. Decoding should not copy payloads, so the 1 MB node
// should decode at a good fraction of the memcpy rate.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tessera/binary/codec.hpp"

namespace {

using namespace tessera::binary;
using tessera::types::JID;

Node smallIQ() {
  return Node("iq", {{"id", "3EB0A1B2C3"}, {"type", "get"}, {"xmlns", "w:p"}, {"to", JID{"", 0, 0, 0, "s.whatsapp.net"}}},
              std::vector<Node>{Node("ping")});
}

// The same 200-byte payload is copied into four participants, so the encoded form holds 800
// payload bytes among many small tags and attributes.
Node messageNode() {
  std::vector<uint8_t> cipher(200);
  // 31 is odd, so the products modulo 256 do not repeat within 200 bytes; i = 9 gives 279, stored
  // as 23.
  for (size_t i = 0; i < cipher.size(); ++i) cipher[i] = static_cast<uint8_t>(i * 31);
  std::vector<Node> participants;
  for (uint16_t dev : {0, 1, 5, 23}) {
    participants.emplace_back("to", Attrs{{"jid", JID{"6281234567890", 0, dev, 0, "s.whatsapp.net"}}},
                              std::vector<Node>{Node("enc", {{"v", "2"}, {"type", "msg"}}, cipher)});
  }
  return Node("message",
              {{"id", "3EB0DEADBEEF0011"}, {"type", "text"}, {"to", JID{"6281234567890", 0, 0, 0, "s.whatsapp.net"}}},
              std::vector<Node>{Node("participants", {}, std::move(participants))});
}

Node bigNode() { return Node("iq", {{"type", "result"}}, std::vector<uint8_t>(1 << 20, 0x42)); }

void encode(benchmark::State& state, const Node& n) {
  // Sized once before the loop, so that this extra Marshal is not timed.
  size_t bytes = Marshal(n)->size();
  for (auto _ : state) {
    // Each pass makes and frees its own result, so that cost is part of the rate.
    auto out = Marshal(n);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations());
}

void decode(benchmark::State& state, const Node& n) {
  auto payload = Marshal(n);
  // Unmarshal is given the form without its first byte. The first result has been moved into
  // Bytes, hence the second Marshal for the length.
  Bytes body = Bytes(std::move(payload).value()).Slice(1, Marshal(n)->size() - 1);
  for (auto _ : state) {
    auto out = Unmarshal(body);
    if (!out.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out->Tag.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations());
}

void copy(benchmark::State& state, const Node& n) {
  std::vector<uint8_t> src = *Marshal(n);
  // Allocated before the loop, so that only the memcpy is timed.
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat dst as read; without it the copies could be dropped as dead stores.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
  state.SetItemsProcessed(state.iterations());
}

// The macro builds the node inside the benchmark call, ahead of the timed loop.
BENCHMARK_CAPTURE(encode, small_iq, smallIQ());
BENCHMARK_CAPTURE(decode, small_iq, smallIQ());
BENCHMARK_CAPTURE(copy, small_iq, smallIQ());
BENCHMARK_CAPTURE(encode, message_4x200, messageNode());
BENCHMARK_CAPTURE(decode, message_4x200, messageNode());
BENCHMARK_CAPTURE(copy, message_4x200, messageNode());
BENCHMARK_CAPTURE(encode, binary_1mb, bigNode());
BENCHMARK_CAPTURE(decode, binary_1mb, bigNode());
BENCHMARK_CAPTURE(copy, binary_1mb, bigNode());

}  // namespace
