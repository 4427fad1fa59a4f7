/*
 * Pins how a JID is parsed, printed, compared and converted, with text such as 123.1:7@s holding
 * user, agent, device and server. The brace initialisers list User, RawAgent, Device, Integrator
 * and Server in that order, so reordering the struct would change what the expected values mean.
 * Several checks build their JIDs with ParseJID, so a parsing fault can also show up in later
 * tests.
 */
#include "tessera/types/jid.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

namespace tessera::types {
namespace {

// Text without an @ is taken as a bare server with an empty user, and anything after a second @ is
// dropped. Numbers that exceed their field wrap instead of failing: 70000 - 65536 = 4464, 300 -
// 256 = 44, and -1 becomes 65535.
TEST(ParseJID, ValidForms) {
  struct Case {
    std::string in;
    std::string user;
    int agent;
    int device;
    std::string server;
  };
  const Case cases[] = {
      {"123@s", "123", 0, 0, "s"},
      {"123:7@s", "123", 0, 7, "s"},
      {"123.1:7@s", "123", 1, 7, "s"},
      {"123.2@s", "123", 2, 0, "s"},
      {"s.whatsapp.net", "", 0, 0, "s.whatsapp.net"},
      {"", "", 0, 0, ""},
      {"1@2@3", "1", 0, 0, "2"},
      {"123:70000@s", "123", 0, 4464, "s"},  // truncated to 16 bits
      {"123.300:1@s", "123", 44, 1, "s"},    // truncated to 8 bits
      {"123:-1@s", "123", 0, 65535, "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto j = ParseJID(c.in);
    // Stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(j.ok()) << j.error().Message();
    EXPECT_EQ(j->User, c.user);
    EXPECT_EQ(j->RawAgent, c.agent);
    EXPECT_EQ(j->Device, c.device);
    EXPECT_EQ(j->Integrator, 0);
    EXPECT_EQ(j->Server, c.server);
  }
  EXPECT_EQ(*ParseJID(""), EmptyJID);
}

// Messages are compared in full, so rewording one breaks this test. An empty number after the
// colon is a syntax error, not zero, and a number too big for 64 bits is refused, unlike 70000,
// which wraps.
TEST(ParseJID, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.2.3@s", "unexpected number of dots in JID"},
      {"1:2:3@s", "unexpected number of colons in JID"},
      {"1.2:3:4@s", "unexpected number of colons in JID"},
      {"123:x@s", "failed to parse device from JID: parsing \"x\": invalid syntax"},
      {"123.a:1@s", "failed to parse device from JID: parsing \"a\": invalid syntax"},
      {"123.1:@s", "failed to parse device from JID: parsing \"\": invalid syntax"},
      {"123:99999999999999999999@s", "failed to parse device from JID: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& [in, text] : cases) {
    auto j = ParseJID(in);
    ASSERT_FALSE(j.ok()) << in;
    EXPECT_EQ(j.error().Message(), text) << in;
  }
}

TEST(JID, StringForms) {
  EXPECT_EQ((JID{"1", 0, 3, 0, "s"}).String(), "1:3@s");
  // A non-zero agent brings the device along even when that is 0, while a device alone is written
  // without an agent.
  EXPECT_EQ((JID{"1", 5, 0, 0, "s"}).String(), "1.5:0@s");
  EXPECT_EQ((JID{"1", 0, 0, 9, "s"}).String(), "1@s");  // integrator never shown
  EXPECT_EQ((JID{"", 0, 0, 0, "g.us"}).String(), "g.us");
  // ADString writes agent and device even when both are 0.
  EXPECT_EQ((JID{"1", 0, 0, 0, "s"}).ADString(), "1.0:0@s");
  EXPECT_EQ(ServerJID.String(), "s.whatsapp.net");
  EXPECT_EQ(StatusBroadcastJID.String(), "status@broadcast");
  EXPECT_EQ(EmptyJID.String(), "");
}

// The integrator is 0 in each case because String leaves it out, so a non-zero one could not
// survive the trip. Device 65535 is the largest that fits 16 bits.
TEST(JID, StringParseRoundTrip) {
  const JID jids[] = {
      {"123", 0, 0, 0, "s.whatsapp.net"}, {"123", 0, 12, 0, "s.whatsapp.net"}, {"123", 1, 0, 0, "lid"},
      {"123", 7, 65535, 0, "hosted"},     {"", 0, 0, 0, "g.us"},               {"status", 0, 0, 0, "broadcast"},
  };
  for (const auto& j : jids) {
    auto back = ParseJID(j.String());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, j) << j.String();
  }
}

TEST(JID, AgentsAndSignalAddress) {
  // Agents 0 and 1 select a server and are stored as 0, whereas agent 9 is kept in RawAgent under
  // the hosted server.
  EXPECT_EQ(NewADJID("1", 0, 2), (JID{"1", 0, 2, 0, std::string(DefaultUserServer)}));
  EXPECT_EQ(NewADJID("1", 1, 2), (JID{"1", 0, 2, 0, std::string(LIDServer)}));
  EXPECT_EQ(NewADJID("1", 9, 2), (JID{"1", 9, 2, 0, std::string(HostedServer)}));

  // The stored agent 5 is ignored for the first two servers: lid gives the suffix _1 and
  // s.whatsapp.net gives none. For hosted the stored agent becomes the suffix.
  EXPECT_EQ((JID{"123", 5, 0, 0, "lid"}).SignalAddressUser(), "123_1");
  EXPECT_EQ((JID{"123", 5, 0, 0, "s.whatsapp.net"}).SignalAddressUser(), "123");
  EXPECT_EQ((JID{"123", 5, 0, 0, "hosted"}).SignalAddressUser(), "123_5");
  auto addr = JID{"123", 0, 4, 0, "lid"}.SignalAddress();
  EXPECT_EQ(addr.Name, "123_1");
  EXPECT_EQ(addr.DeviceID, 4u);
  EXPECT_EQ(addr.String(), "123_1:4");

  JID j{"1", 3, 4, 5, "s"};
  // Agent and device are cleared, but the integrator and server stay.
  EXPECT_EQ(j.ToNonAD(), (JID{"1", 0, 0, 5, "s"}));
}

// Text that is not purely digits gives 0, so "12a" does not become 12. A number too large for 64
// bits is held at the maximum instead of wrapping.
TEST(JID, UserInt) {
  EXPECT_EQ((JID{"6281234", 0, 0, 0, "s"}).UserInt(), 6281234u);
  EXPECT_EQ((JID{"12a", 0, 0, 0, "s"}).UserInt(), 0u);
  EXPECT_EQ((JID{"", 0, 0, 0, "s"}).UserInt(), 0u);
  EXPECT_EQ((JID{"-1", 0, 0, 0, "s"}).UserInt(), 0u);
  EXPECT_EQ((JID{"99999999999999999999999", 0, 0, 0, "s"}).UserInt(), std::numeric_limits<uint64_t>::max());
}

TEST(JID, Bots) {
  EXPECT_TRUE(NewJID("13135550002", DefaultUserServer).IsBot());
  EXPECT_TRUE(NewJID("13165550064", DefaultUserServer).IsBot());
  // One extra digit at the end must spoil the match, as must the leading x below, so the pattern
  // has to cover the whole user. On the default server a device of 1 also rules out a bot.
  EXPECT_FALSE(NewJID("131655500641", DefaultUserServer).IsBot());
  EXPECT_FALSE(NewJID("13135550002", GroupServer).IsBot());
  EXPECT_FALSE(NewADJID("13135550002", 0, 1).IsBot());
  EXPECT_TRUE(NewJID("anything", BotServer).IsBot());
  EXPECT_FALSE(IsBotNumber("x13135550002"));

  const auto& map = BotJIDMap();
  auto it = map.find(NewJID("867051314767696", BotServer));
  ASSERT_NE(it, map.end());
  EXPECT_EQ(it->second, NewJID("13135550002", DefaultUserServer));
  EXPECT_EQ(map.count(NewJID("867051314767696", DefaultUserServer)), 0u);  // exact match on the whole JID
  for (const auto& [bot, phone] : map) EXPECT_TRUE(phone.IsBot()) << phone.String();
}

TEST(JID, TextAndDatabaseConversions) {
  JID j = NewJID("1", "s");
  // A returned error converts to true, so EXPECT_FALSE means success here and in the Scan checks.
  // The same j is reused to the end, and each expected value depends on the last call that
  // succeeded.
  EXPECT_FALSE(j.UnmarshalText("2:5@t"));
  EXPECT_EQ(j, (JID{"2", 0, 5, 0, "t"}));
  EXPECT_TRUE(j.UnmarshalText("1.2.3@s"));
  EXPECT_EQ(j, (JID{"2", 0, 5, 0, "t"}));  // unchanged on failure
  EXPECT_EQ(j.MarshalText(), "2:5@t");

  // An empty JID is stored as no value at all, not as empty text.
  EXPECT_EQ(EmptyJID.Value(), std::nullopt);
  EXPECT_EQ(j.Value(), "2:5@t");

  EXPECT_FALSE(j.Scan(JID::DBValue{}));
  EXPECT_EQ(j, (JID{"2", 0, 5, 0, "t"}));  // NULL leaves it as it was
  EXPECT_FALSE(j.Scan(JID::DBValue{std::string("9@g.us")}));
  EXPECT_EQ(j, NewJID("9", "g.us"));
  EXPECT_FALSE(j.Scan(JID::DBValue{JID::Blob{{'7', '@', 'l', 'i', 'd'}}}));
  EXPECT_EQ(j, NewJID("7", "lid"));
  EXPECT_EQ(j.Scan(JID::DBValue{int64_t{5}}).Message(), "unsupported type int64 for scanning JID");
  EXPECT_EQ(j.Scan(JID::DBValue{1.5}).Message(), "unsupported type float64 for scanning JID");
  EXPECT_TRUE(j.Scan(JID::DBValue{std::string("a:b:c@s")}));
  // Still the value from the blob, since the three scans after it failed.
  EXPECT_EQ(j, NewJID("7", "lid"));
}

TEST(JID, ValueSemanticsInContainers) {
  // The entries differ by server, device or integrator. The first and third both print as 1@s, so
  // equality based on the text would leave two entries instead of three.
  std::unordered_set<JID> set{NewJID("1", "s"), NewADJID("1", 0, 1), JID{"1", 0, 0, 1, "s"}};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.count(*ParseJID("1:1@s.whatsapp.net")), 1u);
  EXPECT_EQ(set.count(NewJID("1", "s")), 1u);
  EXPECT_EQ(set.count(NewJID("2", "s")), 0u);
}

}  // namespace
}  // namespace tessera::types
