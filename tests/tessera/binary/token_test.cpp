#include "tessera/binary/token/token.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tessera::binary::token {
namespace {

TEST(Tokens, AllTextsDistinctAndIndexed) {
  std::set<std::string_view> seen;
  size_t count = 0;
  EXPECT_EQ(SingleByteTokens[0], "");
  for (size_t i = 1; i < SingleByteTokens.size(); ++i) {
    ASSERT_FALSE(SingleByteTokens[i].empty()) << i;
    seen.insert(SingleByteTokens[i]);
    ++count;
    auto idx = IndexOfSingleToken(SingleByteTokens[i]);
    ASSERT_TRUE(idx.found) << SingleByteTokens[i];
    EXPECT_EQ(idx.index, i);
  }
  for (int d = 0; d < 4; ++d) {
    for (int i = 0; i < 256; ++i) {
      std::string_view t = DoubleByteTokens[d][i];
      ASSERT_FALSE(t.empty()) << d << "/" << i;
      seen.insert(t);
      ++count;
      auto idx = IndexOfDoubleByteToken(t);
      ASSERT_TRUE(idx.found) << t;
      EXPECT_EQ(idx.dictionary, d);
      EXPECT_EQ(idx.index, i);
      EXPECT_EQ(*GetDoubleToken(d, i), t);
    }
  }
  EXPECT_EQ(count, 1259u);
  EXPECT_EQ(seen.size(), 1259u);
}

TEST(Tokens, KnownIndexes) {
  const std::pair<std::string_view, int> singles[] = {
      {"iq", 25},    {"type", 4},    {"id", 8},   {"to", 17},   {"from", 6},   {"xmlns", 22},
      {"result", 20}, {"get", 41},   {"set", 90}, {"error", 168}, {"true", 155}, {"0", 45},
      {"1", 85},     {"s.whatsapp.net", 3}, {"g.us", 28}, {"mmg-fallback.whatsapp.net", 134},
      {"mmg.whatsapp.net", 139}, {"screen_height", 235}, {"xmlstreamend", 2},
  };
  for (auto [text, index] : singles) {
    auto idx = IndexOfSingleToken(text);
    EXPECT_TRUE(idx.found) << text;
    EXPECT_EQ(idx.index, index) << text;
    EXPECT_EQ(SingleByteTokens[index], text);
  }
  EXPECT_FALSE(IndexOfSingleToken("false").found);
  auto f = IndexOfDoubleByteToken("false");
  EXPECT_TRUE(f.found);
  EXPECT_EQ(f.dictionary, 0);
  EXPECT_EQ(f.index, 15);
  EXPECT_EQ(*GetDoubleToken(0, 200), "https://www.whatsapp.com/otp/copy/");
  EXPECT_EQ(*GetDoubleToken(1, 15), "https://www.whatsapp.com/otp/code");
  EXPECT_EQ(*GetDoubleToken(2, 62), "AIzaSyDR5yfaG7OG8sMTUj8kfQEb8T9pN8BM6Lk");
  EXPECT_EQ(*GetDoubleToken(3, 255), "1961");
  EXPECT_EQ(*GetDoubleToken(1, 255), "u_aud_limit_sil_restarts_test1");
  EXPECT_FALSE(IndexOfSingleToken("").found);
  EXPECT_FALSE(IndexOfDoubleByteToken("").found);
  EXPECT_FALSE(IndexOfDoubleByteToken("not-a-token").found);
}

TEST(Tokens, GetDoubleTokenBounds) {
  EXPECT_EQ(GetDoubleToken(4, 0).error().Message(), "index out of double byte token bounds 4-0");
  EXPECT_EQ(GetDoubleToken(-1, 3).error().Message(), "index out of double byte token bounds -1-3");
  EXPECT_EQ(GetDoubleToken(0, 256).error().Message(), "index out of double byte token index 0 bounds 256");
  EXPECT_EQ(GetDoubleToken(2, -1).error().Message(), "index out of double byte token index 2 bounds -1");
}

}  // namespace
}  // namespace tessera::binary::token
