/*
 * Pins the binary node format in both directions: hand-written bytes are compared with what
 * Marshal writes, and decoding must give back the listed values or the expected error. Marshal's
 * payload starts with a flags byte; Unpack removes it and inflates the rest if needed, and
 * Unmarshal parses what remains. The encode and decode helpers work on the part after that byte,
 * so their byte tables hold only the node. Later tests cover whole message trees, buffer sharing,
 * damaged input and size limits.
 */
#include "tessera/binary/codec.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace tessera::binary {
namespace {

using types::JID;
using B = std::vector<uint8_t>;

// The checks are EXPECT with an early return because gtest's ASSERT macros need a function that
// returns void. After a failed Marshal the caller gets an empty vector.
B encode(const Node& n) {
  auto r = Marshal(n);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  if (!r.ok()) return {};
  EXPECT_EQ(r->at(0), 0);  // flags byte: never compressed
  return B(r->begin() + 1, r->end());
}

B append(B a, const B& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

B repeat(size_t n, uint8_t c) { return B(n, c); }

Result<Node> decode(const B& b) { return Unmarshal(Bytes(b)); }

// One item as the content of an <iq> node: 248, 2, 25 (iq), then the item.
struct ItemCase {
  std::string name;
  Value value;
  B bytes;       // the encoded item
  // Differs from value where the wire form drops information: numbers and booleans return as text,
  // some JID fields are reduced, and an empty node list returns as nil.
  Value decoded;  // what the decoder gives back
};

std::vector<ItemCase> itemCases() {
  std::string digits128(128, '7');
  std::string digits127(127, '7');
  B raw128 = append({252, 128}, B(digits128.begin(), digits128.end()));
  // 127 digits, the longest text that gets packed, fill 64 bytes: 63 full pairs of 7s, then 0x7F
  // with the last digit and the filler 15. The length byte holds 64 with the high bit set to mark
  // the odd count.
  B nib127 = append({255, 0x80 | 64}, append(repeat(63, 0x77), {0x7F}));
  // Packed text puts two characters in a byte. "1.5-2" has five, so its length byte is 0x83 (three
  // bytes, odd), and the halves read 1, 11 for the dot, 5, 10 for the dash, 2 and the filler 15.
  // Raw data takes the shortest length form: 252 with one length byte up to 255, 253 with three up
  // to 1048575, 254 with four above that. The 247 form of a JID has one byte for the device, so
  // 258 (0x0102) keeps only 2.
  return {
      {"single-byte token", "iq", {25}, "iq"},
      {"double-byte token", "false", {236, 15}, "false"},
      {"dictionary 3 beats nibble packing", "1724", {239, 0}, "1724"},
      {"empty text", "", {255, 0}, ""},
      {"nibble odd", "123", {255, 0x82, 0x12, 0x3F}, "123"},
      {"nibble dash and dot", "1.5-2", {255, 0x83, 0x1B, 0x5A, 0x2F}, "1.5-2"},
      {"hex", "ABC1", {251, 0x02, 0xAB, 0xC1}, "ABC1"},
      {"hex odd", "F0A", {251, 0x82, 0xF0, 0xAF}, "F0A"},
      {"lower case is raw", "abc", {252, 3, 'a', 'b', 'c'}, Value(Bytes(B{'a', 'b', 'c'}))},
      {"127 digits packed", digits127, nib127, digits127},
      {"128 digits raw", digits128, raw128, Value(Bytes(B(digits128.begin(), digits128.end())))},
      {"signed integer", -5, {255, 0x01, 0xA5}, "-5"},
      {"unsigned integer", uint64_t{31337}, {255, 0x83, 0x31, 0x33, 0x7F}, "31337"},
      {"bool true", true, {155}, "true"},
      {"bool false", false, {236, 15}, "false"},
      {"bytes 255", B(255, 9), append({252, 255}, repeat(255, 9)), B(255, 9)},
      {"bytes 256", B(256, 9), append({253, 0x00, 0x01, 0x00}, repeat(256, 9)), B(256, 9)},
      {"bytes 2^20-1", B(1048575, 1), append({253, 0x0F, 0xFF, 0xFF}, repeat(1048575, 1)), B(1048575, 1)},
      {"bytes 2^20", B(1048576, 1), append({254, 0x00, 0x10, 0x00, 0x00}, repeat(1048576, 1)), B(1048576, 1)},
      {"empty bytes", B{}, {252, 0}, B{}},
      {"user jid", JID{"123", 0, 0, 0, "s.whatsapp.net"}, {250, 255, 0x82, 0x12, 0x3F, 3},
       JID{"123", 0, 0, 0, "s.whatsapp.net"}},
      {"user device jid", JID{"123", 0, 2, 0, "s.whatsapp.net"}, {247, 0, 2, 255, 0x82, 0x12, 0x3F},
       JID{"123", 0, 2, 0, "s.whatsapp.net"}},
      {"lid jid device 0", JID{"123", 0, 0, 0, "lid"}, {247, 1, 0, 255, 0x82, 0x12, 0x3F}, JID{"123", 0, 0, 0, "lid"}},
      {"lid jid keeps no agent", JID{"987", 4, 1, 0, "lid"}, {247, 1, 1, 255, 0x82, 0x98, 0x7F}, JID{"987", 0, 1, 0, "lid"}},
      {"hosted jid", JID{"987", 5, 3, 0, "hosted"}, {247, 5, 3, 255, 0x82, 0x98, 0x7F}, JID{"987", 5, 3, 0, "hosted"}},
      {"hosted jid without agent stays hosted", JID{"987", 0, 0, 0, "hosted"},
       {250, 255, 0x82, 0x98, 0x7F, 252, 6, 'h', 'o', 's', 't', 'e', 'd'}, JID{"987", 0, 0, 0, "hosted"}},
      {"device above 255 keeps low byte", JID{"987", 0, 258, 0, "s.whatsapp.net"}, {247, 0, 2, 255, 0x82, 0x98, 0x7F},
       JID{"987", 0, 2, 0, "s.whatsapp.net"}},
      {"server jid", JID{"", 0, 0, 0, "s.whatsapp.net"}, {250, 0, 3}, JID{"", 0, 0, 0, "s.whatsapp.net"}},
      {"group jid", JID{"120363", 0, 0, 0, "g.us"}, {250, 255, 0x03, 0x12, 0x03, 0x63, 28},
       JID{"120363", 0, 0, 0, "g.us"}},
      {"messenger jid", JID{"77", 0, 7, 0, "msgr"}, {246, 255, 0x01, 0x77, 0x00, 0x07, 204},
       JID{"77", 0, 7, 0, "msgr"}},
      {"interop jid", JID{"77", 0, 0x0102, 0x0304, "interop"},
       {245, 255, 0x01, 0x77, 0x01, 0x02, 0x03, 0x04, 252, 7, 'i', 'n', 't', 'e', 'r', 'o', 'p'},
       JID{"77", 0, 0x0102, 0x0304, "interop"}},
      {"empty node list", std::vector<Node>{}, {0}, Value()},
      {"node list", std::vector<Node>{Node{"ping"}}, {248, 1, 248, 1, 86}, std::vector<Node>{Node{"ping"}}},
  };
}

TEST(Codec, ItemEncodingsAndDecodings) {
  for (const auto& c : itemCases()) {
    SCOPED_TRACE(c.name);
    Node n{"iq", {}, c.value};
    B want = append({248, 2, 25}, c.bytes);
    B got = encode(n);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    auto back = decode(got);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->Tag, "iq");
    EXPECT_TRUE(back->Content == c.decoded) << back->XMLString();
  }
}

// The list size is one for the tag, two for each written attribute and one more if there is
// content. An "iq" with one attribute and a text has 1 + 2 + 1 = 4, and an odd size therefore
// means no content.
TEST(Codec, NodeLayout) {
  EXPECT_EQ(*Marshal(Node{"iq"}), (B{0, 248, 1, 25}));
  // The tag "0" is written as an empty list, with no token after the size.
  EXPECT_EQ(encode(Node{"0"}), (B{248, 0}));
  // Attribute pairs count in the list size; nothing and the empty text are left out.
  EXPECT_EQ(encode(Node{"iq", {{"type", "get"}, {"id", ""}, {"to", nullptr}}}), (B{248, 3, 25, 4, 41}));
  EXPECT_EQ(encode(Node{"iq", {{"type", "get"}}, "x"}), (B{248, 4, 25, 4, 41, 252, 1, 'x'}));
  // Attribute values are read back as texts, keys as given.
  auto back = decode(B{248, 5, 25, 4, 41, 8, 255, 0x01, 0x12});
  // Size 5 is the tag and two pairs, which leaves nothing for content. The last value is packed:
  // 0x01 is one byte with an even count, and 0x12 reads as "12".
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Attrs, (Attrs{{"type", "get"}, {"id", "12"}}));
  EXPECT_TRUE(back->Content.IsNil());
  // Raw attribute values come back as text, raw content as bytes.
  back = decode(B{248, 4, 25, 4, 252, 2, 'h', 'i', 252, 1, 'x'});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Attrs.at("type"), Value("hi"));
  EXPECT_EQ(back->Content, Value(B{'x'}));
}

TEST(Codec, ListSizeClasses) {
  for (size_t count : {size_t{255}, size_t{256}, size_t{1000}}) {
    Node n{"iq", {}, std::vector<Node>(count, Node{"ping"})};
    // The first three bytes are the outer 248, 2 and the tag, so the inner list's own header
    // starts at index 3.
    B got = encode(n);
    if (count < 256) {
      EXPECT_EQ(got[3], 248);
      EXPECT_EQ(got[4], count);
    } else {
      EXPECT_EQ(got[3], 249);
      EXPECT_EQ(got[4], count >> 8);
      EXPECT_EQ(got[5], count & 0xFF);
    }
    auto back = decode(got);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, n);
  }
  // 65535 is the largest count two bytes can hold, so one more has no encoding and Marshal has to
  // fail.
  auto tooMany = Marshal(Node{"iq", {}, std::vector<Node>(65536, Node{"ping"})});
  EXPECT_FALSE(tooMany.ok());
}

// Attribute values are non-empty texts or JIDs, even "true" and "2", because the round trip
// compares whole nodes and a boolean or a number would come back as text.
Node usyncQuery() {
  return Node{"iq",
              {{"id", "3EB0A1B2C3"}, {"xmlns", "usync"}, {"type", "get"}, {"to", JID{"", 0, 0, 0, "s.whatsapp.net"}}},
              std::vector<Node>{Node{
                  "usync",
                  {{"sid", "3EB0A1B2C4"}, {"mode", "query"}, {"last", "true"}, {"index", "0"}, {"context", "message"}},
                  std::vector<Node>{
                      Node{"query", {}, std::vector<Node>{Node{"devices", {{"version", "2"}}}}},
                      Node{"list", {},
                           std::vector<Node>{Node{"user", {{"jid", JID{"6281234567890", 0, 0, 0, "s.whatsapp.net"}}}},
                                             Node{"user", {{"jid", JID{"6289876543210", 0, 0, 0, "s.whatsapp.net"}}}}}},
                  }}}};
}

Node messageNode() {
  B cipher(200);
  for (size_t i = 0; i < cipher.size(); ++i) cipher[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<Node> participants;
  // Device 0 and the others take different JID forms on the wire (250 and 247), and only device 0
  // gets the "pkmsg" type.
  for (uint16_t dev : {0, 1, 5, 23}) {
    participants.push_back(Node{"to",
                                {{"jid", JID{"6281234567890", 0, dev, 0, "s.whatsapp.net"}}},
                                std::vector<Node>{Node{"enc", {{"v", "2"}, {"type", dev ? "msg" : "pkmsg"}}, cipher}}});
  }
  return Node{"message",
              {{"id", "3EB0DEADBEEF0011"}, {"type", "text"}, {"to", JID{"6281234567890", 0, 0, 0, "s.whatsapp.net"}},
               {"phash", "2:abcDEF"}},
              std::vector<Node>{Node{"participants", {}, std::move(participants)},
                                Node{"device-identity", {}, B{0x0a, 0x12, 0x00, 0xff}}}};
}

Node usyncAnswer() {
  auto device = [](const char* id, const char* ki) {
    Attrs a{{"id", id}};
    // An empty key-index has to be left out here: Marshal skips empty attributes, so the decoded
    // node would lack the key and the comparison would fail.
    if (*ki) a.emplace("key-index", ki);
    return Node{"device", a};
  };
  return Node{
      "iq",
      {{"from", JID{"", 0, 0, 0, "s.whatsapp.net"}}, {"id", "3EB0A1B2C3"}, {"type", "result"}},
      std::vector<Node>{Node{
          "usync",
          {{"sid", "3EB0A1B2C4"}, {"mode", "query"}, {"context", "message"}, {"index", "0"}, {"last", "true"}},
          std::vector<Node>{Node{
              "list", {},
              std::vector<Node>{Node{
                  "user", {{"jid", JID{"6281234567890", 0, 0, 0, "s.whatsapp.net"}}},
                  std::vector<Node>{Node{
                      "devices", {},
                      std::vector<Node>{
                          Node{"device-list", {},
                               std::vector<Node>{device("0", ""), device("1", "3"), device("17", "9")}},
                          Node{"key-index-list", {{"ts", "1700000000"}}, B{1, 2, 3, 4, 5, 6, 7, 8}}}}}}}}}}}};
}

// Runs the full path, flags byte included. Encoding the result a second time also requires
// attributes to be written in a repeatable order, since the payloads are compared byte by byte.
TEST(Codec, RealisticRoundTrips) {
  for (const Node& n : {usyncQuery(), messageNode(), usyncAnswer()}) {
    SCOPED_TRACE(n.Tag);
    auto payload = Marshal(n);
    ASSERT_TRUE(payload.ok());
    auto body = Unpack(Bytes(*payload));
    ASSERT_TRUE(body.ok());
    auto back = Unmarshal(*body);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, n) << back->XMLString() << "\n" << n.XMLString();
    // Encoding the decoded node gives the same bytes again.
    EXPECT_EQ(*Marshal(*back), *payload);
  }
}

TEST(Codec, DecodedBytesShareTheFrameBuffer) {
  auto payload = Marshal(messageNode());
  ASSERT_TRUE(payload.ok());
  // Declared outside the block so that it outlives frame, body and back. If its content pointed
  // into the buffer without sharing ownership, the last reads would touch freed memory.
  Node n;
  {
    Bytes frame(std::move(payload).value());
    auto body = Unpack(frame);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->data(), frame.data() + 1);  // no copy for an uncompressed payload
    auto back = Unmarshal(*body);
    ASSERT_TRUE(back.ok());
    n = std::move(back).value();
    const Bytes* enc = n.GetChildByTag("participants", "to", "enc").Content.AsBytes();
    ASSERT_NE(enc, nullptr);
    EXPECT_GE(enc->data(), frame.data());
    EXPECT_LT(enc->data(), frame.data() + frame.size());
  }
  // The frame is gone from here on; the node still owns its share of it.
  const Bytes* enc = n.GetChildByTag("participants", "to", "enc").Content.AsBytes();
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(enc->size(), 200u);
  // 199 * 7 + 3 is 1396, which the cast reduces to 116, as the loop in messageNode does.
  EXPECT_EQ((*enc)[199], static_cast<uint8_t>(199 * 7 + 3));
}

TEST(Codec, DecodeErrors) {
  struct Case {
    std::string name;
    B in;
    std::string text;
    // Null where the case pins only the text; otherwise the error must also match this value
    // through Is.
    const Error* sentinel;
  };
  // A position is the number of bytes read so far: in {248, 2, 25, 248, 1, 9, 1} the 9 is the
  // sixth byte, hence position 6. A bad key is reported after the whole item has been read, so the
  // JID 250, 0, 3 behind three bytes also gives 6. Lengths and counts beyond the input end as EOF.
  // A packed length of 0x80 claims an odd count with zero bytes, which leaves no half byte for the
  // filler.
  const Case cases[] = {
      {"empty input", {}, "unexpected EOF", &ErrEOF},
      {"truncated list size", {248}, "unexpected EOF", &ErrEOF},
      {"list size 0", {0}, "invalid node", &ErrInvalidNode},
      {"missing tag", {248, 1, 0}, "invalid node", &ErrInvalidNode},
      {"empty tag", {248, 1, 255, 0}, "invalid node", &ErrInvalidNode},
      {"tag is a jid", {248, 1, 250, 0, 3}, "invalid node: tag is types.JID", &ErrInvalidNode},
      {"not a list", {7, 1, 25}, "readListSize with unknown tag 7 at position 1", nullptr},
      {"bad list tag in content", {248, 2, 25, 248, 1, 9, 1}, "readListSize with unknown tag 9 at position 6", nullptr},
      {"unassigned tag", {248, 2, 25, 242}, "invalid token with tag 242 at position 4", &ErrInvalidToken},
      {"unassigned tag as tag", {248, 1, 240}, "invalid token with tag 240 at position 3", &ErrInvalidToken},
      {"jid as key", {248, 3, 25, 250, 0, 3, 41},
       "non-string key at position 6 (types.JID): {User: RawAgent:0 Device:0 Integrator:0 Server:s.whatsapp.net}",
       &ErrNonStringKey},
      {"nil key", {248, 3, 25, 0, 41}, "non-string key at position 4 (<nil>): <nil>", &ErrNonStringKey},
      {"jid pair without server", {248, 2, 25, 250, 0, 0}, "invalid JID type", &ErrInvalidJIDType},
      {"jid pair with jid user", {248, 2, 25, 250, 250, 0, 3, 3}, "invalid JID type: user part is types.JID",
       &ErrInvalidJIDType},
      {"ad jid with nil user", {248, 2, 25, 247, 0, 1, 0}, "invalid JID type: user part is <nil>", &ErrInvalidJIDType},
      {"messenger jid on other server", {248, 2, 25, 246, 255, 0x01, 0x12, 0, 1, 3},
       "invalid JID type: expected \"msgr\", got \"s.whatsapp.net\"", &ErrInvalidJIDType},
      {"interop jid on other server", {248, 2, 25, 245, 255, 0x01, 0x12, 0, 1, 0, 2, 204},
       "invalid JID type: expected \"interop\", got \"msgr\"", &ErrInvalidJIDType},
      {"bad nibble", {248, 2, 25, 255, 0x01, 0x1C}, "unpackNibble with value 12", nullptr},
      {"odd packed string without bytes", {248, 2, 25, 255, 0x80},
       "packed string announces an odd length but holds no bytes", nullptr},
      {"packed string past the end", {248, 2, 25, 251, 0x03, 0xAB}, "unexpected EOF", &ErrEOF},
      {"binary8 past the end", {248, 2, 25, 252, 5, 1, 2}, "unexpected EOF", &ErrEOF},
      {"binary20 past the end", {248, 2, 25, 253, 0x0F, 0xFF, 0xFF, 1}, "unexpected EOF", &ErrEOF},
      {"binary32 of 4 GiB", {248, 2, 25, 254, 0xFF, 0xFF, 0xFF, 0xFF}, "unexpected EOF", &ErrEOF},
      {"list16 of 65535 nodes", {248, 2, 25, 249, 0xFF, 0xFF, 248, 1, 25}, "unexpected EOF", &ErrEOF},
      {"dictionary index missing", {248, 2, 25, 236}, "unexpected EOF", &ErrEOF},
      {"device bytes missing", {248, 2, 25, 246, 255, 0x01, 0x12, 0}, "unexpected EOF", &ErrEOF},
      {"attribute value missing", {248, 3, 25, 4}, "unexpected EOF", &ErrEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.text);
    if (c.sentinel) {
      EXPECT_TRUE(r.error().Is(*c.sentinel));
    }
  }
}

// The nibble 15 only fills the last half byte of an odd-length packed
// string; anywhere else, or a filler that is not 15, refuses the node (a
// decoded text never holds a NUL character).
TEST(Codec, PackedStringFillerOnlyEndsAnOddString) {
  struct Case {
    std::string name;
    B item;            // content of <iq>
    std::string want;  // decoded text, or the error text
    bool ok;
  };
  // The high bit of the length byte decides how the last half byte is read. 0x82, 0x12, 0x3F is
  // odd, so 1, 2, 3 are kept and 15 is dropped; with 0x02 the same bytes are even and 15 would
  // have to be a character, which nibble text lacks. In hex text 15 is the letter F.
  const Case cases[] = {
      {"nibble odd with filler", {255, 0x82, 0x12, 0x3F}, "123", true},
      {"nibble filler in an even string", {255, 0x02, 0x12, 0x3F}, "unpackNibble with value 15", false},
      {"nibble 15 first", {255, 0x82, 0xF2, 0x3F}, "unpackNibble with value 15", false},
      {"nibble 15 inside an odd string", {255, 0x82, 0x1F, 0x3F}, "unpackNibble with value 15", false},
      {"nibble filler that is a digit", {255, 0x82, 0x12, 0x30}, "packed string filler is 0 (expected 15)", false},
      {"nibble filler that is a dash", {255, 0x81, 0x1A}, "packed string filler is 10 (expected 15)", false},
      {"hex F is a character", {251, 0x01, 0xFF}, "FF", true},
      {"hex odd with filler", {251, 0x82, 0xF0, 0xAF}, "F0A", true},
      {"hex filler that is not 15", {251, 0x82, 0xF0, 0xA0}, "packed string filler is 0 (expected 15)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(append({248, 2, 25}, c.item));
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      ASSERT_NE(r->Content.AsString(), nullptr);
      EXPECT_EQ(*r->Content.AsString(), c.want);
    } else {
      ASSERT_FALSE(r.ok()) << "decoded as " << r->XMLString();
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // The same in an attribute value: the whole node is refused.
  auto attr = decode({248, 3, 25, 255, 0x01, 0x11, 255, 0x02, 0x1F, 0x23});
  ASSERT_FALSE(attr.ok());
  EXPECT_EQ(attr.error().Message(), "unpackNibble with value 15");
}

// Texts read from raw strings (a tag, an attribute, a part of a JID) are
// identifiers: a NUL inside one refuses the node, so none reaches a store.
// Content bytes may hold anything.
TEST(Codec, NulInATextRefusesTheNode) {
  struct Case {
    std::string name;
    B in;
  };
  // The stated length covers the zero in each case: in 252, 3, '1', 0, '2' it is the second of
  // three characters, so it belongs to the text.
  const Case cases[] = {
      {"tag", {248, 1, 252, 3, 'i', 0, 'q'}},
      {"attribute key", {248, 3, 25, 252, 2, 'a', 0, 252, 1, 'b'}},
      {"attribute value", {248, 3, 25, 4, 252, 3, '1', 0, '2'}},
      {"jid user", {248, 3, 25, 41, 250, 252, 4, '6', '2', 0, '1', 3}},
      {"jid server", {248, 3, 25, 41, 250, 252, 1, 'u', 252, 2, 's', 0}},
      {"ad jid user", {248, 3, 25, 41, 247, 0, 1, 252, 2, 0, '1'}},
      {"binary20 attribute value", {248, 3, 25, 4, 253, 0, 0, 2, 'x', 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.in);
    ASSERT_FALSE(r.ok()) << "decoded as " << r->XMLString();
    EXPECT_NE(r.error().Message().find("holds a NUL byte"), std::string::npos) << r.error().Message();
  }
  auto content = decode({248, 2, 25, 252, 3, 'a', 0, 'b'});
  ASSERT_TRUE(content.ok()) << content.error().Message();
  const auto* bytes = content->Content.AsBytes();
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes->ToVector(), (std::vector<uint8_t>{'a', 0, 'b'}));
}

TEST(Codec, LeftoverBytes) {
  Node out;
  // The form with an output argument can return an error and still fill the node. 248, 1, 25 is
  // complete, so the final 0 is the one leftover byte.
  Error err = Unmarshal(Bytes(B{248, 1, 25, 0}), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "1 leftover bytes after decoding");
  EXPECT_EQ(out.Tag, "iq");  // the node is still given
  EXPECT_EQ(decode(B{248, 1, 25, 1, 2, 3}).error().Message(), "3 leftover bytes after decoding");
}

// n nested nodes: <a><a>...<a/>...</a></a>
B nested(int n) {
  B out;
  // An outer level is five bytes: a list of size 2, the tag, and a content list of size 1 that
  // holds the next level. nested(1) is just 248, 1, 86.
  for (int i = 0; i < n - 1; ++i) out.insert(out.end(), {248, 2, 86, 248, 1});
  out.insert(out.end(), {248, 1, 86});
  return out;
}

TEST(Codec, NestingIsBounded) {
  // 64 levels is the deepest accepted tree. The 65-level input is just as well formed, so depth
  // alone causes its refusal.
  auto ok = decode(nested(64));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(decode(nested(65)).error().Is(ErrTooDeep));
  // A hostile frame: 100000 nested lists must fail cleanly, not overflow the stack.
  EXPECT_TRUE(decode(nested(100000)).error().Is(ErrTooDeep));
  // Addresses nest too (a JID pair whose user part is a JID pair, ...).
  B pairs = {248, 2, 25};
  // The input ends right after the run of 250s, so the depth check has to stop the decoder before
  // it reaches the end; otherwise the error would be EOF.
  pairs.insert(pairs.end(), 100000, 250);
  EXPECT_TRUE(decode(pairs).error().Is(ErrTooDeep));
}

B zlibCompress(const B& in) {
  uLongf len = compressBound(in.size());
  B out(len);
  EXPECT_EQ(compress(out.data(), &len, in.data(), in.size()), Z_OK);
  out.resize(len);
  return out;
}

TEST(Codec, Unpack) {
  B node = {248, 1, 25};
  // Only the bit 0x02 selects inflating. It is clear in these three values, so the body is passed
  // on as it is; in 2, 3 and 6 below it is set.
  for (uint8_t flags : {0x00, 0x01, 0x04}) {
    auto body = Unpack(Bytes(append({flags}, node)));
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->ToVector(), node);
  }
  for (uint8_t flags : {0x02, 0x03, 0x06}) {
    auto body = Unpack(Bytes(append({flags}, zlibCompress(node))));
    ASSERT_TRUE(body.ok()) << body.error().Message();
    EXPECT_EQ(body->ToVector(), node);
  }
  EXPECT_TRUE(Unpack(Bytes(B{})).error().Is(ErrEOF));
  // A zlib header is two bytes. 0x12, 0x34 is a full but wrong one, while a lone 0x78 ends too
  // early and counts as EOF.
  EXPECT_EQ(Unpack(Bytes(B{2, 0x12, 0x34})).error().Message(), "failed to create zlib reader: zlib: invalid header");
  EXPECT_TRUE(Unpack(Bytes(B{2, 0x78})).error().Is(ErrEOF));
  B stream = zlibCompress(B(1000, 'a'));
  // Six bytes are more than the four of the closing checksum, so compressed data is cut as well
  // and the stream never reaches its end.
  EXPECT_TRUE(Unpack(Bytes(append({2}, B(stream.begin(), stream.end() - 6)))).error().Is(ErrEOF));
  B corrupt = append({2}, stream);
  corrupt.back() ^= 0xFF;  // checksum
  auto r = Unpack(Bytes(corrupt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("zlib: ", 0), 0u) << r.error().Message();
}

// A zlib stream of n zero bytes, deflated in small steps.
B zeroStream(size_t n) {
  z_stream zs{};
  EXPECT_EQ(deflateInit(&zs, Z_BEST_SPEED), Z_OK);
  B chunk(1 << 16, 0), out(1 << 20);
  size_t produced = 0;
  while (true) {
    // Takes at most 65536 bytes a round: n = 150000 goes in as 65536, 65536 and 18928.
    size_t step = std::min(n, chunk.size());
    n -= step;
    zs.next_in = chunk.data();
    zs.avail_in = static_cast<uInt>(step);
    // The finishing flag has to go with the last chunk, as it makes deflate write out what it
    // holds back and the checksum.
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer means deflate may have more to write, so it is called again after the
    // buffer has grown. Room left over means this chunk is done.
    do {
      if (produced == out.size()) out.resize(out.size() * 2);
      zs.next_out = out.data() + produced;
      zs.avail_out = static_cast<uInt>(out.size() - produced);
      deflate(&zs, flush);
      produced = out.size() - zs.avail_out;
    } while (zs.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&zs);
  out.resize(produced);
  return out;
}

TEST(Codec, UnpackRefusesDecompressionBombs) {
  B stream = zeroStream(MaxUnpackedSize + 1);
  ASSERT_LT(stream.size(), 1u << 20);  // fits easily in one frame
  auto r = Unpack(Bytes(append({2}, stream)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "decompressed frame is larger than 67108864 bytes");
  // At the limit and one byte beyond it.
  for (size_t limit : {size_t{1}, size_t{1000}, size_t{5000}}) {
    B at = append({2}, zeroStream(limit));
    auto ok = Unpack(Bytes(at), limit);
    ASSERT_TRUE(ok.ok()) << ok.error().Message();
    EXPECT_EQ(ok->size(), limit);
    // For limit 1 this passes 0, which has to mean that no byte is allowed and not that there is
    // no limit.
    EXPECT_FALSE(Unpack(Bytes(at), limit - 1).ok());
  }
}

TEST(Codec, EncoderRefusesWhatTheWireCannotCarry) {
  // The oversized list sits one level down, so the error has to travel up through the enclosing
  // list and node. 70000 is above the 65535 that a list size can hold.
  auto r = Marshal(Node{"iq", {}, std::vector<Node>{Node{"a", {}, std::vector<Node>(70000, Node{"b"})}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "list is too large: 70000");
}

}  // namespace
}  // namespace tessera::binary
