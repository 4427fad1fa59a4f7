// Frame reassembly across WebSocket message boundaries.
#include <gtest/gtest.h>

#include "tessera/socket/constants.hpp"
#include "tessera/socket/framereassembler.hpp"

namespace tessera::socket {
namespace {

// Builds a frame as sent: a three-byte big-endian length, then n body bytes. For n = 100 the
// prefix is 00 00 64 and the whole frame is 103 bytes. Only the low 24 bits of n fit.
Bytes prefixed(size_t n, uint8_t fill) {
  Bytes b = {static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  b.insert(b.end(), n, fill);
  return b;
}
// Half-open range: from is included, to is not.
Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }
Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The messages go into one reassembler in order; frames lists the bodies expected back, without
// prefixes. pendingAfter tells whether a partial frame must be left over.
struct Case {
  const char* name;
  std::vector<Bytes> messages;
  std::vector<Bytes> frames;
  bool pendingAfter;
};

TEST(FrameReassemblerTest, CutsMessagesBackIntoFrames) {
  Bytes f100 = prefixed(100, 0xAA);
  Bytes f5 = prefixed(5, 0x05);
  Bytes f7 = prefixed(7, 0x07);
  Bytes body100(100, 0xAA), body5(5, 0x05), body7(7, 0x07);

  // Slice offsets count the prefix, so cutting f100 at 43 leaves 3 prefix bytes and 40 body bytes
  // in the first message and 60 body bytes in the second.
  std::vector<Case> cases = {
      {"one frame", {f5}, {body5}, false},
      {"two frames in one message", {cat(f5, f7)}, {body5, body7}, false},
      {"empty frame", {prefixed(0, 0)}, {Bytes{}}, false},
      {"split body 40 + 60", {slice(f100, 0, 43), slice(f100, 43, 103)}, {body100}, false},
      {"second message starts the next frame",
       {slice(f100, 0, 43), cat(slice(f100, 43, 103), slice(f5, 0, 3 + 2))},
       {body100},
       true},
      {"half a prefix, then the rest", {slice(f5, 0, 2), slice(f5, 2, f5.size())}, {body5}, false},
      {"prefix one byte at a time", {slice(f5, 0, 1), slice(f5, 1, 2), slice(f5, 2, f5.size())}, {body5}, false},
      {"prefix alone, then the body", {slice(f5, 0, 3), slice(f5, 3, f5.size())}, {body5}, false},
      {"frame tail, whole frame and a partial prefix",
       {slice(f100, 0, 63), cat(cat(slice(f100, 63, 103), f5), slice(f7, 0, 1)), slice(f7, 1, f7.size())},
       {body100, body5, body7},
       false},
      {"body split in three", {slice(f100, 0, 10), slice(f100, 10, 50), slice(f100, 50, 103)}, {body100}, false},
      {"incomplete frame stays pending", {slice(f100, 0, 50)}, {}, true},
  };
  for (const auto& c : cases) {
    // A new reassembler for each case keeps leftover bytes of a pending case out of the next.
    FrameReassembler r;
    std::vector<Bytes> got;
    for (const auto& m : c.messages) {
      EXPECT_TRUE(r.Process(m, [&](Bytes&& f) {
        got.push_back(std::move(f));
        return true;
      })) << c.name;
    }
    EXPECT_EQ(got, c.frames) << c.name;
    EXPECT_EQ(r.Pending(), c.pendingAfter) << c.name;
  }
}

// A callback returning false stops the cutting: Process returns false and the second complete
// frame in the same message is not delivered.
TEST(FrameReassemblerTest, StopsWhenTheConsumerIsGone) {
  FrameReassembler r;
  Bytes twoFrames = cat(prefixed(2, 1), prefixed(3, 2));
  int calls = 0;
  EXPECT_FALSE(r.Process(twoFrames, [&](Bytes&&) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

TEST(FrameReassemblerTest, LargestFrameAcrossManyMessages) {
  const size_t n = FrameMaxSize - 1;
  Bytes whole = prefixed(n, 0x5A);
  // Index 3 is the first body byte after the prefix. Marking both ends of the body shows a lost or
  // shifted byte that the uniform fill would hide.
  whole[3] = 1;
  whole.back() = 2;
  FrameReassembler r;
  std::vector<Bytes> got;
  const size_t chunk = 1 << 20;
  for (size_t off = 0; off < whole.size(); off += chunk) {
    // The last chunk is shorter than 1 MiB unless the total is an exact multiple.
    size_t end = std::min(whole.size(), off + chunk);
    r.Process(ByteView(whole).subspan(off, end - off), [&](Bytes&& f) {
      got.push_back(std::move(f));
      return true;
    });
  }
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), n);
  EXPECT_EQ(got[0].front(), 1);
  EXPECT_EQ(got[0].back(), 2);
}

}  // namespace
}  // namespace tessera::socket
