/*
 * Fills nodes from JSON text and checks which value type each JSON type becomes, then that refused
 * input leaves the node alone. UnmarshalJSON returns an error that tests false on success, which
 * is why the good case is an ASSERT_FALSE.
 */
#include <gtest/gtest.h>

#include "tessera/binary/node.hpp"

namespace tessera::binary {
namespace {

using types::JID;

TEST(NodeJSON, ReadsTreeAttributesAndContent) {
  Node n;
  ASSERT_FALSE(n.UnmarshalJSON(R"({
    "Tag": "iq",
    "Attrs": {"to": "123@s.whatsapp.net", "grp": "9-1@g.us", "lid": "5@lid", "plain": "hello",
              "n": 12, "f": -2.75, "b": true},
    "Content": [
      {"Tag": "enc", "Attrs": {"v": "2"}, "Content": "AQID"},
      {"Tag": "ping"}
    ]})"));
  EXPECT_EQ(n.Tag, "iq");
  EXPECT_EQ(n.Attrs.at("to"), Value(JID{"123", 0, 0, 0, "s.whatsapp.net"}));
  EXPECT_EQ(n.Attrs.at("grp"), Value(JID{"9-1", 0, 0, 0, "g.us"}));
  EXPECT_EQ(n.Attrs.at("lid"), Value("5@lid"));  // only some servers become JIDs
  EXPECT_EQ(n.Attrs.at("plain"), Value("hello"));
  EXPECT_EQ(n.Attrs.at("n"), Value(int64_t{12}));
  // The fraction is cut toward zero, so -2.75 becomes -2 and not -3.
  EXPECT_EQ(n.Attrs.at("f"), Value(int64_t{-2}));
  EXPECT_EQ(n.Attrs.at("b"), Value(true));
  ASSERT_EQ(n.GetChildren().size(), 2u);
  EXPECT_EQ(n.GetChildren()[0].Content, Value(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(n.GetChildren()[1].Content.IsNil());
}

TEST(NodeJSON, Errors) {
  Node n{"keep"};
  EXPECT_EQ(n.UnmarshalJSON(R"({"Tag":"x","Content":5})").Message(),
            "node content must be an array of nodes or a base64 string");
  // The bad content sits in a child here, so an inner error must fail the whole call and leave the
  // outer node untouched.
  EXPECT_EQ(n.UnmarshalJSON(R"({"Tag":"x","Content":[{"Tag":"y","Content":{}}]})").Message(),
            "node content must be an array of nodes or a base64 string");
  EXPECT_TRUE(n.UnmarshalJSON(R"({"Tag":"x","Content":"not base64!"})"));
  EXPECT_TRUE(n.UnmarshalJSON("{"));
  EXPECT_EQ(n, Node{"keep"});  // unchanged after failures
}

}  // namespace
}  // namespace tessera::binary
