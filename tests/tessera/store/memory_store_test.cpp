// Rules of the in-memory backend, which tests of the client rely on to
// behave like the SQL store.
#include <gtest/gtest.h>

#include <thread>

#include "tessera/store/memory_store.hpp"

namespace tessera::store {
namespace {

const Context bg = Context::Background();
using B = std::vector<uint8_t>;

std::vector<uint32_t> Ids(const std::vector<keys::PreKey>& ks) {
  std::vector<uint32_t> out;
  for (const auto& k : ks) out.push_back(k.KeyID);
  return out;
}

// Both ends are included: Range(41, 90) has 50 IDs.
std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// GetOrGenPreKeys first returns keys not yet uploaded and generates only the shortfall, numbering
// new keys after the highest stored ID. GenOnePreKey always makes a new key and marks it uploaded.
TEST(MemoryPreKeyTest, IdsAreAllocatedAfterTheHighestStored) {
  MemoryStore s;
  auto first = s.GetOrGenPreKeys(bg, 50);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(Ids(*first), Range(1, 50));
  EXPECT_EQ(*s.UploadedPreKeyCount(bg), 0);
  // Not uploaded keys are handed out again, unchanged.
  auto same = s.GetOrGenPreKeys(bg, 50);
  EXPECT_EQ(Ids(*same), Range(1, 50));
  // Equal IDs alone would not show that the key was kept, so the private part is compared too.
  EXPECT_EQ((*same)[7].Priv, (*first)[7].Priv);
  EXPECT_EQ(keys::NewKeyPairFromPrivateKey((*first)[7].Priv).Pub, (*first)[7].Pub);

  // Marks every key up to and including ID 40, not 40 keys from some starting point.
  ASSERT_FALSE(s.MarkPreKeysAsUploaded(bg, 40));
  EXPECT_EQ(*s.UploadedPreKeyCount(bg), 40);
  // Ten keys (41 to 50) are still waiting; forty new ones follow them.
  auto mixed = s.GetOrGenPreKeys(bg, 50);
  EXPECT_EQ(Ids(*mixed), Range(41, 90));

  ASSERT_FALSE(s.MarkPreKeysAsUploaded(bg, 90));
  EXPECT_EQ(Ids(*s.GetOrGenPreKeys(bg, 3)), Range(91, 93));
  // Keys 91 to 93 are stored though not uploaded, so the new key gets 94. The count becomes 90 + 1
  // = 91, and the next request for three still returns 91 to 93, skipping 94.
  auto one = s.GenOnePreKey(bg);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->KeyID, 94u);
  EXPECT_EQ(*s.UploadedPreKeyCount(bg), 91) << "a directly handed-out key counts as uploaded";
  EXPECT_EQ(Ids(*s.GetOrGenPreKeys(bg, 3)), Range(91, 93));
}

// Four threads take ten keys each. 40 distinct IDs with 40 as the highest means that no ID was
// given out twice and none was skipped past the end.
TEST(MemoryPreKeyTest, ConcurrentGenerationNeverSharesIds) {
  MemoryStore s;
  std::vector<std::vector<uint32_t>> got(4);
  std::vector<std::thread> ts;
  // Each thread appends only to its own got[t], and the outer vector is never resized, so no lock
  // is needed. t is captured by value because the loop changes it while threads run.
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) got[t].push_back(s.GenOnePreKey(bg)->KeyID);
    });
  for (auto& t : ts) t.join();
  std::set<uint32_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(*all.rbegin(), 40u);
}

TEST(MemoryStoreTest, DeleteAllMatchesOnlyThatUsersDevices) {
  MemoryStore s;
  keys::Key32 k = keys::NewKeyPair().Pub;
  // Two devices of user 628, a longer number that starts with the same digits, and an address with
  // an agent part. Only the first two may be deleted.
  for (const char* a : {"628:0", "628:5", "6281:0", "628_1:0"}) {
    ASSERT_FALSE(s.PutSession(bg, a, B{1}));
    ASSERT_FALSE(s.PutIdentity(bg, a, k));
  }
  ASSERT_FALSE(s.DeleteAllSessions(bg, "628"));
  ASSERT_FALSE(s.DeleteAllIdentities(bg, "628"));
  for (const char* gone : {"628:0", "628:5"}) {
    EXPECT_FALSE(*s.HasSession(bg, gone));
    // Unknown addresses trust any key, so a random key being accepted proves that the identity row
    // is gone. For the kept rows below the same random key must be refused.
    EXPECT_TRUE(*s.IsTrustedIdentity(bg, gone, keys::NewKeyPair().Pub));
  }
  for (const char* kept : {"6281:0", "628_1:0"}) {
    EXPECT_TRUE(*s.HasSession(bg, kept));
    EXPECT_FALSE(*s.IsTrustedIdentity(bg, kept, keys::NewKeyPair().Pub));
  }
  ASSERT_FALSE(s.DeleteSession(bg, "6281:0"));
  EXPECT_FALSE(*s.HasSession(bg, "6281:0"));
  EXPECT_FALSE(s.GetSession(bg, "6281:0")->has_value());
}

// Rows of 628 move to the LID address with the device kept and agent 1 added: "628:3" becomes
// "987_1:3". Sessions, identities and sender keys all move.
TEST(MemoryStoreTest, MigratePNToLIDMovesEveryKindOfRowOnce) {
  MemoryStore s;
  types::JID pn = types::NewJID("628", types::DefaultUserServer);
  types::JID lid = types::NewJID("987", types::LIDServer);
  keys::Key32 k = keys::NewKeyPair().Pub;
  ASSERT_FALSE(s.PutSession(bg, "628:3", B{3}));
  // Another user whose number starts with 628; its session must stay where it is.
  ASSERT_FALSE(s.PutSession(bg, "6281:3", B{9}));
  ASSERT_FALSE(s.PutSession(bg, "987_1:3", B{0}));  // replaced by the migrated one
  ASSERT_FALSE(s.PutIdentity(bg, "628:3", k));
  ASSERT_FALSE(s.PutSenderKey(bg, "1@g.us", "628:3", B{4}));

  ASSERT_FALSE(s.MigratePNToLID(bg, pn, lid));
  EXPECT_FALSE(*s.HasSession(bg, "628:3"));
  EXPECT_EQ(**s.GetSession(bg, "987_1:3"), B{3});
  EXPECT_EQ(**s.GetSession(bg, "6281:3"), B{9});
  // A random key is refused under the new address because the identity moved there, and accepted
  // under the old one because nothing is left.
  EXPECT_FALSE(*s.IsTrustedIdentity(bg, "987_1:3", keys::NewKeyPair().Pub));
  EXPECT_TRUE(*s.IsTrustedIdentity(bg, "628:3", keys::NewKeyPair().Pub));
  EXPECT_FALSE(s.GetSenderKey(bg, "1@g.us", "628:3")->has_value());
  EXPECT_EQ(**s.GetSenderKey(bg, "1@g.us", "987_1:3"), B{4});

  // The same user is migrated once per process.
  ASSERT_FALSE(s.PutSession(bg, "628:4", B{5}));
  // Succeeds without doing anything, so the session stored after the first migration keeps its
  // phone number address.
  ASSERT_FALSE(s.MigratePNToLID(bg, pn, lid));
  EXPECT_TRUE(*s.HasSession(bg, "628:4"));
}

// An error returned by the callback undoes both writes and reaches the caller unchanged; success
// keeps both. The session and the buffered event therefore never get out of step.
TEST(MemoryStoreTest, DecryptionTransactionCommitsOrRollsBack) {
  MemoryStore s;
  CiphertextHash h{};
  h[0] = 1;
  const Error fail = Error::New("decrypt failed");
  Error err = s.DoDecryptionTxn(bg, [&](const Context& c) -> Error {
    // The writes use the context handed to the callback, not bg, since they belong to the
    // transaction.
    TRY(s.PutSession(c, "628:0", B{1}));
    TRY(s.PutBufferedEvent(c, h, B{'x'}, TimePoint{}));
    return fail;
  });
  EXPECT_TRUE(err.Is(fail));
  EXPECT_FALSE(*s.HasSession(bg, "628:0"));
  EXPECT_FALSE(s.GetBufferedEvent(bg, h)->has_value());

  // Uses the same hash as the failed attempt. A row left behind by it would make this insert fail,
  // as a hash can be stored only once.
  ASSERT_FALSE(s.DoDecryptionTxn(bg, [&](const Context& c) -> Error {
    TRY(s.PutSession(c, "628:0", B{1}));
    return s.PutBufferedEvent(c, h, B{'x'}, TimePoint{std::chrono::seconds(1700000000)});
  }));
  EXPECT_TRUE(*s.HasSession(bg, "628:0"));
  auto ev = s.GetBufferedEvent(bg, h);
  ASSERT_TRUE(ev.ok() && ev->has_value());
  EXPECT_EQ((*ev)->Plaintext, B{'x'});
  EXPECT_EQ((*ev)->ServerTime, TimePoint{std::chrono::seconds(1700000000)});

  EXPECT_TRUE(s.PutBufferedEvent(bg, h, B{'y'}, TimePoint{})) << "the same hash twice";
  // Drops the plaintext but keeps the row, so the hash is still known as seen while the message
  // content is gone.
  ASSERT_FALSE(s.ClearBufferedEventPlaintext(bg, h));
  ev = s.GetBufferedEvent(bg, h);
  ASSERT_TRUE(ev->has_value()) << "the hash stays after clearing";
  EXPECT_TRUE((*ev)->Plaintext.empty());
  ASSERT_FALSE(s.DeleteOldBufferedHashes(bg));
  EXPECT_TRUE(s.GetBufferedEvent(bg, h)->has_value()) << "young rows stay";
}

TEST(MemoryStoreTest, SmallerCaches) {
  MemoryStore s;
  types::JID user = types::NewJID("628", types::DefaultUserServer);
  types::JID userDevice = user;
  userDevice.Device = 4;

  auto c1 = s.PutPushName(bg, user, "Budi");
  // Changed is true only when the stored name differs from the new one, and Previous is the name
  // it replaced, empty for a first write.
  EXPECT_TRUE(c1->Changed);
  EXPECT_EQ(c1->Previous, "");
  EXPECT_FALSE(s.PutPushName(bg, user, "Budi")->Changed);
  auto c2 = s.PutPushName(bg, user, "Budi S");
  EXPECT_TRUE(c2->Changed);
  EXPECT_EQ(c2->Previous, "Budi");
  // Takes the longer name first, while ContactInfo lists the shorter one first. The push name set
  // earlier must survive this write.
  ASSERT_FALSE(s.PutContactName(bg, user, "Budi Santoso", "Budi"));
  auto info = s.GetContact(bg, user);
  EXPECT_EQ(*info, (ContactInfo{true, "Budi", "Budi Santoso", "Budi S", ""}));
  EXPECT_FALSE(s.GetContact(bg, types::NewJID("629", types::DefaultUserServer))->Found);
  // Looking up the unknown 629 must not have created a contact.
  EXPECT_EQ(s.GetAllContacts(bg)->size(), 1u);

  // Message secrets: stored without device, the first one wins.
  ASSERT_FALSE(s.PutMessageSecret(bg, userDevice, userDevice, "MSG1", B{1}));
  ASSERT_FALSE(s.PutMessageSecret(bg, user, user, "MSG1", B{2}));
  // Found under the JID without a device although it was stored with device 4. The second write,
  // B{2}, is ignored without an error.
  EXPECT_EQ(**s.GetMessageSecret(bg, user, user, "MSG1"), B{1});
  EXPECT_FALSE(s.GetMessageSecret(bg, user, user, "MSG2")->has_value());

  // App state sync keys are replaced only by newer ones.
  ASSERT_FALSE(s.PutAppStateSyncKey(bg, B{9}, AppStateSyncKey{B{1}, B{}, 100}));
  // Timestamp 50 is older than the stored 100, so the call succeeds but the data stays B{1}.
  ASSERT_FALSE(s.PutAppStateSyncKey(bg, B{9}, AppStateSyncKey{B{2}, B{}, 50}));
  EXPECT_EQ((*s.GetAppStateSyncKey(bg, B{9}))->Data, B{1});
  ASSERT_FALSE(s.PutAppStateSyncKey(bg, B{8}, AppStateSyncKey{B{3}, B{}, 200}));
  // Key B{8} wins by its timestamp, 200 against 100.
  EXPECT_EQ(**s.GetLatestAppStateSyncKeyID(bg), B{8});

  // Mutation MACs: the highest version wins; deleting the version drops them.
  std::array<uint8_t, 128> hash{};
  hash[5] = 5;
  ASSERT_FALSE(s.PutAppStateVersion(bg, "regular", 3, hash));
  // Index B{1} gets a MAC in versions 2 and 3, so the lookup must return 0xb from version 3.
  ASSERT_FALSE(s.PutAppStateMutationMACs(bg, "regular", 2, {{B{1}, B{0xa}}}));
  ASSERT_FALSE(s.PutAppStateMutationMACs(bg, "regular", 3, {{B{1}, B{0xb}}, {B{2}, B{0xc}}}));
  EXPECT_EQ(**s.GetAppStateMutationMAC(bg, "regular", B{1}), B{0xb});
  // Removes the index in every version; otherwise the lookup would fall back to 0xa from version
  // 2.
  ASSERT_FALSE(s.DeleteAppStateMutationMACs(bg, "regular", {B{1}}));
  EXPECT_FALSE(s.GetAppStateMutationMAC(bg, "regular", B{1})->has_value());
  EXPECT_EQ(*s.GetAppStateVersion(bg, "regular"), (AppStateVersion{3, hash}));
  ASSERT_FALSE(s.DeleteAppStateVersion(bg, "regular"));
  // A missing version reads as the default value, not as an error.
  EXPECT_EQ(*s.GetAppStateVersion(bg, "regular"), AppStateVersion{});
  EXPECT_FALSE(s.GetAppStateMutationMAC(bg, "regular", B{2})->has_value());
}

// A cancelled context stops a write before it changes anything. The check afterwards uses bg,
// because a call with ctx would fail too.
TEST(MemoryStoreTest, CancelledContextAndInjectedFailures) {
  MemoryStore s;
  auto [ctx, cancel] = Context::WithCancel(bg);
  cancel();
  EXPECT_TRUE(s.PutSession(ctx, "628:0", B{1}).Is(ErrCanceled));
  EXPECT_FALSE(*s.HasSession(bg, "628:0"));
  const Error boom = Error::New("boom");
  // Holds for one call: the first HasSession returns boom, the same call right after it succeeds.
  s.FailNext(boom);
  EXPECT_TRUE(s.HasSession(bg, "628:0").error().Is(boom));
  EXPECT_TRUE(s.HasSession(bg, "628:0").ok()) << "only the next call fails";
}

TEST(MemoryLIDMapTest, MappingRules) {
  MemoryLIDMap m;
  types::JID pn = types::NewJID("628", types::DefaultUserServer);
  pn.Device = 3;
  types::JID lid = types::NewJID("987", types::LIDServer);
  // An unknown number gives an empty JID, not an error.
  EXPECT_TRUE(m.GetLIDForPN(bg, pn)->IsEmpty());

  // Stored without a device; the lookup with device 3 then returns the LID user with that device,
  // "987:3".
  ASSERT_FALSE(m.PutLIDMapping(bg, lid, types::NewJID("628", types::DefaultUserServer)));
  auto got = m.GetLIDForPN(bg, pn);
  EXPECT_EQ(got->String(), "987:3@lid") << "the device of the argument is kept";
  auto back = m.GetPNForLID(bg, lid);
  EXPECT_EQ(back->String(), "628@s.whatsapp.net");

  // A phone number maps to one LID only.
  types::JID lid2 = types::NewJID("555", types::LIDServer);
  // Mapping 628 to a second LID replaces the first and also removes the reverse entry, so 987 no
  // longer leads to any number.
  ASSERT_FALSE(m.PutLIDMapping(bg, lid2, types::NewJID("628", types::DefaultUserServer)));
  EXPECT_EQ(m.GetLIDForPN(bg, pn)->User, "555");
  EXPECT_TRUE(m.GetPNForLID(bg, lid)->IsEmpty());

  EXPECT_EQ(m.GetLIDForPN(bg, lid).error().Message(), "invalid GetLIDForPN call with non-PN JID 987@lid");
  // The arguments are swapped on purpose. A single mapping with the wrong servers is an error,
  // while the bulk call below skips such a pair and still succeeds.
  EXPECT_EQ(m.PutLIDMapping(bg, pn, lid).Message(),
            "invalid PutLIDMapping call 628:3@s.whatsapp.net/987@lid");

  // Bulk: invalid pairs are skipped, valid ones stored.
  ASSERT_FALSE(m.PutManyLIDMappings(bg, {{types::NewJID("1", types::LIDServer), types::NewJID("11", types::DefaultUserServer)},
                                         {types::NewJID("2", types::DefaultUserServer), types::NewJID("22", types::LIDServer)}}));
  EXPECT_EQ(m.GetLIDForPN(bg, types::NewJID("11", types::DefaultUserServer))->User, "1");
  EXPECT_TRUE(m.GetLIDForPN(bg, types::NewJID("2", types::DefaultUserServer))->IsEmpty());
}

}  // namespace
}  // namespace tessera::store
