#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessera/binary/attrs.hpp"
#include "tessera/binary/node.hpp"

namespace tessera::binary {
namespace {

using types::JID;

Node tree() {
  return Node{"root", {},
              std::vector<Node>{Node{"a", {{"n", "1"}}, std::vector<Node>{Node{"c"}}}, Node{"b"},
                                Node{"a", {{"n", "2"}}, std::vector<Node>{Node{"b", {{"deep", "yes"}}}}}}};
}

TEST(Node, ChildLookups) {
  Node n = tree();
  EXPECT_EQ(n.GetChildren().size(), 3u);
  EXPECT_TRUE((Node{"x", {}, "text"}).GetChildren().empty());
  auto as = n.GetChildrenByTag("a");
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(as[0].Attrs.at("n"), Value("1"));
  EXPECT_EQ(as[1].Attrs.at("n"), Value("2"));
  EXPECT_TRUE(n.GetChildrenByTag("zz").empty());

  // The path takes the first child with each tag.
  auto [found, ok] = n.GetOptionalChildByTag("a", "c");
  EXPECT_TRUE(ok);
  EXPECT_EQ(found.Tag, "c");
  // First "a" has no "b": stop there, not at the second "a".
  auto [stopped, ok2] = n.GetOptionalChildByTag("a", "b");
  EXPECT_FALSE(ok2);
  EXPECT_EQ(stopped.Tag, "a");
  EXPECT_EQ(stopped.Attrs.at("n"), Value("1"));
  // A failing first step gives the node itself.
  auto [self, ok3] = n.GetOptionalChildByTag("zz");
  EXPECT_FALSE(ok3);
  EXPECT_EQ(self.Tag, "root");
  EXPECT_EQ(n.GetChildByTag("a", "b").Tag, "a");
  EXPECT_EQ(n.GetChildByTag("b").Tag, "b");
}

TEST(AttrUtility, ReadsEveryKind) {
  Node n{"x",
         {{"s", "hello"},
          {"j", JID{"1", 0, 2, 0, "s.whatsapp.net"}},
          {"i", "-42"},
          {"u", "18446744073709551615"},
          {"t", "1700000000"},
          {"ms", "1700000000123"},
          {"zero", "0"},
          {"yes", "True"},
          {"no", "f"}}};
  auto ag = n.AttrGetter();
  EXPECT_EQ(ag.String("s"), "hello");
  EXPECT_EQ(ag.JID("j"), (JID{"1", 0, 2, 0, "s.whatsapp.net"}));
  EXPECT_EQ(ag.Int("i"), -42);
  EXPECT_EQ(ag.Uint64("u"), UINT64_MAX);
  EXPECT_TRUE(ag.Bool("yes"));
  EXPECT_FALSE(ag.Bool("no"));
  EXPECT_EQ(ag.UnixTime("t"), Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ(ag.UnixMilli("ms"), Time(std::chrono::milliseconds(1700000000123)));
  auto [zero, ok] = ag.GetUnixTime("zero", true);
  EXPECT_TRUE(ok);
  EXPECT_EQ(zero, Time{});
  // Optional forms of missing attributes: zero values, no errors.
  EXPECT_EQ(ag.OptionalString("missing"), "");
  EXPECT_EQ(ag.OptionalInt("missing"), 0);
  EXPECT_FALSE(ag.OptionalBool("missing"));
  EXPECT_EQ(ag.OptionalJIDOrEmpty("missing"), types::EmptyJID);
  EXPECT_EQ(ag.OptionalJID("missing"), std::nullopt);
  EXPECT_EQ(ag.OptionalJID("j"), (JID{"1", 0, 2, 0, "s.whatsapp.net"}));
  EXPECT_TRUE(ag.OK()) << ag.Error().Message();
  EXPECT_FALSE(ag.Error());
}

TEST(AttrUtility, CollectsErrors) {
  Node n{"x",
         {{"j", JID{"1", 0, 0, 0, "s.whatsapp.net"}},
          {"text", "1@s.whatsapp.net"},
          {"word", "abc"},
          {"big", "9223372036854775808"},
          {"neg", "-1"},
          {"maybe", "yes"},
          {"bytes", std::vector<uint8_t>{1}}}};
  const std::pair<std::function<void(AttrUtility&)>, std::string> cases[] = {
      {[](AttrUtility& a) { a.String("missing"); }, "didn't find required attribute 'missing'"},
      {[](AttrUtility& a) { a.JID("missing"); }, "didn't find required JID attribute 'missing'"},
      {[](AttrUtility& a) { a.Int("missing"); }, "didn't find required attribute 'missing'"},
      {[](AttrUtility& a) { a.Int("j"); }, "expected attribute 'j' to be string, but was types.JID"},
      {[](AttrUtility& a) { a.String("bytes"); }, "expected attribute 'bytes' to be string, but was []uint8"},
      {[](AttrUtility& a) { a.JID("text"); }, "expected attribute 'text' to be JID, but was string"},
      {[](AttrUtility& a) { a.Int("word"); },
       "failed to parse int in attribute 'word': parsing \"abc\": invalid syntax"},
      {[](AttrUtility& a) { a.Int("big"); },
       "failed to parse int in attribute 'big': parsing \"9223372036854775808\": value out of range"},
      {[](AttrUtility& a) { a.Uint64("neg"); },
       "failed to parse uint in attribute 'neg': parsing \"-1\": invalid syntax"},
      {[](AttrUtility& a) { a.Bool("maybe"); },
       "failed to parse bool in attribute 'maybe': parsing \"yes\": invalid syntax"},
      {[](AttrUtility& a) { a.UnixTime("word"); },
       "failed to parse int in attribute 'word': parsing \"abc\": invalid syntax"},
      // Unusable values count even when the attribute is optional.
      {[](AttrUtility& a) { a.OptionalInt("word"); },
       "failed to parse int in attribute 'word': parsing \"abc\": invalid syntax"},
  };
  for (const auto& [read, text] : cases) {
    auto ag = n.AttrGetter();
    read(ag);
    ASSERT_EQ(ag.Errors.size(), 1u) << text;
    EXPECT_EQ(ag.Errors[0].Message(), text);
    EXPECT_FALSE(ag.OK());
  }

  auto ag = n.AttrGetter();
  auto [v, ok] = ag.GetInt64("j", false);
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(ok);

  auto three = Node{"x"}.AttrGetter();
  three.String("a");
  three.Int("b");
  three.JID("c");
  tessera::Error err = three.Error();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "[didn't find required attribute 'a' didn't find required attribute 'b' "
            "didn't find required JID attribute 'c']");
  ASSERT_NE(err.As<ErrorList>(), nullptr);
  EXPECT_EQ(err.As<ErrorList>()->Errors.size(), 3u);
}

TEST(AttrUtility, TimesBeyondTheClockAreClamped) {
  Node n{"x", {{"far", "9223372036854775807"}, {"past", "-9223372036854775808"}}};
  auto ag = n.AttrGetter();
  EXPECT_EQ(ag.UnixTime("far"), Time::max());
  EXPECT_EQ(ag.UnixMilli("far"), Time::max());
  EXPECT_EQ(ag.UnixTime("past"), Time::min());
  EXPECT_TRUE(ag.OK());
}

TEST(AttrUtility, ReaderOfATemporaryNodeOwnsItsAttributes) {
  Node n = tree();
  // GetChildByTag returns a copy; the reader must not point into it.
  auto ag = n.GetChildByTag("a").AttrGetter();
  EXPECT_EQ(ag.String("n"), "1");
  EXPECT_TRUE(ag.OK());
}

TEST(Value, KindsFromCppTypes) {
  EXPECT_NE(Value(int32_t{-1}).AsInt64(), nullptr);
  EXPECT_NE(Value(uint16_t{1}).AsUint64(), nullptr);
  EXPECT_NE(Value(uint32_t{1}).AsUint64(), nullptr);
  EXPECT_NE(Value(true).AsBool(), nullptr);
  EXPECT_NE(Value("text").AsString(), nullptr);
  EXPECT_TRUE(Value(nullptr).IsNil());
  EXPECT_EQ(Value(std::vector<uint8_t>{1, 2}).DefaultText(), "[1 2]");
  EXPECT_EQ(Value().DefaultText(), "<nil>");
}

}  // namespace
}  // namespace tessera::binary
