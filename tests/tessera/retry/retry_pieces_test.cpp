// The pure parts behind retries: the message key that names a message to the
// own phone, the bounded counter maps, and the ring of recent messages.
#include <gtest/gtest.h>

#include "tessera/client.hpp"
#include "tessera/retry.hpp"
#include "tessera/store/memory_store.hpp"
#include "tessera/test_jid.hpp"

namespace tessera {
namespace {

using types::JID;

using testing::jid;

TEST(BuildMessageKey, FromMeAndParticipantByChatAndSender) {
  auto container = store::MemoryContainer::New();
  auto device = container->NewDevice();
  device->ID = jid("628000:4@s.whatsapp.net");
  device->LID = jid("900000:4@lid");
  auto cli = NewClient(device);

  struct Case {
    const char* name;
    std::string chat, sender;
    bool fromMe;
    std::string participant;
  };
  const Case cases[] = {
      {"contact in a one-to-one chat", "628111@s.whatsapp.net", "628111:3@s.whatsapp.net", false, ""},
      {"contact in a lid chat", "777@lid", "777:1@lid", false, ""},
      {"contact in a group names the participant", "123-456@g.us", "628111:3@s.whatsapp.net", false,
       "628111@s.whatsapp.net"},
      {"own phone-number user", "123-456@g.us", "628000:2@s.whatsapp.net", true, ""},
      {"own lid user", "777@lid", "900000:2@lid", true, ""},
      {"no sender", "628111@s.whatsapp.net", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JID sender = c.sender.empty() ? JID{} : jid(c.sender);
    auto key = cli->BuildMessageKey(jid(c.chat), sender, "3EB0AA");
    EXPECT_EQ(key.remotejid(), c.chat);
    EXPECT_EQ(key.id(), "3EB0AA");
    EXPECT_EQ(key.fromme(), c.fromMe);
    EXPECT_EQ(key.has_participant(), !c.participant.empty());
    EXPECT_EQ(key.participant(), c.participant);
  }
}

TEST(BoundedMap, ForgetsTheOldestKeyOnlyWhenANewOneComesBeyondCapacity) {
  BoundedMap<std::string, int> m(3);
  m["a"] = 1;
  m["b"] = 2;
  m["c"] = 3;
  ++m["a"];  // updating a known key evicts nothing
  ASSERT_EQ(m.size(), 3u);
  ASSERT_NE(m.find("a"), nullptr);
  EXPECT_EQ(*m.find("a"), 2);

  m["d"] = 4;
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.find("a"), nullptr) << "a was inserted first";
  EXPECT_NE(m.find("b"), nullptr);
  EXPECT_NE(m.find("d"), nullptr);
  // A forgotten key comes back counting from zero.
  EXPECT_EQ(m["a"], 0);
  EXPECT_EQ(m.find("b"), nullptr);
}

TEST(RecentMessagesRing, AMessageSentAgainSurvivesTheEvictionOfItsOlderSlot) {
  RecentMessages ring;
  const JID to = jid("628111@s.whatsapp.net");
  auto msg = [](const std::string& text) {
    auto m = std::make_shared<proto::Message>();
    m->set_conversation(text);
    return m;
  };
  ring.Add(to, "SAME", msg("first try"));  // slot 0
  for (int i = 0; i < 10; ++i) ring.Add(to, "a" + std::to_string(i), msg("x"));
  ring.Add(to, "SAME", msg("second try"));  // slot 11, sent again with the same id
  for (int i = 0; i < 244; ++i) ring.Add(to, "b" + std::to_string(i), msg("x"));
  ring.Add(to, "next", msg("y"));  // reuses slot 0
  ASSERT_NE(ring.Get(to, "SAME"), nullptr) << "the newer copy is not forgotten with the older slot";
  EXPECT_EQ(ring.Get(to, "SAME")->conversation(), "second try");
  EXPECT_NE(ring.Get(to, "a0"), nullptr);
  // Eleven more sends reuse slots 1 to 11: now the message is gone.
  for (int i = 0; i < 11; ++i) ring.Add(to, "c" + std::to_string(i), msg("z"));
  EXPECT_EQ(ring.Get(to, "SAME"), nullptr);
  EXPECT_EQ(ring.Get(to, "a0"), nullptr);
  EXPECT_NE(ring.Get(to, "b0"), nullptr);
}

}  // namespace
}  // namespace tessera
