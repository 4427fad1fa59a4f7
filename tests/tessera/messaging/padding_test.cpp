/*
 * Checks message padding, n trailing bytes that each hold n: a table fixes what unpadMessage
 * strips, keeps or refuses by version, and a loop feeds padMessage's output back through it.
 */
#include "tessera/padding.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tessera {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Padding, UnpadTable) {
  struct Case {
    const char* name;
    // In version 2 the last byte is the count: {9, 3, 3, 3} loses three bytes, while {1, 2, 3, 4,
    // 9} asks for nine of five and fails.
    Bytes in;
    int version;
    // Not compared when err is set.
    Bytes want;
    const char* err;  // null: success
  } cases[] = {
      {"last byte zero is kept", {7, 8, 0}, 2, {7, 8, 0}, nullptr},
      {"single 0x01 unpads to empty", {1}, 2, {}, nullptr},
      {"three bytes of three", {9, 3, 3, 3}, 2, {9}, nullptr},
      {"count longer than text", {1, 2, 3, 4, 9}, 2, {}, "plaintext doesn't have expected padding"},
      {"mixed padding bytes", {1, 2, 2, 3, 3}, 2, {}, "plaintext doesn't have expected padding"},
      {"empty", {}, 2, {}, "plaintext is empty"},
      {"version 3 is never unpadded", {5, 5}, 3, {5, 5}, nullptr},
      {"version 3 empty stays empty", {}, 3, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unpadMessage(c.in, c.version);
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Padding, PadAddsOneToFifteenEqualBytesAndRoundTrips) {
  const Bytes msg = {0x0a, 0x02, 'h', 'i'};
  std::set<size_t> seen;
  for (int i = 0; i < 400; ++i) {
    Bytes padded = padMessage(msg);
    // Must precede the subtraction, which would wrap around if padded were shorter.
    ASSERT_GT(padded.size(), msg.size());
    const size_t n = padded.size() - msg.size();
    ASSERT_LE(n, 15u);
    for (size_t k = msg.size(); k < padded.size(); ++k) ASSERT_EQ(padded[k], n);
    ASSERT_TRUE(isValidPadding(padded));
    // Version 3 would return the padding still attached.
    auto back = unpadMessage(padded, 2);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(*back, msg);
    // n lies within 1 to 15, so fifteen distinct values mean each length occurred.
    seen.insert(n);
  }
  // The length really varies (400 draws miss a value with negligible odds).
  EXPECT_EQ(seen.size(), 15u);
}

}  // namespace
}  // namespace tessera
