#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessera/binary/node.hpp"

namespace tessera::binary {
namespace {

using B = std::vector<uint8_t>;

// Sets the rendering switches for one test and restores the defaults.
class XML : public ::testing::Test {
 protected:
  void TearDown() override {
    IndentXML = false;
    MaxBytesToPrintAsHex = 128;
  }
};

TEST_F(XML, AttributesAreSorted) {
  Node n{"iq", {{"type", "get"}, {"id", "1"}}};
  EXPECT_EQ(n.XMLString(), R"(<iq id="1" type="get"/>)");
  Node kinds{"x",
             {{"j", types::JID{"1", 0, 2, 0, "s.whatsapp.net"}},
              {"i", -3},
              {"u", uint64_t{7}},
              {"b", false},
              {"raw", B{1, 2}},
              {"nil", nullptr}}};
  EXPECT_EQ(kinds.XMLString(), R"(<x b="false" i="-3" j="1:2@s.whatsapp.net" nil="<nil>" raw="[1 2]" u="7"/>)");
}

TEST_F(XML, ChildrenAndIndentation) {
  Node one{"a", {}, std::vector<Node>{Node{"b"}}};
  Node two{"a", {}, std::vector<Node>{Node{"b"}, Node{"c", {{"k", "v"}}}}};
  Node nested{"r", {}, std::vector<Node>{two, Node{"d"}}};
  EXPECT_EQ(two.XMLString(), R"(<a><b/><c k="v"/></a>)");
  IndentXML = true;
  EXPECT_EQ(one.XMLString(), "<a><b/></a>");
  EXPECT_EQ(two.XMLString(), "<a>\n  <b/>\n  <c k=\"v\"/>\n</a>");
  EXPECT_EQ(nested.XMLString(), "<r>\n  <a>\n    <b/>\n    <c k=\"v\"/>\n  </a>\n  <d/>\n</r>");
}

TEST_F(XML, ByteContent) {
  std::string hex128;
  for (int i = 0; i < 128; ++i) hex128 += "ab";
  EXPECT_EQ((Node{"e", {}, B(128, 0xAB)}).XMLString(), "<e>" + hex128 + "</e>");
  EXPECT_EQ((Node{"e", {}, B(129, 0xAB)}).XMLString(), "<e><!-- 129 bytes --></e>");
  MaxBytesToPrintAsHex = 2;
  EXPECT_EQ((Node{"e", {}, B{1, 2, 3}}).XMLString(), "<e><!-- 3 bytes --></e>");
  MaxBytesToPrintAsHex = 128;

  std::string text = "halo, apa kabar? 100% ✓";
  EXPECT_EQ((Node{"m", {}, B(text.begin(), text.end())}).XMLString(), "<m>" + text + "</m>");
  EXPECT_EQ((Node{"m", {}, B{0xC3, 0x28}}).XMLString(), "<m>c328</m>");  // invalid UTF-8
  EXPECT_EQ((Node{"m", {}, B{'a', 0x00}}).XMLString(), "<m>6100</m>");   // control character
  EXPECT_EQ((Node{"m", {}, B{'a', 0xC2, 0xA0}}).XMLString(), "<m>61c2a0</m>");  // no-break space

  // An empty byte string: one empty line, or no line at all when indenting.
  EXPECT_EQ((Node{"e", {}, B{}}).XMLString(), "<e></e>");
  IndentXML = true;
  EXPECT_EQ((Node{"e", {}, B{}}).XMLString(), "<e/>");
  std::string hex;
  for (int i = 0; i < 50; ++i) hex += "0f";
  EXPECT_EQ((Node{"e", {}, B(50, 0x0F)}).XMLString(), "<e>\n  " + hex.substr(0, 80) + "\n  " + hex.substr(80) + "\n</e>");
}

TEST_F(XML, TextContentLineBreaks) {
  Node n{"m", {}, std::string("one\ntwo")};
  EXPECT_EQ(n.XMLString(), "<m>one\\ntwo</m>");
  Node b{"m", {}, B{'o', '\n', 't'}};
  EXPECT_EQ(b.XMLString(), "<m>6f0a74</m>");  // a line break makes bytes non-printable
  IndentXML = true;
  EXPECT_EQ(n.XMLString(), "<m>\n  one\n  two\n</m>");
  Node j{"m", {}, types::JID{"1", 0, 0, 0, "g.us"}};
  EXPECT_EQ(j.XMLString(), "<m>1@g.us</m>");
}

}  // namespace
}  // namespace tessera::binary
