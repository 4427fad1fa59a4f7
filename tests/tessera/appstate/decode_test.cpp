// App state decoding against snapshots and patches built by the phone-side
// model (OpenSSL called directly), on the SQLite device store: the LT-hash,
// the key expansion and MACs, DecodePatches with its stored versions,
// hashes and MACs, and malformed or hostile records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tessera/appstate/appstate_model.hpp"
#include "tessera/appstate/lthash/hkdf.hpp"
#include "tessera/appstate/lthash/lthash.hpp"
#include "tessera/appstate/processor.hpp"
#include "tessera/client_fixture.hpp"
#include "tessera/sqlite_device.hpp"
#include "tessera/store/sqlstore/database.hpp"
#include "tessera/test_jid.hpp"

namespace tessera::appstate {
namespace {

using appstatetest::B;
using appstatetest::Collection;
using appstatetest::S;
namespace at = appstatetest;

// Returns a non-owning span, so the bytes must outlive the use of the view. The tests pass named
// locals, never a temporary kept past its statement.
std::span<const uint8_t> view(const at::Bytes& b) { return b; }

// ---- LT-hash and HKDF ------------------------------------------------------

TEST(LTHash, AddingAndRemovingIsOrderFreeAndMatchesAnIndependentSum) {
  // Each operand is 32 bytes, the size of an HMAC-SHA256 value, and random, so two equal operands
  // cannot realistically hide an ordering mistake.
  const auto a = at::RandomBytes(32), b = at::RandomBytes(32), c = at::RandomBytes(32);
  std::array<uint8_t, 128> h{};
  // The second argument lists what to subtract and the third what to add. The call returns an
  // error object that is false on success, hence ASSERT_FALSE throughout.
  ASSERT_FALSE(lthash::WAPatchIntegrity.SubtractThenAddInPlace(h, {}, {view(a), view(b), view(c)}));
  EXPECT_EQ(h, at::LTHashOf({a, b, c}));  // fixed vector: OpenSSL's HKDF, summed by the test

  std::array<uint8_t, 128> reversed{};
  ASSERT_FALSE(lthash::WAPatchIntegrity.SubtractThenAddInPlace(reversed, {}, {view(c), view(b), view(a)}));
  EXPECT_EQ(reversed, h);

  // Subtracting b from the sum of a, b and c must give exactly the sum of a and c. Decoding
  // depends on this, because it updates a hash for one changed record without reading all the
  // others.
  auto back = h;
  ASSERT_FALSE(lthash::WAPatchIntegrity.SubtractThenAddInPlace(back, {view(b)}, {}));
  EXPECT_EQ(back, at::LTHashOf({a, c}));
  ASSERT_FALSE(lthash::WAPatchIntegrity.SubtractThenAddInPlace(back, {}, {view(b)}));
  EXPECT_EQ(back, h);
  // Removing from zero wraps around instead of failing.
  std::array<uint8_t, 128> zero{};
  // The subtraction runs first and takes zero below zero. The addition of the same operand then
  // has to bring it back, which works only if the arithmetic is modular.
  ASSERT_FALSE(lthash::WAPatchIntegrity.SubtractThenAddInPlace(zero, {view(a)}, {view(a)}));
  EXPECT_EQ(zero, (std::array<uint8_t, 128>{}));

  // The state is 128 bytes wide, so a 64-byte buffer must be refused with an error rather than
  // partly updated or overrun.
  std::array<uint8_t, 64> shortHash{};
  EXPECT_TRUE(lthash::WAPatchIntegrity.SubtractThenAddInPlace(shortHash, {}, {view(a)}));
}

TEST(HKDF, MatchesOpenSSLForEveryLength) {
  auto hkdf = HKDFSHA256::New();
  ASSERT_TRUE(hkdf.ok());
  // SHA-256 gives 32 bytes per HKDF block: 31, 32 and 33 sit around the first block boundary, 128
  // and 160 take four and five whole blocks, and 255 * 32 = 8160 is the most HKDF can produce.
  for (size_t n : {1, 31, 32, 33, 128, 160, 255 * 32}) {
    for (const std::string info : {"", "WhatsApp Patch Integrity"}) {
      // The one-byte case doubles as the empty key material case; the other lengths use 32 random
      // bytes.
      const auto ikm = at::RandomBytes(n == 1 ? 0 : 32);
      std::vector<uint8_t> got(n);
      ASSERT_FALSE(hkdf->Expand(ikm, BytesOf(info), got));
      EXPECT_EQ(got, at::HKDF(ikm, info, n)) << n << " bytes, info '" << info << "'";
    }
  }
  // 8161 bytes would need a 256th block, but the HKDF block counter is a single byte that ends at
  // 255, so the request has to fail.
  std::vector<uint8_t> tooLong(255 * 32 + 1);
  EXPECT_TRUE(hkdf->Expand({}, {}, tooLong));
}

TEST(AppStateKeys, ExpansionAndMACsMatchTheIndependentOnes) {
  const auto keyData = at::RandomBytes(32), keyID = at::RandomBytes(6);
  // The five derived keys are compared one by one with the model's expansion of the same key data,
  // so two parts taken in the wrong order show up as well as a wrong derivation.
  auto k = expandAppStateKeys(keyData);
  ASSERT_TRUE(k.ok());
  const auto want = at::Expand(keyData);
  EXPECT_EQ(at::Bytes(k->Index.begin(), k->Index.end()), want.Index);
  EXPECT_EQ(at::Bytes(k->ValueEncryption.begin(), k->ValueEncryption.end()), want.ValueEncryption);
  EXPECT_EQ(at::Bytes(k->ValueMAC.begin(), k->ValueMAC.end()), want.ValueMAC);
  EXPECT_EQ(at::Bytes(k->SnapshotMAC.begin(), k->SnapshotMAC.end()), want.SnapshotMAC);
  EXPECT_EQ(at::Bytes(k->PatchMAC.begin(), k->PatchMAC.end()), want.PatchMAC);

  // The MAC is taken over opaque bytes, so random content will do and nothing has to be encrypted
  // first.
  const auto content = at::RandomBytes(48);
  auto set = generateContentMAC(proto::SyncdMutation::SET, content, keyID, k->ValueMAC);
  auto remove = generateContentMAC(proto::SyncdMutation::REMOVE, content, keyID, k->ValueMAC);
  ASSERT_TRUE(set.ok() && remove.ok());
  EXPECT_NE(*set, *remove);  // operation byte 1 against 2
  EXPECT_EQ(at::Bytes(set->begin(), set->end()), at::ContentMAC(want, proto::SyncdMutation::SET, keyID, content));
  EXPECT_EQ(at::Bytes(remove->begin(), remove->end()),
            at::ContentMAC(want, proto::SyncdMutation::REMOVE, keyID, content));

  // The hash has one non-zero byte and every byte of the version differs, so a hash left out, a
  // reversed byte order or a version cut to 32 bits would each change the MAC.
  at::Hash h{};
  h[5] = 9;
  auto snap = generateSnapshotMAC(h, 0x0102030405060708ULL, "regular", k->SnapshotMAC);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(at::Bytes(snap->begin(), snap->end()), at::SnapshotMAC(want, h, 0x0102030405060708ULL, "regular"));
}

// ---- decoding --------------------------------------------------------------

class DecodeTest : public ::testing::Test {
 protected:
  // The process id in the directory name keeps test processes running at the same time from
  // sharing a database. A fatal assertion inside the helper only leaves the helper, so the check
  // after it is needed before device is used.
  void SetUp() override {
    dir = std::filesystem::path(::testing::TempDir()) / ("appstate_decode_" + std::to_string(::getpid()));
    testing::OpenLinkedSQLiteDevice(dir, testing::jid("628000:4@s.whatsapp.net"), sql, device);
    if (HasFatalFailure()) return;
    // The store must hold the key under the same id that the model writes into its records,
    // otherwise decoding stops with ErrKeyNotFound before any MAC is compared.
    ASSERT_FALSE(device->AppStateKeys->PutAppStateSyncKey(ctx, keyID, {keyData, {}, 1}));
    proc = std::make_unique<Processor>(device, logger);
  }
  // Goes from user to resource: the processor holds the device, the device works on the database,
  // and the files are removed after the database is closed. sql is still null when SetUp failed
  // early.
  void TearDown() override {
    proc.reset();
    device.reset();
    if (sql) sql->Close();
    std::filesystem::remove_all(dir);
  }

  // Runs one list through the processor as the client would. The default from state is an empty
  // one, which fits a list that begins with a snapshot or with patch 1; a later list has to pass
  // the state returned by the one before, as the processor does not get it from here otherwise.
  DecodedPatches decode(const std::vector<proto::SyncdPatch>& patches,
                        const std::optional<proto::SyncdSnapshot>& snapshot = std::nullopt, HashState from = {}) {
    PatchList list;
    list.Name = col.Name();
    list.Patches = patches;
    list.Snapshot = snapshot;
    return proc->DecodePatches(ctx, list, from, true);
  }
  // Reads the version back from the device store, so tests can tell what was persisted from what
  // DecodePatches returned. A read error is recorded as a failure and yields an empty version, so
  // the caller's comparisons still run.
  store::AppStateVersion stored() {
    auto v = device->AppState->GetAppStateVersion(ctx, col.Name());
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : store::AppStateVersion{};
  }
  // Every stored MAC row of the collection: index MAC -> (version, value MAC).
  std::multimap<at::Bytes, std::pair<int64_t, at::Bytes>> storedMACs() {
    // Queries the table directly because the tests need every row with its version. The result is
    // a multimap since one index can have a row for each version that set it.
    auto rows = sql->DB()->Query(ctx,
                                 "SELECT index_mac, version, value_mac FROM tessera_app_state_mutation_macs "
                                 "WHERE name=$1",
                                 {col.Name()});
    EXPECT_TRUE(rows.ok());
    std::multimap<at::Bytes, std::pair<int64_t, at::Bytes>> out;
    if (rows.ok()) {
      for (auto& r : *rows) out.emplace(r.Blob(0), std::make_pair(r.Int(1), r.Blob(2)));
    }
    return out;
  }
  // The latest stored value MAC of every index.
  std::map<at::Bytes, at::Bytes> latestMACs() {
    // Keeps the row with the highest version for each index. With rows for version 1 and version 2
    // of the same index, the value MAC of version 2 is returned, whichever row was read first.
    std::map<at::Bytes, std::pair<int64_t, at::Bytes>> best;
    for (auto& [idx, row] : storedMACs()) {
      if (!best.count(idx) || best[idx].first < row.first) best[idx] = row;
    }
    std::map<at::Bytes, at::Bytes> out;
    for (auto& [idx, row] : best) out[idx] = row.second;
    return out;
  }
  static proto::SyncActionValue contact(const std::string& full) {
    auto v = at::Value(1700000000000);
    v.mutable_contactaction()->set_fullname(full);
    return v;
  }

  Context ctx = Context::Background();
  std::filesystem::path dir;
  std::shared_ptr<store::sqlstore::Container> sql;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<testing::RecordingLogger> logger = std::make_shared<testing::RecordingLogger>();
  std::unique_ptr<Processor> proc;
  // These must stay declared above col: members are initialised in declaration order, and col is
  // built from both.
  at::Bytes keyID = at::RandomBytes(6), keyData = at::RandomBytes(32);
  Collection col{"regular", keyID, keyData};
};

// Follows four contacts through three versions. Version 1 holds a, b and c; patch 2 changes a,
// removes b and adds d; patch 3 sets and removes c, sets b twice and changes d. What is left is a
// with A2, b with B3 and d with D2.
TEST_F(DecodeTest, SnapshotAndPatchesReachTheIndependentStateAndStoreTheirNetMACs) {
  const std::vector<std::string> a{"contact", "628111@s.whatsapp.net"}, b{"contact", "628222@s.whatsapp.net"},
      c{"contact", "628333@s.whatsapp.net"}, d{"contact", "628444@s.whatsapp.net"};
  (void)col.Apply({col.Set(a, contact("A")), col.Set(b, contact("B")), col.Set(c, contact("C"))});
  // Taken here because the model moves on with every Apply: a snapshot built after p2 would
  // already contain its changes.
  const auto snapshot = col.Snapshot();
  const auto p2 = col.Apply({col.Set(a, contact("A2")), col.Remove(b), col.Set(d, contact("D"))});
  // Within one patch: SET then REMOVE leaves nothing, two SETs keep the last.
  const auto p3 = col.Apply({col.Set(c, contact("C2")), col.Remove(c), col.Set(b, contact("B2")),
                             col.Set(b, contact("B3")), col.Set(d, contact("D2"))});

  // Snapshot and patches go through a single call, so the hash of version 1 has to carry over into
  // patch 2 and that of patch 2 into patch 3.
  auto out = decode({p2, p3}, snapshot);
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.State.Version, 3u);
  EXPECT_EQ(out.State.Hash, col.CurrentHash());
  EXPECT_EQ(stored().Version, 3u);
  EXPECT_EQ(stored().Hash, col.CurrentHash());
  // The model's live MACs hold no entry for c, so the comparison also fails if a row of a removed
  // index stays behind in the store.
  EXPECT_EQ(latestMACs(), col.LiveMACs());
  // Patch 3 stored one row for b (the last SET) and none for c.
  int bRows = 0;
  // The check on c covers every version, so the row that came with the snapshot must be gone as
  // well, not only those of patch 3.
  for (auto& [idx, row] : storedMACs()) {
    if (row.first == 3 && idx == col.IndexMAC(b)) ++bRows;
    EXPECT_NE(idx, col.IndexMAC(c));
  }
  EXPECT_EQ(bRows, 1);

  // The returned mutations are not netted: 3 from the snapshot, 3 from patch 2 and 5 from patch 3.
  // Only the stored MACs are reduced to the final result.
  ASSERT_EQ(out.Mutations.size(), 11u);
  // The first three are compared as a set, so the test does not depend on the order of records
  // within a snapshot.
  std::set<std::string> fromSnapshot;
  for (int i = 0; i < 3; ++i) fromSnapshot.insert(out.Mutations[i].Action.contactaction().fullname());
  EXPECT_EQ(fromSnapshot, (std::set<std::string>{"A", "B", "C"}));
  EXPECT_EQ(out.Mutations[3].Index, a);
  EXPECT_EQ(out.Mutations[3].Action.contactaction().fullname(), "A2");
  EXPECT_EQ(out.Mutations[4].Operation, proto::SyncdMutation::REMOVE);
  // Patch 3 starts at position 6 with the SET and REMOVE of c, then B2 at 8 and B3 at 9.
  EXPECT_EQ(out.Mutations[9].Action.contactaction().fullname(), "B3");
  EXPECT_EQ(out.Mutations[9].IndexMAC, col.IndexMAC(b));

  // The next list continues from the stored state.
  const auto p4 = col.Apply({col.Remove(a)});
  // Passes the state returned at version 3, from which patch 4 has to subtract the value MAC of a
  // stored by patch 2.
  auto next = decode({p4}, std::nullopt, out.State);
  ASSERT_FALSE(next.Err) << next.Err.Message();
  EXPECT_EQ(next.State.Hash, col.CurrentHash());
  EXPECT_EQ(latestMACs(), col.LiveMACs());
}

// A REMOVE needs the earlier value MAC to subtract. With none stored there is nothing to take out
// of the hash, so decoding reports a warning and goes on instead of failing.
TEST_F(DecodeTest, RemoveOfAnIndexNeverSetWarnsOnceAndLeavesTheHash) {
  const std::vector<std::string> a{"pin_v1", "628111@s.whatsapp.net"}, ghost{"pin_v1", "628999@s.whatsapp.net"};
  const auto p1 = col.Apply({col.Set(a, at::Value(1))});
  const auto p2 = col.Apply({col.Remove(ghost)});
  auto out = decode({p1, p2});
  ASSERT_FALSE(out.Err) << out.Err.Message();
  // The only live record is the one set by patch 1, so the expected hash is the sum over that
  // single value MAC.
  EXPECT_EQ(out.State.Hash, at::LTHashOf({col.LiveMACs().begin()->second}));
  const std::string warning = "missing value MAC of previous SET operation for " + HexUpper(col.IndexMAC(ghost));
  EXPECT_EQ(logger->Count("Warnings while updating hash for regular: [" + warning + "]"), 1);
  // The shorter text is counted too, which shows that the warning is not logged a second time in
  // another form.
  EXPECT_EQ(logger->Count("missing value MAC"), 1);
}

// Patches are verified and stored one after the other, so a bad third patch must leave the first
// two in place and the returned state at version 2.
TEST_F(DecodeTest, PatchMACWrongInOneByteNamesItsVersionAndKeepsEarlierPatches) {
  std::vector<proto::SyncdPatch> patches;
  for (int i = 0; i < 3; ++i) patches.push_back(col.Apply({col.Set({"archive", std::to_string(i)}, at::Value(i))}));
  // Each patch sets an index of its own. The value MAC of patch 2 is kept to show later that its
  // row was really written.
  const auto afterTwo = Collection::ValueMACOf(patches[1].mutations(0).record());
  std::string mac = patches[2].patchmac();
  // The XOR always changes the byte and keeps the length, so the failure comes from comparing the
  // MAC and not from its size.
  mac[17] = static_cast<char>(mac[17] ^ 0x01);
  patches[2].set_patchmac(mac);

  auto out = decode(patches);
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Err.Is(ErrMismatchingPatchMAC));
  EXPECT_EQ(out.Err.Message(), "failed to verify patch v3: mismatching patch MAC");
  EXPECT_EQ(out.State.Version, 2u);
  ASSERT_EQ(out.Mutations.size(), 2u);  // only what was stored
  EXPECT_EQ(stored().Version, 2u);
  // State returned and state stored must agree after a failure, because the caller continues from
  // the returned one.
  EXPECT_EQ(stored().Hash, out.State.Hash);
  EXPECT_EQ(latestMACs().size(), 2u);
  EXPECT_EQ(latestMACs()[col.IndexMAC({"archive", "1"})], afterTwo);
}

TEST_F(DecodeTest, KeysTheStoreLacksAreNamedAndListedAsMissing) {
  // These three bytes appear as ABCD01 in the error texts expected below, which print key ids in
  // upper-case hex.
  const at::Bytes unknown = {0xAB, 0xCD, 0x01};
  // The snapshot is signed with the known key, its record uses another.
  auto rec = col.RawMutation(proto::SyncdMutation::SET, col.IndexMAC({"mute", "x"}), col.Encrypt(B("x")), &unknown);
  (void)col.Apply({rec});
  auto out = decode({}, col.Snapshot());
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Err.Is(ErrKeyNotFound));
  EXPECT_EQ(out.Err.Message(),
            "failed to decode snapshot of v1: failed to get key ABCD01 to decode mutation: didn't find app state key");
  // The snapshot's own MACs use the known key, yet one record that cannot be decoded keeps the
  // whole snapshot from being stored.
  EXPECT_EQ(stored().Version, 0u);

  // A patch under an unknown key fails before its MACs are checked.
  Collection other("regular", unknown, at::RandomBytes(32));
  // This model signs the patch itself with the unknown key, unlike the snapshot above where only
  // the record names it.
  auto patch = other.Apply({other.Set({"mute", "y"}, at::Value(1))});
  auto out2 = decode({patch});
  EXPECT_TRUE(out2.Err.Is(ErrKeyNotFound));
  EXPECT_EQ(out2.Err.Message(), "failed to get key ABCD01 to verify patch v1 MACs: didn't find app state key");

  PatchList list;
  list.Snapshot = col.Snapshot();
  list.Patches = {patch};
  // The unknown id occurs both in the snapshot's record and in the patch, but it is listed once,
  // and the known key that signed the snapshot is not listed at all.
  EXPECT_EQ(proc->GetMissingKeyIDs(ctx, list), std::vector<Bytes>{unknown});
}

// Records that are malformed or hostile but carry valid MACs over whatever
// they hold: each stops the list with an error and stores nothing.
TEST_F(DecodeTest, MalformedRecordsGiveErrorsNeverCrashes) {
  // Computed with the same key data as the fresh models below, so records built on this index MAC
  // belong to them too.
  const auto idx = col.IndexMAC({"mute", "628111@s.whatsapp.net"});
  // Sets the value blob exactly as given. RawMutation cannot be used for blobs shorter than a MAC
  // because it appends the 32-byte content MAC itself.
  auto withBlob = [&](const std::string& blob) {
    proto::SyncdMutation m;
    m.mutable_record()->mutable_index()->set_blob(S(idx));
    m.mutable_record()->mutable_value()->set_blob(blob);
    m.mutable_record()->mutable_keyid()->set_id(S(keyID));
    return m;
  };
  // Lets a test choose the last plaintext byte, which decryption reads as the padding length. The
  // plaintext has to be whole 16-byte blocks; EncryptUpdate then writes all of it and no final
  // call is needed. The result starts with the IV, as the record format expects.
  auto rawCBC = [&](const at::Bytes& plain) {  // no padding added
    at::Bytes iv = at::RandomBytes(16), out = iv;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, col.keys().ValueEncryption.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(c, 0);
    at::Bytes ct(plain.size());
    int n = 0;
    EVP_EncryptUpdate(c, ct.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(c);
    out.insert(out.end(), ct.begin(), ct.end());
    return out;
  };
  // Carries only an index and no value, which is enough for cases that must stop at a MAC or at
  // the index.
  auto actionData = [&](const std::string& index) {
    proto::SyncActionData d;
    d.set_index(index);
    return col.Encrypt(B(d.SerializeAsString()));
  };
  // The content MAC is at the end of the blob, so changing the last byte damages the MAC and
  // leaves the ciphertext as it was. The mutation is taken by value, so the caller's copy stays
  // intact.
  auto flipLast = [](proto::SyncdMutation m) {
    std::string blob = m.record().value().blob();
    blob.back() = static_cast<char>(blob.back() ^ 0x80);
    m.mutable_record()->mutable_value()->set_blob(blob);
    return m;
  };
  const proto::SyncdMutation noRecord;
  // The MAC is computed for SET and the operation is changed afterwards. Since the operation byte
  // is part of the MAC input, the record no longer verifies.
  auto removeWithSetMAC = col.RawMutation(proto::SyncdMutation::SET, idx, actionData(R"(["mute","x"])"));
  removeWithSetMAC.set_operation(proto::SyncdMutation::REMOVE);
  // The content MAC does not cover the index MAC, so it still matches and decoding gets as far as
  // comparing the index.
  auto wrongIndexMAC = col.Set({"mute", "628111@s.whatsapp.net"}, at::Value(1));
  wrongIndexMAC.mutable_record()->mutable_index()->set_blob(S(at::RandomBytes(32)));

  struct Case {
    const char* name;
    proto::SyncdMutation mutation;
    std::string want;
  };
  // Roughly in the order of the decoding steps. The sizes add up with the 32-byte MAC: 15 random
  // bytes make a blob of 47. After the 16-byte IV, 16 + 5 leaves 5 bytes of ciphertext, less than
  // a block, and 16 + 17 leaves 17, one block and one byte. A single block filled with 200 claims
  // more padding than its 16 bytes.
  const std::vector<Case> cases = {
      {"no record", noRecord, "failed to update state hash: value blob of mutation #1 is too short for a value MAC: 0 bytes"},
      {"blob shorter than a MAC", withBlob(std::string(31, 'x')), "failed to update state hash: value blob of mutation #1 is too short"},
      {"blob without room for an IV", col.RawMutation(proto::SyncdMutation::SET, idx, at::RandomBytes(15)),
       "failed to decrypt mutation #1: value blob too short: 47 bytes"},
      {"ciphertext shorter than a block", col.RawMutation(proto::SyncdMutation::SET, idx, at::RandomBytes(16 + 5)),
       "failed to decrypt mutation #1: ciphertext is shorter then block size: 5 / 16"},
      {"ciphertext not whole blocks", col.RawMutation(proto::SyncdMutation::SET, idx, at::RandomBytes(16 + 17)),
       "failed to decrypt mutation #1: ciphertext is not a multiple of the block size"},
      {"padding longer than the plaintext",
       col.RawMutation(proto::SyncdMutation::SET, idx, rawCBC(at::Bytes(16, 200))),
       "failed to decrypt mutation #1: padding is greater then the length: 200 / 16"},
      {"not a SyncActionData", col.RawMutation(proto::SyncdMutation::SET, idx, col.Encrypt(at::Bytes(20, 0xff))),
       "failed to unmarshal mutation #1"},
      {"content MAC changed", flipLast(col.Set({"mute", "628111@s.whatsapp.net"}, at::Value(1))),
       "failed to verify mutation #1: mismatching content MAC"},
      {"REMOVE carrying a SET's content MAC", removeWithSetMAC, "failed to verify mutation #1: mismatching content MAC"},
      {"index MAC of another index", wrongIndexMAC, "failed to verify mutation #1: mismatching index MAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model starts at version 0, so each patch is version 1 and fits the empty state that
    // decode starts from. This works for case after case because none of them stores anything.
    Collection fresh("regular", keyID, keyData);
    auto out = decode({fresh.Apply({c.mutation})});
    ASSERT_TRUE(out.Err);
    // Searches for a part of the message, since some of the expected texts leave out the end.
    EXPECT_NE(out.Err.Message().find(c.want), std::string::npos) << out.Err.Message();
    EXPECT_TRUE(out.Mutations.empty());
    EXPECT_EQ(stored().Version, 0u);
  }

  // Indexes that are JSON but not a list of texts, with a matching index MAC.
  for (const std::string index : {R"({"a":1})", R"(["mute",5])", "[\"mute\"", "null"}) {
    SCOPED_TRACE(index);
    Collection fresh("regular", keyID, keyData);
    // The MAC is taken over the raw index text, so the index check passes and the failure can only
    // come from parsing the JSON.
    const auto indexMAC = at::Hmac(EVP_sha256(), col.keys().Index, B(index));
    auto out = decode({fresh.Apply({fresh.RawMutation(proto::SyncdMutation::SET, indexMAC, actionData(index))})});
    ASSERT_TRUE(out.Err);
    // rfind with position 0 matches only at the start. The parser's own words after the colon are
    // left open.
    EXPECT_EQ(out.Err.Message().rfind("failed to unmarshal index of mutation #1: ", 0), 0u) << out.Err.Message();
  }
}

TEST_F(DecodeTest, ALyingSnapshotMACIsRefused) {
  (void)col.Apply({col.Set({"pin_v1", "1"}, at::Value(1))});
  auto snapshot = col.Snapshot();
  // The records and their MACs stay valid; only the MAC over the snapshot's hash is wrong, so the
  // error must come from that comparison and nothing may be stored.
  snapshot.set_mac(S(at::RandomBytes(32)));
  auto out = decode({}, snapshot);
  EXPECT_TRUE(out.Err.Is(ErrMismatchingLTHash));
  EXPECT_EQ(out.Err.Message(), "failed to verify patch v1: mismatching LTHash");
  EXPECT_EQ(stored().Version, 0u);
}

// ---- parsing the server's answer --------------------------------------------

binary::Node answer(binary::Attrs collectionAttrs, binary::Value::Nodes children) {
  using binary::Node;
  // Nests the collection in sync and iq, the path on which ParsePatchList looks for it.
  Node collection{"collection", std::move(collectionAttrs), std::move(children)};
  return Node{"iq", {}, binary::Value::Nodes{Node{"sync", {}, binary::Value::Nodes{collection}}}};
}

TEST(ParsePatchList, ReadsSnapshotPatchesAndExternalMutations) {
  using binary::Node;
  Collection col("regular_high", at::RandomBytes(4), at::RandomBytes(32));
  (void)col.Apply({col.Set({"mute", "1"}, at::Value(1))});
  const auto snapshot = col.Snapshot();
  auto p2 = col.Apply({col.Set({"mute", "2"}, at::Value(2))});
  auto p3 = col.Apply({col.Set({"mute", "3"}, at::Value(3)), col.Set({"mute", "4"}, at::Value(4))});
  // The mutations of p3 are copied out before they are cleared from the patch. What goes over the
  // wire is then a patch with only a reference, and the download hands the mutations back.
  proto::SyncdMutations external;
  *external.mutable_mutations() = p3.mutations();
  p3.clear_mutations();
  p3.mutable_externalmutations()->set_directpath("/ext/p3");
  proto::ExternalBlobReference snapRef;
  snapRef.set_directpath("/ext/snap");

  std::vector<std::string> fetched;
  // Records each path before answering, so the test can check which blobs were fetched and in what
  // order. Anything but the snapshot path gets the external mutations.
  DownloadExternalFunc download = [&](const Context&, const proto::ExternalBlobReference& ref) -> Result<Bytes> {
    fetched.push_back(ref.directpath());
    return B(ref.directpath() == "/ext/snap" ? snapshot.SerializeAsString() : external.SerializeAsString());
  };
  auto node = answer({{"name", "regular_high"}, {"has_more_patches", "true"}},
                     {Node{"snapshot", {}, binary::Bytes::Copy(snapRef.SerializeAsString())},
                      Node{"patches", {}, binary::Value::Nodes{Node{"patch", {}, binary::Bytes::Copy(p2.SerializeAsString())},
                                                               Node{"patch", {}, binary::Bytes::Copy(p3.SerializeAsString())}}}});
  auto list = ParsePatchList(Context::Background(), node, download);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ(list->Name, "regular_high");
  EXPECT_TRUE(list->HasMorePatches);
  ASSERT_TRUE(list->Snapshot);
  EXPECT_EQ(list->Snapshot->version().version(), 1u);
  ASSERT_EQ(list->Patches.size(), 2u);
  // Both mutations must come from the download, because p3 was sent without any.
  EXPECT_EQ(list->Patches[1].mutations_size(), 2);
  // The snapshot is fetched first, then the blob of p3. Patch 2 carries its mutations inline and
  // causes no download.
  EXPECT_EQ(fetched, (std::vector<std::string>{"/ext/snap", "/ext/p3"}));

  // A collection with nothing but a name is a valid answer meaning no news, not an error.
  auto bare = ParsePatchList(Context::Background(), answer({{"name", "regular"}}, {}), download);
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->HasMorePatches);
  EXPECT_FALSE(bare->Snapshot);
  EXPECT_TRUE(bare->Patches.empty());
}

TEST(ParsePatchList, MalformedAnswersGiveErrors) {
  using binary::Node;
  proto::SyncdPatch withExternal;
  withExternal.mutable_externalmutations()->set_directpath("/x");
  auto patches = [](std::vector<std::string> raws) {
    binary::Value::Nodes out;
    for (auto& r : raws) out.push_back(Node{"patch", {}, binary::Bytes::Copy(r)});
    return Node{"patches", {}, std::move(out)};
  };
  // The three downloads stand for an empty blob, bytes that end in the middle of a protobuf
  // varint, and a failed transfer.
  auto ok = [](const Context&, const proto::ExternalBlobReference&) -> Result<Bytes> { return Bytes{}; };
  auto garbage = [](const Context&, const proto::ExternalBlobReference&) -> Result<Bytes> { return Bytes{0xff, 0xff}; };
  auto failing = [](const Context&, const proto::ExternalBlobReference&) -> Result<Bytes> {
    return Error::New("download failed with status code 404");
  };
  struct Case {
    const char* name;
    Node node;
    DownloadExternalFunc download;
    std::string want;
  };
  // Empty bytes are a valid protobuf message, so the first of the two patches parses and the error
  // has to name #2, counting from 1. An empty snapshot reference likewise parses and leads on to
  // the download, which is why the last two cases fail there or after it.
  const std::vector<Case> cases = {
      {"no name", answer({}, {}), ok, "name"},
      {"second patch undecodable", answer({{"name", "regular"}}, {patches({"", "\xff\xff"})}), ok,
       "failed to unmarshal patch #2: "},
      {"external mutations empty", answer({{"name", "regular"}}, {patches({withExternal.SerializeAsString()})}), ok,
       "didn't get any mutations from download"},
      {"external mutations undecodable",
       answer({{"name", "regular"}}, {patches({withExternal.SerializeAsString()})}), garbage,
       "failed to unmarshal mutation list: "},
      {"snapshot reference undecodable", answer({{"name", "regular"}}, {Node{"snapshot", {}, binary::Bytes::Copy("\xff")}}),
       ok, "failed to unmarshal snapshot: "},
      {"snapshot download fails", answer({{"name", "regular"}}, {Node{"snapshot", {}, binary::Bytes::Copy("")}}),
       failing, "failed to download external mutations: download failed with status code 404"},
      {"snapshot undecodable", answer({{"name", "regular"}}, {Node{"snapshot", {}, binary::Bytes::Copy("")}}), garbage,
       "failed to unmarshal mutation list: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = ParsePatchList(Context::Background(), c.node, c.download);
    ASSERT_FALSE(list.ok());
    EXPECT_NE(list.error().Message().find(c.want), std::string::npos) << list.error().Message();
  }
}

}  // namespace
}  // namespace tessera::appstate
