/*
 * Checks how lists of a user's devices are hashed, parsed, asked for and kept up to date in a
 * cache. The hash ties the parts together: a cached list is changed by a notification, and the
 * hash sent with it decides whether the result is kept or the entry dropped. The cache tests build
 * their matching hashes with participantListHashV2 itself, so they rest on the hash test at the
 * top. Parsing is lenient and skips bad entries, while building a query fails on a server it does
 * not know.
 */
#include "tessera/devicelist.hpp"

#include <gtest/gtest.h>

#include "tessera/util/log/log.hpp"

namespace tessera {
namespace {

using binary::Node;
using types::JID;

JID dev(const std::string& user, uint16_t device, std::string_view server = types::DefaultUserServer) {
  JID j = types::NewJID(user, server);
  j.Device = device;
  return j;
}

TEST(ParticipantHash, KnownValuesOrderAndShape) {
  // The empty list has a fixed hash of its own, not an error or an empty string.
  EXPECT_EQ(participantListHashV2({}), "2:47DEQpj8");
  const std::vector<JID> a = {dev("628111", 0), dev("628111", 3), dev("628222", 12)};
  // The same three devices in another order: the hash must not depend on the order of the list.
  const std::vector<JID> b = {a[2], a[0], a[1]};
  EXPECT_EQ(participantListHashV2(a), participantListHashV2(b));
  EXPECT_NE(participantListHashV2(a), participantListHashV2({a[0], a[1]}));
  // The device number is part of the hash even when it is 0.
  EXPECT_NE(participantListHashV2({dev("1", 0)}), participantListHashV2({dev("1", 1)}));
  // The shape is the same for three devices and for one: the prefix "2:" and eight more
  // characters, 10 in all, with no '=' padding.
  for (const auto& list : {a, b, std::vector<JID>{a[0]}}) {
    const auto h = participantListHashV2(list);
    ASSERT_EQ(h.size(), 10u);
    EXPECT_EQ(h.substr(0, 2), "2:");
    EXPECT_EQ(h.find('='), std::string::npos);
  }
}

Node devicesNode(std::vector<Node> devices) {
  return Node{"devices", {}, binary::Value::Nodes{Node{"device-list", {}, std::move(devices)}}};
}

TEST(ParseDeviceList, ReadsIdsAndSkipsBadChildren) {
  const JID user = types::NewJID("628111", types::DefaultUserServer);
  // Of the five children two survive, ids 0 and 7 in their order. An id that is no number, a child
  // with another tag and a device without an id are each passed over without ending the parse.
  auto node = devicesNode({
      Node{"device", {{"id", "0"}}, {}},
      Node{"device", {{"id", "nope"}}, {}},
      Node{"key-index-list", {{"ts", "1"}}, {}},
      Node{"device", {{"id", "7"}}, {}},
      Node{"device", {}, {}},
  });
  auto got = parseDeviceList(user, node);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], dev("628111", 0));
  EXPECT_EQ(got[1], dev("628111", 7));

  // A missing device-list gives an empty result, since the parser has no error to return.
  EXPECT_TRUE(parseDeviceList(user, Node{"devices", {}, {}}).empty());
  EXPECT_TRUE(parseDeviceList(user, Node{"other", {}, binary::Value::Nodes{Node{"device-list", {}, {}}}}).empty());
}

TEST(UsyncUserList, ServersAndErrors) {
  auto list = usyncUserList({dev("628111", 4), types::NewJID("555", types::LegacyUserServer)}, {});
  ASSERT_TRUE(list.ok());
  const auto& users = list->GetChildren();
  ASSERT_EQ(users.size(), 2u);
  // Agent and device are dropped from the queried JID.
  EXPECT_EQ(*users[0].Attrs.at("jid").AsJID(), types::NewJID("628111", types::DefaultUserServer));
  // A user on the legacy server is asked for by a contact child holding the address as text, so
  // the user element has no jid attribute.
  EXPECT_TRUE(users[1].Attrs.empty());
  EXPECT_EQ(*users[1].GetChildByTag("contact").Content.AsString(), "555@c.us");

  // The first JID is fine, yet one address on an unsupported server fails the whole list.
  auto bad = usyncUserList({dev("628111", 0), types::NewJID("123-456", types::GroupServer)}, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unknown user server 'g.us'");
}

// A "devices" notification changing one device of "from".
Node change(const std::string& tag, const JID& device, const std::string& hash) {
  // The hash describes the list as it should be after the change, not the one device named here.
  return Node{tag, {{"device_hash", hash}}, binary::Value::Nodes{Node{"device", {{"jid", device}}, {}}}};
}

TEST(DeviceCacheNotifications, MatchingHashUpdatesMismatchDropsUnknownIgnored) {
  auto log = log::Noop();
  const JID user = types::NewJID("628111", types::DefaultUserServer);
  const JID other = types::NewJID("628999", types::DefaultUserServer);
  const std::vector<JID> initial = {dev("628111", 0), dev("628111", 2)};

  DeviceCache cache;
  cache.Put(user, deviceCache{initial, participantListHashV2(initial)});

  // add with the right hash: the list grows, the fetched dhash stays.
  const std::vector<JID> added = {dev("628111", 0), dev("628111", 2), dev("628111", 5)};
  Node add{"notification", {}, binary::Value::Nodes{change("add", dev("628111", 5), participantListHashV2(added))}};
  cache.ApplyDeviceNotification(add, user, std::nullopt, *log);
  ASSERT_NE(cache.Get(user), nullptr);
  EXPECT_EQ(cache.Get(user)->devices, added);
  // After an add, dhash no longer matches devices: it is still the hash of devices 0 and 2, while
  // the list holds 0, 2 and 5.
  EXPECT_EQ(cache.Get(user)->dhash, participantListHashV2(initial));

  // remove whose resulting hash differs from the server's: the entry goes.
  Node remove{"notification", {}, binary::Value::Nodes{change("remove", dev("628111", 2), "2:AAAAAAAA")}};
  // Removing device 2 would leave 0 and 5, whose hash is not the one sent.
  cache.ApplyDeviceNotification(remove, user, std::nullopt, *log);
  EXPECT_EQ(cache.Get(user), nullptr);

  // a user that is not cached: nothing happens.
  Node addOther{"notification", {}, binary::Value::Nodes{change("add", dev("628999", 1), "2:whatever")}};
  cache.ApplyDeviceNotification(addOther, other, std::nullopt, *log);
  EXPECT_EQ(cache.Get(other), nullptr);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(DeviceCacheNotifications, OwnDeviceList) {
  auto log = log::Noop();
  const JID own = types::NewJID("628000", types::DefaultUserServer);
  const std::vector<JID> initial = {dev("628000", 0), dev("628000", 9)};
  const std::vector<JID> next = {dev("628000", 0), dev("628000", 9), dev("628000", 10)};
  // Carries the whole list, unlike the single change of a device notification.
  auto devicesOf = [](const std::vector<JID>& list, const std::string& hash) {
    binary::Value::Nodes children;
    for (const auto& j : list) children.push_back(Node{"device", {{"jid", j}}, {}});
    return Node{"devices", {{"dhash", hash}}, std::move(children)};
  };

  DeviceCache cache;
  cache.ApplyOwnDevices(own, devicesOf(next, participantListHashV2(next)), *log);
  EXPECT_EQ(cache.Get(own), nullptr) << "not cached: ignored";

  cache.Put(own, deviceCache{initial, participantListHashV2(initial)});
  cache.ApplyOwnDevices(own, devicesOf(next, participantListHashV2(next)), *log);
  ASSERT_NE(cache.Get(own), nullptr);
  EXPECT_EQ(cache.Get(own)->devices, next);
  // Here the list is replaced as a whole and dhash moves with it, unlike after an add.
  EXPECT_EQ(cache.Get(own)->dhash, participantListHashV2(next));

  // On a mismatch the entry goes entirely; the list from before is not kept.
  cache.ApplyOwnDevices(own, devicesOf(initial, "2:wrongone"), *log);
  EXPECT_EQ(cache.Get(own), nullptr);
}

}  // namespace
}  // namespace tessera
