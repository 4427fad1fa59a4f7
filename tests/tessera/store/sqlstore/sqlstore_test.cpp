/*
 * Checks the SQL store on both database dialects by writing and reading through its interface and
 * going to the tables directly to plant, age or count rows. S() is the store of the fixture's main
 * device, and a second device paired into the same container shows where rows are kept apart.
 * Calls given a transaction's context take part in that transaction, while calls given bg stand
 * outside it. Returning an error from the transaction's function rolls it back. Later tests cover
 * pruning, app state, contacts, chat data and the LID map, where caches must agree with the
 * tables.
 */
#include <future>
#include <map>
#include <thread>
#include <set>

#include <fmt/ranges.h>

#include "tessera/store/sqlstore/sqlstore.hpp"
#include "tessera/store/sqlstore/store_fixture.hpp"

namespace sqlstore_test {
namespace {

Bytes B(std::initializer_list<uint8_t> b) { return Bytes(b); }
// The blob form of CiphertextHash{first}, whose remaining bytes are zero, for addressing event
// rows in direct SQL.
Bytes HashBytes(uint8_t first) {
  CiphertextHash h{first};
  return Bytes(h.begin(), h.end());
}

class SQLStoreTest : public StoreTest {};
INSTANTIATE_BOTH(SQLStoreTest);

// Trust on first use: an address with no stored key trusts any key, and one with a stored key
// trusts that key alone. The store never refuses to save a different key, so deciding about a
// change is up to the caller.
TEST_P(SQLStoreTest, IdentityTrustRule) {
  const keys::Key32 a{1}, b{2};
  auto trusted = [&](const keys::Key32& k) {
    auto r = S().IsTrustedIdentity(bg, "628:0", k);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() && *r;
  };
  EXPECT_TRUE(trusted(a));  // nothing stored
  ASSERT_TRUE(S().PutIdentity(bg, "628:0", a).ok());
  EXPECT_TRUE(trusted(a));
  EXPECT_FALSE(trusted(b));
  ASSERT_TRUE(S().PutIdentity(bg, "628:0", b).ok());  // saving always overwrites
  EXPECT_TRUE(trusted(b));
  // Gives the stored key a wrong length behind the store's back. That must surface as
  // ErrInvalidLength, not as a plain "not trusted" answer.
  ForceBlobLength("tessera_identity_keys", "identity", 33);
  EXPECT_TRUE(S().IsTrustedIdentity(bg, "628:0", b).error().Is(ErrInvalidLength));
  ASSERT_TRUE(S().DeleteIdentity(bg, "628:0").ok());
  // With the row gone the address is unknown again, so even the key that was replaced earlier is
  // trusted.
  EXPECT_TRUE(trusted(a));
}

TEST_P(SQLStoreTest, SessionsAndDeletingAllDevicesOfAUser) {
  auto got = S().GetSession(bg, "628:0");
  ASSERT_TRUE(got.ok());
  // A missing session is a successful result holding nothing, not an error. The double dereference
  // further down unwraps first the result, then the optional.
  EXPECT_FALSE(*got);
  EXPECT_FALSE(*S().HasSession(bg, "628:0"));
  // The addresses are picked to trip a careless match: 6281:0 begins with 628 but is another user,
  // and 98761 and 987x1 would match 987_1 if the underscore stood for any character.
  for (const char* addr : {"628:0", "628:5", "6281:0", "987_1:2", "98761:2", "987x1:0"}) {
    ASSERT_TRUE(S().PutSession(bg, addr, B({1})).ok());
    ASSERT_TRUE(S().PutIdentity(bg, addr, keys::Key32{1}).ok());
  }
  ASSERT_TRUE(S().PutSession(bg, "628:0", B({9, 9})).ok());
  EXPECT_EQ(**S().GetSession(bg, "628:0"), B({9, 9}));
  EXPECT_TRUE(*S().HasSession(bg, "628:5"));

  ASSERT_TRUE(S().DeleteAllSessions(bg, "628").ok());
  ASSERT_TRUE(S().DeleteAllIdentities(bg, "628").ok());
  // "_" in a LID user is a LIKE wildcard; it must only match itself.
  ASSERT_TRUE(S().DeleteAllSessions(bg, "987_1").ok());
  ASSERT_TRUE(S().DeleteAllIdentities(bg, "987_1").ok());
  for (const char* table : {"tessera_sessions", "tessera_identity_keys"}) {
    // Reads the whole table, so it shows both that the right rows went and that the look-alikes
    // stayed.
    std::set<std::string> left;
    auto rows = DB().Query(bg, fmt::format("SELECT their_id FROM {}", table));
    for (const auto& r : *rows) left.insert(r.Text(0));
    EXPECT_EQ(left, (std::set<std::string>{"6281:0", "98761:2", "987x1:0"})) << table;
  }
  ASSERT_TRUE(S().DeleteSession(bg, "6281:0").ok());
  EXPECT_FALSE(*S().HasSession(bg, "6281:0"));
}

// The third write repeats the group and sender of the first and replaces it, while the same
// sender's key in the other group is untouched. Another device of the sender, 628:1, has no key of
// its own.
TEST_P(SQLStoreTest, SenderKeysAreKeyedByGroupAndSender) {
  ASSERT_TRUE(S().PutSenderKey(bg, "1@g.us", "628:0", B({1})).ok());
  ASSERT_TRUE(S().PutSenderKey(bg, "2@g.us", "628:0", B({2})).ok());
  ASSERT_TRUE(S().PutSenderKey(bg, "1@g.us", "628:0", B({3})).ok());
  EXPECT_EQ(**S().GetSenderKey(bg, "1@g.us", "628:0"), B({3}));
  EXPECT_EQ(**S().GetSenderKey(bg, "2@g.us", "628:0"), B({2}));
  EXPECT_FALSE(*S().GetSenderKey(bg, "1@g.us", "628:1"));
}

std::vector<uint32_t> IDs(const std::vector<keys::PreKey>& keys) {
  std::vector<uint32_t> out;
  for (const auto& k : keys) out.push_back(k.KeyID);
  return out;
}
// Both ends are included: Range(41, 50) gives ten ids.
std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// Follows ids through generation, upload and removal. Asking for keys does not mark them as
// uploaded; a separate call marks everything up to a given id.
TEST_P(SQLStoreTest, PreKeyIDsAreAllocatedOnceAndUnuploadedKeysReused) {
  auto first = S().GetOrGenPreKeys(bg, 50);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(IDs(*first), Range(1, 50));
  EXPECT_EQ(*S().UploadedPreKeyCount(bg), 0);
  // The stored private key gives the same key pair back.
  auto k7 = S().GetPreKey(bg, 7);
  ASSERT_TRUE(k7.ok() && *k7);
  // Ids start at 1, so id 7 sits at index 6. The casts limit the comparison to the key pair and
  // leave out the id and signature.
  EXPECT_EQ(static_cast<const keys::KeyPair&>(**k7), static_cast<const keys::KeyPair&>((*first)[6]));
  EXPECT_FALSE((*k7)->Signature);

  ASSERT_TRUE(S().MarkPreKeysAsUploaded(bg, 50).ok());
  // With 1 to 50 marked as uploaded none is left to reuse, so fifty new keys are made.
  EXPECT_EQ(IDs(*S().GetOrGenPreKeys(bg, 50)), Range(51, 100));

  // Ids only grow: removing the newest key does not free its id.
  ASSERT_TRUE(S().MarkPreKeysAsUploaded(bg, 90).ok());
  // Marking up to 90 left 91 to 100 not uploaded, and these are now removed, which leaves ninety
  // uploaded keys and nothing else.
  for (uint32_t id = 91; id <= 100; ++id) ASSERT_TRUE(S().RemovePreKey(bg, id).ok());
  EXPECT_FALSE(*S().GetPreKey(bg, 100));
  EXPECT_EQ(*S().UploadedPreKeyCount(bg), 90);
  auto one = S().GenOnePreKey(bg);
  ASSERT_TRUE(one.ok());
  // The next id is one past the highest id still in the table, 90 + 1 = 91.
  EXPECT_EQ(one->KeyID, 91u);  // the highest stored id was 90
  // GenOnePreKey stores its key as already uploaded, so the count rises from 90 to 91 without a
  // marking call.
  EXPECT_EQ(*S().UploadedPreKeyCount(bg), 91);
}

TEST_P(SQLStoreTest, PreKeysNotUploadedComeFirst) {
  ASSERT_TRUE(S().GetOrGenPreKeys(bg, 50).ok());
  ASSERT_TRUE(S().MarkPreKeysAsUploaded(bg, 40).ok());
  // Of the first fifty keys, 41 to 50 are not uploaded yet. A request for fifty returns those ten
  // first and makes forty more, 51 to 90.
  auto keys = S().GetOrGenPreKeys(bg, 50);
  ASSERT_TRUE(keys.ok());
  std::vector<uint32_t> want = Range(41, 50);
  for (uint32_t id : Range(51, 90)) want.push_back(id);
  EXPECT_EQ(IDs(*keys), want);
}

TEST_P(SQLStoreTest, PreKeyIDsBeyondThreeBytesFail) {
  // 16777215 is the largest number that fits in three bytes. The row is marked as uploaded so that
  // it cannot be handed out again and a new id has to be made.
  ASSERT_TRUE(DB().Exec(bg, "INSERT INTO tessera_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, $3, true)",
                        {S().JID(), 16777215, Bytes(32, 1)}).ok());
  auto keys = S().GetOrGenPreKeys(bg, 1);
  ASSERT_FALSE(keys.ok());
  // rfind with position 0 tests for a prefix: 0 means the message begins with this text.
  EXPECT_EQ(keys.error().Message().rfind("failed to generate prekey: ", 0), 0u) << keys.error().Message();
  // The refused id must not have left a row behind.
  EXPECT_FALSE(*S().GetPreKey(bg, 16777216));
}

// Two threads make twenty keys each. Choosing the next id and inserting the row must act as one
// step, or both threads could read the same highest id.
TEST_P(SQLStoreTest, ConcurrentPreKeyGenerationNeverSharesAnID) {
  auto gen = [&] {
    std::vector<uint32_t> ids;
    for (int i = 0; i < 20; ++i) {
      auto k = S().GenOnePreKey(bg);
      EXPECT_TRUE(k.ok()) << k.error().Message();
      if (k.ok()) ids.push_back(k->KeyID);
    }
    return ids;
  };
  // The async policy forces real threads; the default policy could run the work one after the
  // other when get() is called.
  auto a = std::async(std::launch::async, gen);
  auto b = std::async(std::launch::async, gen);
  std::set<uint32_t> all;
  for (uint32_t id : a.get()) all.insert(id);
  for (uint32_t id : b.get()) all.insert(id);
  EXPECT_EQ(all.size(), 40u);
  // Forty distinct ids with 40 as the highest means that no number was skipped either.
  EXPECT_EQ(*all.rbegin(), 40u);
}

// Inside a transaction the sessions and identity keys read are kept for the
// rest of it: every later read must see what the transaction wrote since,
// of this device only, and nothing of it may outlive a rollback.
TEST_P(SQLStoreTest, SessionsAndIdentitiesReadInATransactionFollowItsWrites) {
  const keys::Key32 a{1}, b{2};
  ASSERT_TRUE(S().PutSession(bg, "628:0", B({1})).ok());
  ASSERT_TRUE(S().PutSession(bg, "628:3", B({3})).ok());
  ASSERT_TRUE(S().PutIdentity(bg, "628:0", a).ok());
  auto other = Pair("628222:1@s.whatsapp.net");
  // One SQLStore object stands behind the device's separate store interfaces, so the cast from
  // Sessions gives access to all of them.
  auto& o = *std::dynamic_pointer_cast<SQLStore>(other->Sessions);
  // Takes the store and the context as arguments so that the same read can be made inside or
  // outside a transaction and for either device.
  auto session = [&](SQLStore& st, const Context& c, const char* addr) {
    auto r = st.GetSession(c, addr);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() && *r ? **r : Bytes{0xFF};  // 0xFF: no session
  };
  auto trusted = [&](const Context& c, const keys::Key32& k) {
    auto r = S().IsTrustedIdentity(c, "628:0", k);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() && *r;
  };

  Error err = DB().DoTx(bg, [&](const Context& tx) -> Error {
    // These first reads load the values that the transaction keeps; the reads after the writes
    // below would return them unchanged if the writes did not update what is kept.
    EXPECT_EQ(session(S(), tx, "628:0"), B({1}));
    EXPECT_FALSE(trusted(tx, b));
    TRY(S().PutSession(tx, "628:0", B({2})));
    TRY(S().PutIdentity(tx, "628:0", b));
    EXPECT_EQ(session(S(), tx, "628:0"), B({2}));
    EXPECT_TRUE(trusted(tx, b));
    // The same address under the other device has no session. Kept values must therefore be told
    // apart by device as well as by address.
    EXPECT_EQ(session(o, tx, "628:0"), B({0xFF}));  // another device's rows
    TRY(S().DeleteSession(tx, "628:0"));
    TRY(S().DeleteIdentity(tx, "628:0"));
    EXPECT_FALSE(*S().HasSession(tx, "628:0"));
    EXPECT_TRUE(trusted(tx, b) && trusted(tx, a));  // none stored: trusted on first use
    // Read on purpose before the bulk deletion, so that a kept value exists which
    // DeleteAllSessions has to drop.
    EXPECT_EQ(session(S(), tx, "628:3"), B({3}));
    TRY(S().DeleteAllSessions(tx, "628"));
    EXPECT_EQ(session(S(), tx, "628:3"), B({0xFF}));
    // The error rolls everything back, so the next transaction must find the sessions and the
    // identity key as they were before this one.
    return Error::New("given up");
  });
  ASSERT_FALSE(err.ok());
  err = DB().DoTx(bg, [&](const Context& tx) -> Error {
    EXPECT_EQ(session(S(), tx, "628:0"), B({1}));
    EXPECT_EQ(session(S(), tx, "628:3"), B({3}));
    EXPECT_TRUE(trusted(tx, a));
    EXPECT_FALSE(trusted(tx, b));
    // A migration moves what was read or written under the phone number.
    TRY(S().PutSession(tx, "628:0", B({5})));
    // Migration must also move a session written earlier in the same transaction: 628:0 arrives as
    // 987_1:0 with the new value 5, and 628:3, not written here, as 987_1:3 with 3.
    TRY(S().MigratePNToLID(tx, MustJID("628@s.whatsapp.net"), MustJID("987@lid")));
    EXPECT_EQ(session(S(), tx, "628:3"), B({0xFF}));
    EXPECT_EQ(session(S(), tx, "987_1:3"), B({3}));
    EXPECT_EQ(session(S(), tx, "987_1:0"), B({5}));
    return {};
  });
  ASSERT_TRUE(err.ok()) << err.Message();
  // Read outside the transaction, so this shows that the migrated session was committed.
  EXPECT_EQ(session(S(), bg, "987_1:0"), B({5}));

  // Sessions written several times in a transaction land as last written,
  // deletions in their place among the writes.
  err = DB().DoTx(bg, [&](const Context& tx) -> Error {
    // The mix covers one case per address: a write replaced by a later write, a write then
    // deleted, a deletion followed by a write, and a deletion of a whole user with a write after
    // it. Applying all deletions before or after all writes would give a wrong table.
    TRY(S().PutSession(tx, "6285:1", B({1})));
    TRY(S().PutSession(tx, "6285:1", B({2})));
    TRY(S().PutSession(tx, "6286:1", B({1})));
    TRY(S().DeleteSession(tx, "6286:1"));
    TRY(S().DeleteSession(tx, "987_1:3"));
    TRY(S().PutSession(tx, "987_1:3", B({7})));
    TRY(S().PutSession(tx, "6289:1", B({1})));
    TRY(S().PutSession(tx, "6289:2", B({1})));
    TRY(S().DeleteAllSessions(tx, "6289"));
    TRY(S().PutSession(tx, "6289:2", B({2})));
    return {};
  });
  ASSERT_TRUE(err.ok()) << err.Message();
  std::map<std::string, Bytes> stored;
  // Queries the table itself, limited to this device, because a read through the store might be
  // answered from something other than the committed rows.
  auto rows = DB().Query(bg, "SELECT their_id, session FROM tessera_sessions WHERE our_jid=$1", {S().JID()});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  for (const auto& r : *rows) stored[r.Text(0)] = r.Blob(1);
  EXPECT_EQ(stored, (std::map<std::string, Bytes>{
                        {"987_1:0", B({5})}, {"987_1:3", B({7})}, {"6285:1", B({2})}, {"6289:2", B({2})}}));
}

// A group of messages reads their buffered plaintexts and records in one
// query each: what is read ahead must be what single look-ups would give,
// follow the transaction's own writes, and end with it.
TEST_P(SQLStoreTest, ReadAheadOfBufferedEventsAndRecordsMatchesSingleLookUps) {
  const TimePoint t0(std::chrono::seconds(1700000000));
  std::vector<CiphertextHash> hashes;
  // Two bytes keep the 450 hashes distinct: number 0 becomes 0,0 and number 250 becomes 0,1, so
  // they share the first byte but not the second.
  for (int i = 0; i < 450; ++i) hashes.push_back(CiphertextHash{uint8_t(i % 250), uint8_t(i / 250), 7});
  // Just every third hash gets a row, 150 in all, so the read-ahead also has to remember that the
  // other 300 are absent.
  for (int i = 0; i < 450; i += 3) ASSERT_TRUE(S().PutBufferedEvent(bg, hashes[i], B({uint8_t(i % 250)}), t0).ok());
  ASSERT_TRUE(S().ClearBufferedEventPlaintext(bg, hashes[3]).ok());
  using R = InboundRecord;
  ASSERT_TRUE(S().PutInboundRecords(bg, {R{"6281", "A", R::Stored, "2026/12/18 01:02:03", t0},
                                         R{"6282", "B", R::Failed, "2026/12/18 01:02:04", t0}})
                  .ok());
  auto other = Pair("628222:1@s.whatsapp.net");
  auto& o = *std::dynamic_pointer_cast<SQLStore>(other->Sessions);
  ASSERT_TRUE(o.PutInboundRecords(bg, {R{"6283", "C", R::Stored, "x", t0}}).ok());

  // Outside a transaction there is nothing to read ahead into.
  EXPECT_TRUE(S().PrefetchBufferedEvents(bg, hashes).ok());
  // Turns an event into text for comparison. A cleared event reads "@time" and a missing one
  // "none", so the two cannot be confused.
  auto single = [&](const Context& c, const CiphertextHash& h) {
    auto r = S().GetBufferedEvent(c, h);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() && *r ? fmt::format("{}@{}", fmt::join((*r)->Plaintext, ","), (*r)->ServerTime.time_since_epoch().count())
                        : std::string("none");
  };
  auto record = [&](SQLStore& st, const Context& c, const char* sender, const char* id) {
    auto r = st.GetInboundRecord(c, sender, id);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() && *r ? fmt::format("{}/{}", int((*r)->Status), (*r)->Received) : std::string("none");
  };
  std::vector<std::string> expected;
  // Single look-ups made outside any transaction supply the answers that the read-ahead is
  // measured against.
  for (const auto& h : hashes) expected.push_back(single(bg, h));

  Error err = DB().DoTx(bg, [&](const Context& tx) -> Error {
    TRY(S().PrefetchBufferedEvents(tx, hashes));
    // Asks for all four pairings of two senders and two ids although just two of them exist. A
    // query that matched senders and ids independently would have to sort out the false pairings.
    TRY(S().PrefetchInboundRecords(tx, {{"6281", "A"}, {"6281", "B"}, {"6282", "A"}, {"6282", "B"}, {"6283", "C"}}));
    for (size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(single(tx, hashes[i]), expected[i]) << i;
    EXPECT_EQ(record(S(), tx, "6281", "A"), "1/2026/12/18 01:02:03");
    EXPECT_EQ(record(S(), tx, "6281", "B"), "none");
    EXPECT_EQ(record(S(), tx, "6282", "A"), "none");
    EXPECT_EQ(record(S(), tx, "6282", "B"), "2/2026/12/18 01:02:04");
    EXPECT_EQ(record(S(), tx, "6283", "C"), "none");  // another device's record
    // The read-ahead for the first device must not make the second device's record look absent to
    // its own store.
    EXPECT_EQ(record(o, tx, "6283", "C"), "1/x");
    // What the transaction writes after the read-ahead is what it reads.
    TRY(S().PutBufferedEvent(tx, hashes[1], B({9}), t0));
    // Hash 6 was read ahead with a row and hash 1, written just above, without one, so both a
    // remembered hit and a remembered miss have to follow the writes.
    TRY(S().ClearBufferedEventPlaintext(tx, hashes[6]));
    TRY(S().PutInboundRecords(tx, {R{"6281", "B", R::Pending, "now", t0}}));
    EXPECT_EQ(single(tx, hashes[1]), fmt::format("9@{}", t0.time_since_epoch().count()));
    EXPECT_EQ(single(tx, hashes[6]), fmt::format("@{}", t0.time_since_epoch().count()));
    EXPECT_EQ(record(S(), tx, "6281", "B"), "0/now");
    return Error::New("given up");
  });
  ASSERT_FALSE(err.ok());
  // A new transaction reads ahead again. Anything left over from the one rolled back would show
  // here as a value other than the original.
  err = DB().DoTx(bg, [&](const Context& tx) -> Error {
    TRY(S().PrefetchBufferedEvents(tx, {hashes[1], hashes[6]}));
    TRY(S().PrefetchInboundRecords(tx, {{"6281", "B"}}));
    EXPECT_EQ(single(tx, hashes[1]), "none");
    EXPECT_EQ(single(tx, hashes[6]), expected[6]);
    EXPECT_EQ(record(S(), tx, "6281", "B"), "none");
    return {};
  });
  ASSERT_TRUE(err.ok()) << err.Message();
}

TEST_P(SQLStoreTest, MigratePNToLIDMovesEveryTableOnce) {
  const auto pn = MustJID("628@s.whatsapp.net");
  const auto lid = MustJID("987@lid");
  // The second address belongs to another user whose number merely begins with 628; its rows must
  // stay where they are.
  for (const char* addr : {"628:3", "6281:0"}) {
    ASSERT_TRUE(S().PutSession(bg, addr, B({3})).ok());
    ASSERT_TRUE(S().PutIdentity(bg, addr, keys::Key32{3}).ok());
    ASSERT_TRUE(S().PutSenderKey(bg, "1@g.us", addr, B({3})).ok());
  }
  // An older LID row for the same device is replaced by the migrated one.
  ASSERT_TRUE(S().PutSession(bg, "987_1:3", B({1})).ok());

  ASSERT_TRUE(S().MigratePNToLID(bg, pn, lid).ok());
  // The migrated value 3 wins over the 1 that already stood under the LID address, and the clash
  // of keys must not make the migration fail.
  EXPECT_EQ(**S().GetSession(bg, "987_1:3"), B({3}));
  EXPECT_FALSE(*S().HasSession(bg, "628:3"));
  EXPECT_TRUE(*S().HasSession(bg, "6281:0"));
  // Looks for one row under the new address and one under the bystander's; together with the next
  // count, nothing may remain under the old address.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_identity_keys WHERE their_id IN ('987_1:3', '6281:0')"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_identity_keys WHERE their_id='628:3'"), 0);
  // Sender keys move by their sender part; the group they belong to stays the same.
  EXPECT_EQ(**S().GetSenderKey(bg, "1@g.us", "987_1:3"), B({3}));
  EXPECT_FALSE(*S().GetSenderKey(bg, "1@g.us", "628:3"));

  // Once per process: a second call leaves new phone-number rows alone.
  ASSERT_TRUE(S().PutSession(bg, "628:4", B({4})).ok());
  ASSERT_TRUE(S().MigratePNToLID(bg, pn, lid).ok());
  EXPECT_TRUE(*S().HasSession(bg, "628:4"));
  EXPECT_FALSE(*S().HasSession(bg, "987_1:4"));
}

// A session change and the buffered plaintext must be stored together or not at all. A session
// that had moved on without its plaintext would leave a message that can no longer be decrypted.
TEST_P(SQLStoreTest, DecryptionTransactionCommitsOrRollsBackTogether) {
  const CiphertextHash h1{1}, h2{2};
  const Error fail = Error::New("decryption failed");
  Error err = S().DoDecryptionTxn(bg, [&](const Context& tx) -> Error {
    TRY(S().PutSession(tx, "628:0", B({1})));
    TRY(S().PutBufferedEvent(tx, h1, B({'h', 'i'}), TimePoint(std::chrono::seconds(1700000000))));
    return fail;
  });
  // The error returned inside comes out again as the same error, so callers can tell their own
  // failure from a database one.
  EXPECT_TRUE(err.Is(fail));
  EXPECT_FALSE(*S().HasSession(bg, "628:0"));
  EXPECT_FALSE(*S().GetBufferedEvent(bg, h1));

  err = S().DoDecryptionTxn(bg, [&](const Context& tx) -> Error {
    TRY(S().PutSession(tx, "628:0", B({1})));
    return S().PutBufferedEvent(tx, h1, B({'h', 'i'}), TimePoint(std::chrono::seconds(1700000000)));
  });
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(*S().HasSession(bg, "628:0"));
  auto ev = S().GetBufferedEvent(bg, h1);
  ASSERT_TRUE(ev.ok() && *ev);
  EXPECT_EQ((*ev)->Plaintext, B({'h', 'i'}));
  EXPECT_EQ((*ev)->ServerTime, TimePoint(std::chrono::seconds(1700000000)));
  // The store sets the insert time from the clock itself, unlike the server time, which is handed
  // in. The test can therefore just check that it is recent.
  EXPECT_LE(std::chrono::system_clock::now() - (*ev)->InsertTime, std::chrono::minutes(1));

  // A hash is inserted once and never overwritten; a second insert is an error.
  EXPECT_FALSE(S().PutBufferedEvent(bg, h1, B({1}), {}).ok());  // same hash twice
  // Clearing drops the plaintext and keeps the row, so a message delivered again is still known by
  // its hash.
  ASSERT_TRUE(S().ClearBufferedEventPlaintext(bg, h1).ok());
  ev = S().GetBufferedEvent(bg, h1);
  ASSERT_TRUE(ev.ok() && *ev);  // still recognised
  EXPECT_TRUE((*ev)->Plaintext.empty());
  EXPECT_FALSE(*S().GetBufferedEvent(bg, h2));
}

// The age limit lies between 13 and 15 days, and the purge covers the whole table, not just the
// rows of the device that asks for it.
TEST_P(SQLStoreTest, OldBufferedHashesArePurged) {
  auto other = Pair("628222:1@s.whatsapp.net");
  auto& o = *std::dynamic_pointer_cast<SQLStore>(other->EventBuffer);
  ASSERT_TRUE(S().PutBufferedEvent(bg, CiphertextHash{1}, B({1}), {}).ok());
  ASSERT_TRUE(o.PutBufferedEvent(bg, CiphertextHash{2}, B({1}), {}).ok());
  ASSERT_TRUE(S().PutBufferedEvent(bg, CiphertextHash{3}, B({1}), {}).ok());
  const int64_t day = 24 * 3600 * 1000;
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  // The store stamps insert times itself, so the rows are aged by SQL. Leaving the device out of
  // the condition lets one statement reach rows of both devices.
  ASSERT_TRUE(DB().Exec(bg, "UPDATE tessera_event_buffer SET insert_timestamp=$1 WHERE ciphertext_hash IN ($2, $3)",
                        {now - 15 * day, HashBytes(1), HashBytes(2)}).ok());
  ASSERT_TRUE(DB().Exec(bg, "UPDATE tessera_event_buffer SET insert_timestamp=$1 WHERE ciphertext_hash=$2",
                        {now - 13 * day, HashBytes(3)}).ok());
  ASSERT_TRUE(S().DeleteOldBufferedHashes(bg).ok());
  EXPECT_FALSE(*S().GetBufferedEvent(bg, CiphertextHash{1}));
  EXPECT_FALSE(*o.GetBufferedEvent(bg, CiphertextHash{2}));  // every device's old rows go
  EXPECT_TRUE(*S().GetBufferedEvent(bg, CiphertextHash{3}));
}

// Outbox records are keyed by row id within a device, so both devices can hold a row 1 with
// different messages.
TEST_P(SQLStoreTest, OutboxRecordsPerDevice) {
  auto other = Pair("628222:1@s.whatsapp.net");
  ASSERT_TRUE(other->OutboxRecords);
  ASSERT_TRUE(S().PutOutboxRecords(bg, {{1, "3EB0AA"}, {2, "3EB0BB"}, {3, "3EB0CC"}}).ok());
  ASSERT_TRUE(other->OutboxRecords->PutOutboxRecords(bg, {{1, "3EB0OTHER"}}).ok());
  ASSERT_TRUE(S().MarkOutboxAcked(bg, {2, 9}).ok());  // 9 has no record: nothing happens
  ASSERT_TRUE(S().DeleteOutboxRecords(bg, {3}).ok());
  auto recs = S().GetOutboxRecords(bg);
  ASSERT_TRUE(recs.ok()) << recs.error().Message();
  // Checked before the look-ups: at() throws when an id is missing.
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ(recs->at(1).MessageID, "3EB0AA");
  EXPECT_FALSE(recs->at(1).Acked);
  EXPECT_EQ(recs->at(2).MessageID, "3EB0BB");
  EXPECT_TRUE(recs->at(2).Acked);
  auto theirs = other->OutboxRecords->GetOutboxRecords(bg);
  ASSERT_TRUE(theirs.ok());
  ASSERT_EQ(theirs->size(), 1u);
  EXPECT_EQ(theirs->at(1).MessageID, "3EB0OTHER");
  // A row recorded again (its record was dropped meanwhile) starts unacked.
  ASSERT_TRUE(S().PutOutboxRecords(bg, {{2, "3EB0DD"}}).ok());
  recs = S().GetOutboxRecords(bg);
  ASSERT_TRUE(recs.ok());
  EXPECT_EQ(recs->at(2).MessageID, "3EB0DD");
  EXPECT_FALSE(recs->at(2).Acked);
}

TEST_P(SQLStoreTest, RunTimesGiveTheSpansOfTheRunsBefore) {
  using std::chrono::seconds;
  const TimePoint t0(seconds(1700000000));
  // Starting a run returns the runs before it, not itself, so the first call gives an empty list.
  auto first = S().BeginRun(bg, t0);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(first->empty());
  ASSERT_TRUE(S().MarkRunAlive(bg, t0 + seconds(5)).ok());
  // Marking again moves the alive time of the current run forward; no history of marks is kept.
  ASSERT_TRUE(S().MarkRunAlive(bg, t0 + seconds(9)).ok());
  auto other = Pair("628222:1@s.whatsapp.net");
  ASSERT_TRUE(other->RunRecords);
  auto theirs = other->RunRecords->BeginRun(bg, t0 + seconds(100));  // another device: its own runs
  ASSERT_TRUE(theirs.ok());
  EXPECT_TRUE(theirs->empty());
  auto second = S().BeginRun(bg, t0 + seconds(60));
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].Started, t0);
  EXPECT_EQ((*second)[0].Alive, t0 + seconds(9));
  auto third = S().BeginRun(bg, t0 + seconds(120));  // the second run died before its first mark
  ASSERT_TRUE(third.ok());
  ASSERT_EQ(third->size(), 2u);
  // Runs come newest first. A run that was never marked ends where it started, here at 60 seconds,
  // so its span has no length.
  EXPECT_EQ((*third)[0].Started, t0 + seconds(60));
  EXPECT_EQ((*third)[0].Alive, t0 + seconds(60));
  EXPECT_EQ((*third)[1].Alive, t0 + seconds(9));
  ASSERT_TRUE(S().MarkRunAlive(bg, t0 + seconds(125)).ok());  // only the current run moves
  // Only the newest runs are kept.
  for (size_t i = 0; i < kRunsKept + 3; ++i) ASSERT_TRUE(S().BeginRun(bg, t0 + seconds(200 + int(i))).ok());
  auto last = S().BeginRun(bg, t0 + seconds(1000));
  ASSERT_TRUE(last.ok());
  // The loop starts kRunsKept + 3 runs at 200 seconds and up. The newest of them began at 200 +
  // kRunsKept + 2, and keeping kRunsKept of them makes the one at 200 + 3 the oldest left.
  ASSERT_EQ(last->size(), kRunsKept);
  EXPECT_EQ(last->front().Started, t0 + seconds(200 + int(kRunsKept) + 2));
  EXPECT_EQ(last->back().Started, t0 + seconds(200 + 3));
}

// A record is identified by device, sender and message id together: putting it again replaces its
// state, and the same id from another sender is a different message.
TEST_P(SQLStoreTest, InboundRecordsAreReplacedAndPruned) {
  using std::chrono::seconds;
  const TimePoint t0(seconds(1700000000));
  using R = InboundRecord;
  ASSERT_TRUE(S().PutInboundRecords(bg, {{"62811", "A1", R::Pending, "2023-11-14 22:13:20", t0},
                                         {"62811", "A2", R::Pending, "w2", t0 + seconds(1)},
                                         {"62822", "A1", R::Failed, "w3", t0 + seconds(2)}})
                  .ok());
  // The same message moves on to its final state.
  ASSERT_TRUE(S().PutInboundRecords(bg, {{"62811", "A1", R::Stored, "2023-11-14 22:13:20", t0}}).ok());
  auto a1 = S().GetInboundRecord(bg, "62811", "A1");
  ASSERT_TRUE(a1.ok()) << a1.error().Message();
  ASSERT_TRUE(*a1);
  EXPECT_EQ((*a1)->Status, R::Stored);
  EXPECT_EQ((*a1)->Received, "2023-11-14 22:13:20");
  EXPECT_EQ((*a1)->MessageTime, t0);
  EXPECT_EQ((**S().GetInboundRecord(bg, "62822", "A1")).Status, R::Failed);  // keyed by sender too
  EXPECT_FALSE(*S().GetInboundRecord(bg, "62833", "A1"));
  auto other = Pair("628222:1@s.whatsapp.net");
  ASSERT_TRUE(other->MessageRecords);
  EXPECT_FALSE(*other->MessageRecords->GetInboundRecord(bg, "62811", "A1"));  // each device its own

  // Messages sent before the cut-off go; beyond the count kept, the oldest.
  ASSERT_TRUE(S().PruneInboundRecords(bg, t0 + seconds(1), 10).ok());
  EXPECT_FALSE(*S().GetInboundRecord(bg, "62811", "A1"));
  EXPECT_TRUE(*S().GetInboundRecord(bg, "62811", "A2"));
  // Now the cut-off removes nothing and the count decides: of the two records left, the newer one,
  // sent at t0 + 2 seconds, stays. A2 goes although it is Pending, since this call does not look
  // at the status.
  ASSERT_TRUE(S().PruneInboundRecords(bg, t0, 1).ok());
  EXPECT_FALSE(*S().GetInboundRecord(bg, "62811", "A2"));
  EXPECT_TRUE(*S().GetInboundRecord(bg, "62822", "A1"));
}

TEST_P(SQLStoreTest, SentTextsAreKeptForADay) {
  const auto chat = types::NewJID("62811", types::DefaultUserServer);
  // Writing an outbox record that carries a chat and a text also stores the text, so it can be
  // found by message id just like one put directly.
  ASSERT_TRUE(S().PutOutboxRecords(bg, {{1, "3EB0AA", chat, "Trx sukses"}}).ok());
  ASSERT_TRUE(S().PutSentTexts(bg, {{"3EB0BB", chat, "Pesan diproses"}}).ok());
  auto aa = S().GetSentText(bg, "3EB0AA");
  ASSERT_TRUE(aa.ok()) << aa.error().Message();
  ASSERT_TRUE(*aa);
  EXPECT_EQ((*aa)->Chat, chat);
  EXPECT_EQ((*aa)->Text, "Trx sukses");
  EXPECT_EQ((**S().GetSentText(bg, "3EB0BB")).Text, "Pesan diproses");
  EXPECT_FALSE(*S().GetSentText(bg, "3EB0CC"));
  // A text recorded more than a day ago goes with the next write.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const int64_t hour = 3600 * 1000;
  // Ages of 25 and 23 hours lie on either side of the one-day limit.
  ASSERT_TRUE(DB().Exec(bg, "UPDATE tessera_sent_texts SET insert_timestamp=$1 WHERE message_id=$2",
                        {now - 25 * hour, std::string("3EB0AA")})
                  .ok());
  ASSERT_TRUE(DB().Exec(bg, "UPDATE tessera_sent_texts SET insert_timestamp=$1 WHERE message_id=$2",
                        {now - 23 * hour, std::string("3EB0BB")})
                  .ok());
  // This write does the cleaning. Reads do not need to check ages, but an old text can stay until
  // something new is stored.
  ASSERT_TRUE(S().PutSentTexts(bg, {{"3EB0CC", chat, "x"}}).ok());
  EXPECT_FALSE(*S().GetSentText(bg, "3EB0AA"));
  EXPECT_TRUE(*S().GetSentText(bg, "3EB0BB"));
}

// An outbox record keeps the key of its row's content; only a record
// written before records held one comes with its sent text.
TEST_P(SQLStoreTest, OutboxRecordsKeepTheirRowKey) {
  const auto chat = types::NewJID("62811", types::DefaultUserServer);
  ASSERT_TRUE(S().PutOutboxRecords(bg, {{1, "3EB0AA", chat, "Trx 1", "t1|0811|d1"}}).ok());
  auto recs = S().GetOutboxRecords(bg);
  ASSERT_TRUE(recs.ok()) << recs.error().Message();
  EXPECT_EQ(recs->at(1).Key, "t1|0811|d1");
  // A record that has its key comes back without chat and text, although the sent text is stored.
  EXPECT_EQ(recs->at(1).Chat, "");
  // A new row under the same id replaces the record, key and all.
  ASSERT_TRUE(S().MarkOutboxAcked(bg, {1}).ok());
  ASSERT_TRUE(S().PutOutboxRecords(bg, {{1, "3EB0BB", chat, "Trx 2", "t2|0811|d2"}}).ok());
  recs = S().GetOutboxRecords(bg);
  ASSERT_TRUE(recs.ok());
  EXPECT_EQ(recs->at(1).MessageID, "3EB0BB");
  EXPECT_EQ(recs->at(1).Key, "t2|0811|d2");
  EXPECT_FALSE(recs->at(1).Acked);
  // As the previous version wrote it: no key; its sent text comes along.
  ASSERT_TRUE(DB().Exec(bg, "UPDATE tessera_outbox_records SET row_key=''").ok());
  recs = S().GetOutboxRecords(bg);
  ASSERT_TRUE(recs.ok());
  EXPECT_EQ(recs->at(1).Key, "");
  EXPECT_EQ(recs->at(1).Chat, chat.String());
  // The text is found through the record's current message id, 3EB0BB, so it is the second one,
  // not the text first written for this row.
  EXPECT_EQ(recs->at(1).Text, "Trx 2");
}

// Each kind of record is pruned by the time it was settled (a received
// message's record: by the time its acknowledgement was sent) and beyond its
// cap, oldest first; what is still in hand (a Pending message, one not yet
// acknowledged, a buffered plaintext not yet let go) is never pruned, and
// another device's records are not touched.
TEST_P(SQLStoreTest, PruningDropsOnlyWhatIsSettledAndOld) {
  using R = InboundRecord;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const int64_t minute = 60 * 1000;
  // Thirty minutes ago. The ages below are set well to either side of it.
  const TimePoint cutoff{std::chrono::milliseconds(now - 30 * minute)};
  auto other = Pair("628222:1@s.whatsapp.net");
  auto& o = *std::dynamic_pointer_cast<SQLStore>(other->Sessions);
  // Sets one timestamp directly, since the store stamps its rows with the current time. The
  // condition does not name the device, so the ids used on the two devices must differ, or both
  // rows would be changed.
  auto setTime = [&](const char* table, const char* column, const char* key, const Value& k, int64_t t) {
    ASSERT_TRUE(DB().Exec(bg, fmt::format("UPDATE {} SET {}=$1 WHERE {}=$2", table, column, key), {t, k}).ok());
  };

  // Inbound records: A and B acknowledged long ago, C acknowledged
  // recently, U handled long ago but never acknowledged (its reply was cut
  // off: it comes again at the next login), P still Pending from long ago;
  // the other device's X acknowledged long ago.
  ASSERT_TRUE(S().PutInboundRecords(bg, {{"62811", "A", R::Stored, "w", {}}, {"62811", "B", R::Failed, "w", {}},
                                         {"62811", "C", R::Stored, "w", {}}, {"62811", "P", R::Pending, "w", {}},
                                         {"62811", "U", R::Stored, "w", {}}})
                  .ok());
  ASSERT_TRUE(o.PutInboundRecords(bg, {{"62811", "X", R::Stored, "w", {}}}).ok());
  // P is marked as well although it is still Pending. That it survives shows that an
  // acknowledgement alone does not make a record prunable. U is left out on purpose.
  for (const char* id : {"A", "B", "C", "P"}) ASSERT_TRUE(S().MarkInboundAcked(bg, "62811", id).ok());
  ASSERT_TRUE(o.MarkInboundAcked(bg, "62811", "X").ok());
  setTime("tessera_inbound_records", "acked_timestamp", "message_id", "A", now - 50 * minute);
  setTime("tessera_inbound_records", "acked_timestamp", "message_id", "B", now - 40 * minute);
  setTime("tessera_inbound_records", "acked_timestamp", "message_id", "X", now - 50 * minute);
  setTime("tessera_inbound_records", "handled_timestamp", "message_id", "U", now - 50 * minute);
  setTime("tessera_inbound_records", "insert_timestamp", "message_id", "P", now - 90 * minute);
  // C was handled 50 minutes ago but acknowledged just now. It stays, so it is the acknowledgement
  // time that counts.
  setTime("tessera_inbound_records", "handled_timestamp", "message_id", "C", now - 50 * minute);
  ASSERT_TRUE(S().PruneHandledInboundRecords(bg, cutoff, 100).ok());
  auto has = [&](SQLStore& st, const char* id) { return static_cast<bool>(*st.GetInboundRecord(bg, "62811", id)); };
  EXPECT_FALSE(has(S(), "A"));
  EXPECT_FALSE(has(S(), "B"));
  EXPECT_TRUE(has(S(), "C"));
  EXPECT_TRUE(has(S(), "P"));
  EXPECT_TRUE(has(S(), "U"));
  // X is as old as A; it stays because pruning is limited to the device that asks.
  EXPECT_TRUE(has(o, "X"));
  // The cap counts acknowledged records only; Pending and unacknowledged
  // ones stay beyond it. A record put again is unacknowledged again.
  ASSERT_TRUE(S().PutInboundRecords(bg, {{"62811", "D", R::Stored, "w", {}}, {"62811", "Q", R::Pending, "w", {}}}).ok());
  ASSERT_TRUE(S().MarkInboundAcked(bg, "62811", "D").ok());
  setTime("tessera_inbound_records", "acked_timestamp", "message_id", "C", now - 2 * minute);
  // With a cap of one the choice is between C, acknowledged two minutes ago, and D, acknowledged
  // just now. Both are newer than the cut-off, so the cap alone removes C.
  ASSERT_TRUE(S().PruneHandledInboundRecords(bg, cutoff, 1).ok());
  EXPECT_FALSE(has(S(), "C"));
  EXPECT_TRUE(has(S(), "D"));
  EXPECT_TRUE(has(S(), "P"));
  EXPECT_TRUE(has(S(), "Q"));
  EXPECT_TRUE(has(S(), "U"));
  ASSERT_TRUE(S().PutInboundRecords(bg, {{"62811", "D", R::Stored, "w", {}}}).ok());
  // A cut-off one minute ahead and a cap of zero would remove any settled record. D survives
  // because putting it again took back its acknowledgement.
  ASSERT_TRUE(S().PruneHandledInboundRecords(bg, TimePoint{std::chrono::milliseconds(now + minute)}, 0).ok());
  EXPECT_TRUE(has(S(), "D"));
  EXPECT_TRUE(has(S(), "U"));

  // Buffered events: 1 cleared long ago, 2 cleared recently, 3 still held
  // (inserted long ago); the other device's 4 cleared long ago.
  for (uint8_t h : {1, 2, 3}) ASSERT_TRUE(S().PutBufferedEvent(bg, CiphertextHash{h}, B({h}), {}).ok());
  ASSERT_TRUE(o.PutBufferedEvent(bg, CiphertextHash{4}, B({4}), {}).ok());
  for (uint8_t h : {1, 2}) ASSERT_TRUE(S().ClearBufferedEventPlaintext(bg, CiphertextHash{h}).ok());
  ASSERT_TRUE(o.ClearBufferedEventPlaintext(bg, CiphertextHash{4}).ok());
  setTime("tessera_event_buffer", "cleared_timestamp", "ciphertext_hash", HashBytes(1), now - 50 * minute);
  setTime("tessera_event_buffer", "cleared_timestamp", "ciphertext_hash", HashBytes(4), now - 50 * minute);
  // Event 3 is the oldest by insert time but was never cleared, so its age must not matter.
  setTime("tessera_event_buffer", "insert_timestamp", "ciphertext_hash", HashBytes(3), now - 90 * minute);
  ASSERT_TRUE(S().PruneClearedBufferedEvents(bg, cutoff, 100).ok());
  EXPECT_FALSE(*S().GetBufferedEvent(bg, CiphertextHash{1}));
  EXPECT_TRUE(*S().GetBufferedEvent(bg, CiphertextHash{2}));
  EXPECT_TRUE(*S().GetBufferedEvent(bg, CiphertextHash{3}));
  EXPECT_TRUE(*o.GetBufferedEvent(bg, CiphertextHash{4}));
  // A cap of zero removes event 2, cleared too recently for the cut-off, yet must leave event 3
  // with its plaintext intact.
  ASSERT_TRUE(S().PruneClearedBufferedEvents(bg, cutoff, 0).ok());
  EXPECT_FALSE(*S().GetBufferedEvent(bg, CiphertextHash{2}));
  ASSERT_TRUE(*S().GetBufferedEvent(bg, CiphertextHash{3}));
  EXPECT_EQ((*S().GetBufferedEvent(bg, CiphertextHash{3}))->Plaintext, B({3}));

  // Sent texts: by age, then the newest keep.
  const auto chat = types::NewJID("62811", types::DefaultUserServer);
  ASSERT_TRUE(S().PutSentTexts(bg, {{"T1", chat, "1"}, {"T2", chat, "2"}, {"T3", chat, "3"}, {"T4", chat, "4"}}).ok());
  ASSERT_TRUE(o.PutSentTexts(bg, {{"T5", chat, "5"}}).ok());
  for (int i = 1; i <= 5; ++i) {
    // T1 becomes 59 minutes old, T2 58, T3 57, T4 56 and T5 55.
    setTime("tessera_sent_texts", "insert_timestamp", "message_id", fmt::format("T{}", i), now - (60 - i) * minute);
  }
  // T3 lies exactly on the cut-off, computed from the same now, and stays: a text has to be older
  // than the limit to go.
  ASSERT_TRUE(S().PruneSentTexts(bg, TimePoint{std::chrono::milliseconds(now - 57 * minute)}, 100).ok());
  EXPECT_FALSE(*S().GetSentText(bg, "T1"));
  EXPECT_FALSE(*S().GetSentText(bg, "T2"));
  EXPECT_TRUE(*S().GetSentText(bg, "T3"));
  // The epoch as cut-off removes nothing by age, so the cap of one decides and keeps T4. T5 is
  // newer but belongs to the other device; counting both devices together would have cost T4 its
  // place.
  ASSERT_TRUE(S().PruneSentTexts(bg, TimePoint{}, 1).ok());
  EXPECT_FALSE(*S().GetSentText(bg, "T3"));
  EXPECT_TRUE(*S().GetSentText(bg, "T4"));
  EXPECT_TRUE(*o.GetSentText(bg, "T5"));
}

TEST_P(SQLStoreTest, AppStateKeysVersionsAndMACs) {
  ASSERT_TRUE(S().PutAppStateSyncKey(bg, B({1}), {B({10}), B({11}), 100}).ok());
  // The last value is the key's timestamp. A key that arrives late with a lower one must not
  // replace the newer key under the same id.
  ASSERT_TRUE(S().PutAppStateSyncKey(bg, B({1}), {B({20}), B({21}), 50}).ok());  // older: ignored
  EXPECT_EQ(**S().GetAppStateSyncKey(bg, B({1})), (AppStateSyncKey{B({10}), B({11}), 100}));
  ASSERT_TRUE(S().PutAppStateSyncKey(bg, B({1}), {B({30}), B({31}), 200}).ok());  // newer: replaces
  EXPECT_EQ(**S().GetAppStateSyncKey(bg, B({1})), (AppStateSyncKey{B({30}), B({31}), 200}));
  ASSERT_TRUE(S().PutAppStateSyncKey(bg, B({2}), {B({1}), B({1}), 150}).ok());
  // Latest means the highest timestamp, not the last one stored: id 1 has 200, while id 2, written
  // after it, has 150.
  EXPECT_EQ(**S().GetLatestAppStateSyncKeyID(bg), B({1}));
  EXPECT_FALSE(*S().GetAppStateSyncKey(bg, B({3})));

  // A name never stored gives the default version, not an error, so a caller can start from it
  // directly.
  EXPECT_EQ(*S().GetAppStateVersion(bg, "regular"), AppStateVersion{});
  std::array<uint8_t, 128> hash{};
  hash.fill(7);
  ASSERT_TRUE(S().PutAppStateVersion(bg, "regular", 5, hash).ok());
  EXPECT_EQ(*S().GetAppStateVersion(bg, "regular"), (AppStateVersion{5, hash}));

  // More rows than one statement takes.
  std::vector<AppStateMutationMAC> macs;
  for (int i = 0; i < 450; ++i) {
    Bytes index(32, 0);
    // Two bytes hold the number and keep the 450 indexes distinct: 300, for instance, becomes 1
    // and 44.
    index[0] = static_cast<uint8_t>(i >> 8);
    index[1] = static_cast<uint8_t>(i);
    macs.push_back({index, Bytes(32, 1)});
  }
  Error err = S().PutAppStateMutationMACs(bg, "regular", 5, macs);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_app_state_mutation_macs"), 450);
  ASSERT_TRUE(S().PutAppStateMutationMACs(bg, "regular", 6, {{macs[0].IndexMAC, Bytes(32, 6)}}).ok());
  EXPECT_EQ(**S().GetAppStateMutationMAC(bg, "regular", macs[0].IndexMAC), Bytes(32, 6));  // highest version
  // Deletes by index whatever the version. Nothing may be left for index 0, which was written at
  // versions 5 and 6, so 450 - 2 = 448 rows remain.
  ASSERT_TRUE(S().DeleteAppStateMutationMACs(bg, "regular", {macs[0].IndexMAC, macs[1].IndexMAC}).ok());
  EXPECT_FALSE(*S().GetAppStateMutationMAC(bg, "regular", macs[0].IndexMAC));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_app_state_mutation_macs"), 448);
  // Dropping a version also drops the mutation MACs stored for that name, which would have no
  // state to belong to.
  ASSERT_TRUE(S().DeleteAppStateVersion(bg, "regular").ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_app_state_mutation_macs"), 0);
}

TEST_P(SQLStoreTest, ContactNamesReportChangesThroughTheCache) {
  const auto alice = MustJID("628777@s.whatsapp.net");
  auto c1 = S().PutPushName(bg, alice, "Alice");
  ASSERT_TRUE(c1.ok());
  EXPECT_TRUE(c1->Changed);
  EXPECT_EQ(c1->Previous, "");
  // The same name again is reported as no change, so callers can act on real changes alone.
  auto c2 = S().PutPushName(bg, alice, "Alice");
  EXPECT_FALSE(c2->Changed);
  auto c3 = S().PutPushName(bg, alice, "Ally");
  EXPECT_TRUE(c3->Changed);
  EXPECT_EQ(c3->Previous, "Alice");
  ASSERT_TRUE(S().PutBusinessName(bg, alice, "Alice's").ok());
  // Mind the order of arguments: the full name comes first here, while ContactEntry and
  // ContactInfo hold the first name before the full name.
  ASSERT_TRUE(S().PutContactName(bg, alice, "Alice Smith", "Alice").ok());
  // The push, business and contact names are separate parts of one contact; writing one leaves the
  // others alone.
  EXPECT_EQ(*S().GetContact(bg, alice), (ContactInfo{true, "Alice", "Alice Smith", "Ally", "Alice's"}));
  EXPECT_FALSE(S().GetContact(bg, MustJID("1@s.whatsapp.net"))->Found);

  std::vector<ContactEntry> all;
  for (int i = 0; i < 650; ++i)
    all.push_back({MustJID(fmt::format("{}@s.whatsapp.net", 1000 + i)), "F" + std::to_string(i), "Full"});
  all.push_back({MustJID("1000@s.whatsapp.net"), "Again", "Full"});  // duplicate: the last one wins
  all.push_back({MustJID("2000@s.whatsapp.net"), "", ""});           // nothing to store
  all.push_back({alice, "Alicia", "Alicia Smith"});
  ASSERT_TRUE(S().PutAllContactNames(bg, all).ok());
  auto contacts = S().GetAllContacts(bg);
  ASSERT_TRUE(contacts.ok());
  // 650 numbered contacts plus Alice. The duplicate merges into the existing 1000, and the entry
  // with empty names is not stored.
  EXPECT_EQ(contacts->size(), 651u);
  EXPECT_EQ(contacts->at(MustJID("1000@s.whatsapp.net")).FirstName, "Again");
  EXPECT_FALSE(contacts->count(MustJID("2000@s.whatsapp.net")));
  // The bulk write bypassed the cache, which must not answer with old names.
  EXPECT_EQ(S().GetContact(bg, alice)->FullName, "Alicia Smith");
  // The bulk write sets first and full names and must not wipe the push name stored earlier.
  EXPECT_EQ(S().GetContact(bg, alice)->PushName, "Ally");
}

TEST_P(SQLStoreTest, ChatSettingsSecretsAndPrivacyTokens) {
  const auto chat = MustJID("123@g.us");
  EXPECT_FALSE(S().GetChatSettings(bg, chat)->Found);
  const TimePoint until(std::chrono::seconds(1800000000));
  ASSERT_TRUE(S().PutMutedUntil(bg, chat, until).ok());
  ASSERT_TRUE(S().PutPinned(bg, chat, true).ok());
  // The mute and the pin were written by separate calls to the same chat, so the second must not
  // reset what the first stored.
  EXPECT_EQ(*S().GetChatSettings(bg, chat), (LocalChatSettings{true, until, true, false}));
  ASSERT_TRUE(S().PutMutedUntil(bg, chat, TimePoint{}).ok());
  // A zero time is stored as 0, meaning not muted, and reads back as TimePoint{} instead of some
  // date.
  EXPECT_EQ(Count("SELECT muted_until FROM tessera_chat_settings"), 0);
  ASSERT_TRUE(S().PutArchived(bg, chat, true).ok());
  EXPECT_EQ(*S().GetChatSettings(bg, chat), (LocalChatSettings{true, TimePoint{}, true, true}));

  // Secrets are keyed without agent and device, and the first one stays.
  const auto senderDevice = MustJID("628777:5@s.whatsapp.net");
  ASSERT_TRUE(S().PutMessageSecret(bg, chat, senderDevice, "MSG1", B({1})).ok());
  // Without its device number this sender equals the one above, so the second secret for MSG1 is
  // passed over while MSG2 in the same call is still stored.
  ASSERT_TRUE(S().PutMessageSecrets(bg, {{chat, MustJID("628777@s.whatsapp.net"), "MSG1", B({2})},
                                         {chat, senderDevice, "MSG2", B({3})}}).ok());
  EXPECT_EQ(**S().GetMessageSecret(bg, chat, MustJID("628777@s.whatsapp.net"), "MSG1"), B({1}));
  EXPECT_EQ(**S().GetMessageSecret(bg, chat, senderDevice, "MSG2"), B({3}));
  EXPECT_FALSE(*S().GetMessageSecret(bg, chat, senderDevice, "MSG3"));

  const TimePoint t1(std::chrono::seconds(1700000000)), t2(std::chrono::seconds(1700000500));
  ASSERT_TRUE(S().PutPrivacyTokens(bg, {{senderDevice, B({1}), t1}, {MustJID("628888@s.whatsapp.net"), B({2}), t1}}).ok());
  // Tokens are also kept per user without the device, so this later token replaces the one stored
  // for 628777:5, and two rows remain in the table.
  ASSERT_TRUE(S().PutPrivacyTokens(bg, {{MustJID("628777@s.whatsapp.net"), B({9}), t2}}).ok());
  auto tok = S().GetPrivacyToken(bg, senderDevice);
  ASSERT_TRUE(tok.ok() && *tok);
  EXPECT_EQ(**tok, (PrivacyToken{MustJID("628777@s.whatsapp.net"), B({9}), t2}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_privacy_tokens"), 2);
}

// Reaches the LID map through the device. The map belongs to the container, which the tests also
// use to get a fresh one with empty caches.
class LIDMapTest : public StoreTest {
 protected:
  LIDStore& L() { return *device_->LIDs; }
};
INSTANTIATE_BOTH(LIDMapTest);

TEST_P(LIDMapTest, MissesAreRememberedAndHitsCachedBothWays) {
  const auto pn = MustJID("628111:2@s.whatsapp.net");
  auto r = L().GetLIDForPN(bg, pn);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->IsEmpty());
  // A row that appears behind the cache's back is not seen: the miss was
  // remembered and the second lookup did not query.
  ASSERT_TRUE(DB().Exec(bg, "INSERT INTO tessera_lid_map (lid, pn) VALUES ('987', '628111')").ok());
  r = L().GetLIDForPN(bg, pn);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->IsEmpty());

  // A fresh container reads it, keeping the device number, and caches the
  // reverse direction too.
  Open();
  LIDStore& fresh = *container_->LIDMap();
  r = fresh.GetLIDForPN(bg, pn);
  ASSERT_TRUE(r.ok());
  // The table holds bare users; the device number 2 is carried over from the JID asked about.
  EXPECT_EQ(r->String(), "987:2@lid");
  // With the table emptied, the reverse look-up can be answered from the cache alone. It takes
  // device 4 from its own question, not the 2 used before.
  ASSERT_TRUE(DB().Exec(bg, "DELETE FROM tessera_lid_map").ok());
  auto back = fresh.GetPNForLID(bg, MustJID("987:4@lid"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->String(), "628111:4@s.whatsapp.net");
}

TEST_P(LIDMapTest, APhoneNumberKeepsOneLID) {
  const auto pn = MustJID("628111@s.whatsapp.net");
  ASSERT_TRUE(L().PutLIDMapping(bg, MustJID("111@lid"), pn).ok());
  // A second LID for the same number replaces the first, in the table and in both directions of
  // the cache, so 111 no longer leads to any number.
  ASSERT_TRUE(L().PutLIDMapping(bg, MustJID("222@lid"), pn).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_lid_map WHERE pn='628111'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_lid_map WHERE lid='222'"), 1);
  EXPECT_EQ(L().GetLIDForPN(bg, pn)->User, "222");
  EXPECT_TRUE(L().GetPNForLID(bg, MustJID("111@lid"))->IsEmpty());
  // A LID moving to another phone number leaves the old number unmapped.
  ASSERT_TRUE(L().PutLIDMapping(bg, MustJID("222@lid"), MustJID("628999@s.whatsapp.net")).ok());
  EXPECT_TRUE(L().GetLIDForPN(bg, pn)->IsEmpty());
  // The move replaced the row of 222 and did not add one, so a single mapping is left.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_lid_map"), 1);
}

TEST_P(LIDMapTest, InvalidCallsAndBulkStores) {
  // A JID of the wrong kind is an error, to be told apart from the empty JID that stands for an
  // unknown mapping.
  EXPECT_EQ(L().GetLIDForPN(bg, MustJID("987@lid")).error().Message(), "invalid GetLIDForPN call with non-PN JID 987@lid");
  EXPECT_EQ(L().PutLIDMapping(bg, MustJID("628@s.whatsapp.net"), MustJID("987@lid")).Message(),
            "invalid PutLIDMapping call 628@s.whatsapp.net/987@lid");
  // The bulk store skips a pair given the wrong way round and keeps the rest, whereas the single
  // store refuses such a pair with an error.
  ASSERT_TRUE(L().PutManyLIDMappings(bg, {{MustJID("1@lid"), MustJID("101@s.whatsapp.net")},
                                          {MustJID("202@s.whatsapp.net"), MustJID("2@lid")},  // ignored
                                          {MustJID("3@lid"), MustJID("303@s.whatsapp.net")}}).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_lid_map"), 2);
  EXPECT_EQ(L().GetPNForLID(bg, MustJID("3@lid"))->User, "303");
}

// A lookup inside a decryption transaction must not wait for a store that is
// itself waiting for that transaction to end.
TEST_P(LIDMapTest, LookupInsideATransactionBesideAConcurrentStore) {
  std::promise<void> inTx;
  // Declared outside the transaction on purpose to outlive it: the destructor of a future from
  // std::async waits for its thread, and inside the transaction that wait might never end.
  std::future<Error> store;
  Error err = S().DoDecryptionTxn(bg, [&](const Context& tx) -> Error {
    store = std::async(std::launch::async, [&] {
      inTx.set_value();
      return L().PutLIDMapping(bg, MustJID("555@lid"), MustJID("628555@s.whatsapp.net"));
    });
    // Makes sure that the storing thread is running before the look-up. The short sleep then makes
    // it likely, though not certain, that it has reached the database.
    inTx.get_future().wait();
    // Give the store time to reach the database and wait there.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asks for a number not looked up before, so no cached answer is at hand. If the store held
    // the map's lock while waiting for the database, this call would hang.
    TRY(L().GetLIDForPN(tx, MustJID("628777@s.whatsapp.net")));
    return S().PutSession(tx, "628777:0", B({1}));
  });
  ASSERT_TRUE(err.ok()) << err.Message();
  // Collected after the transaction has ended, when the waiting store can finish.
  EXPECT_TRUE(store.get().ok());
  EXPECT_EQ(L().GetLIDForPN(bg, MustJID("628555@s.whatsapp.net"))->User, "555");
}

}  // namespace
}  // namespace sqlstore_test
