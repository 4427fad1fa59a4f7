#include <fstream>

#include "tessera/util/keys/keys.hpp"
#include "tessera/store/sqlstore/store_fixture.hpp"

namespace sqlstore_test {
namespace {

TEST(ContainerOpen, DialectsAndBadFiles) {
  TempDir dir;
  auto bad = Container::New(bg, "mysql", "file:" + dir.File("x.db"), log::Noop());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unknown dialect 'mysql'");

  auto noFK = Container::New(bg, "sqlite3", "file:" + dir.File("nofk.db"), log::Noop());
  ASSERT_FALSE(noFK.ok());
  EXPECT_EQ(noFK.error().Message(), "failed to upgrade database: foreign keys are not enabled");

  std::ofstream(dir.File("wa.db")) << "this is not a database, just some text that is long enough" << std::string(200, '.');
  auto junk = Container::New(bg, "sqlite3", "file:" + dir.File("wa.db") + "?_foreign_keys=on", log::Noop());
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().Message(), "failed to open database: file is not a database");
}

class EmptyStoreTest : public StoreTest {
 protected:
  EmptyStoreTest() { pairOnSetUp_ = false; }
};
INSTANTIATE_BOTH(EmptyStoreTest);

TEST_P(EmptyStoreTest, GivesAFreshUnpairedDevice) {
  auto d = container_->GetFirstDevice(bg);
  ASSERT_TRUE(d.ok());
  const Device& dev = **d;
  EXPECT_FALSE(dev.ID);
  EXPECT_FALSE(dev.Initialized);
  EXPECT_FALSE(dev.Sessions);
  EXPECT_EQ(dev.Container.get(), container_.get());
  EXPECT_EQ(dev.SignedPreKey.KeyID, 1u);
  ASSERT_TRUE(dev.SignedPreKey.Signature);
  std::vector<uint8_t> msg = {0x05};
  msg.insert(msg.end(), dev.SignedPreKey.Pub.begin(), dev.SignedPreKey.Pub.end());
  EXPECT_TRUE(keys::VerifySignature(dev.IdentityKey.Pub, msg, *dev.SignedPreKey.Signature));
  EXPECT_NE(dev.NoiseKey.Priv, dev.IdentityKey.Priv);
  EXPECT_NE(dev.AdvSecretKey, (std::array<uint8_t, 32>{}));
  // Nothing is saved until pairing.
  auto again = container_->GetFirstDevice(bg);
  ASSERT_TRUE(again.ok());
  EXPECT_NE((*again)->IdentityKey.Priv, dev.IdentityKey.Priv);
  EXPECT_TRUE((*d)->Save(bg).Is(ErrDeviceIDMustBeSet));
  EXPECT_TRUE(container_->DeleteDevice(bg, dev).Is(ErrDeviceIDMustBeSet));
}

class ContainerTest : public StoreTest {};
INSTANTIATE_BOTH(ContainerTest);

TEST_P(ContainerTest, SavedDeviceLoadsBackAfterReopening) {
  ASSERT_TRUE(device_->Delete(bg).ok());
  device_ = container_->NewDevice();
  device_->ID = MustJID("628111:3@s.whatsapp.net");
  device_->Account = TestAccount();
  device_->Platform = "android";
  device_->LID = MustJID("987654:3@lid");
  device_->PushName = "Operator";
  device_->BusinessName = "Shop";
  device_->FacebookUUID = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(device_->Save(bg).ok());
  EXPECT_TRUE(device_->Initialized);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_device WHERE facebook_uuid='12345678-9abc-def0-0102-030405060708'"), 1);
  container_->Close();
  Open();
  auto loaded = container_->GetFirstDevice(bg);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  const Device& d = **loaded;
  ASSERT_TRUE(d.ID);
  EXPECT_EQ(d.ID->String(), "628111:3@s.whatsapp.net");
  EXPECT_EQ(d.LID.String(), "987654:3@lid");
  EXPECT_EQ(d.NoiseKey, device_->NoiseKey);
  EXPECT_EQ(d.IdentityKey, device_->IdentityKey);
  EXPECT_EQ(d.SignedPreKey, device_->SignedPreKey);
  EXPECT_EQ(d.RegistrationID, device_->RegistrationID);
  EXPECT_EQ(d.AdvSecretKey, device_->AdvSecretKey);
  ASSERT_TRUE(d.Account);
  EXPECT_EQ(d.Account->SerializeAsString(), TestAccount().SerializeAsString());
  EXPECT_EQ(d.Platform, "android");
  EXPECT_EQ(d.PushName, "Operator");
  EXPECT_EQ(d.BusinessName, "Shop");
  EXPECT_EQ(d.FacebookUUID, device_->FacebookUUID);
  EXPECT_TRUE(d.Initialized);
  EXPECT_TRUE(d.Sessions && d.PreKeys && d.EventBuffer && d.LIDs && d.Container);

  auto byJID = container_->GetDevice(bg, *d.ID);
  ASSERT_TRUE(byJID.ok() && *byJID);
  auto none = container_->GetDevice(bg, MustJID("1:1@s.whatsapp.net"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST_P(ContainerTest, SavingAgainUpdatesNamesButNeverKeys) {
  Device changed = *device_;
  changed.Initialized = false;
  changed.PushName = "New name";
  changed.NoiseKey = keys::NewKeyPair();
  changed.RegistrationID = device_->RegistrationID + 1;
  ASSERT_TRUE(container_->PutDevice(bg, changed).ok());
  auto d = container_->GetDevice(bg, *device_->ID);
  ASSERT_TRUE(d.ok() && *d);
  EXPECT_EQ((*d)->PushName, "New name");
  EXPECT_EQ((*d)->NoiseKey, device_->NoiseKey);
  EXPECT_EQ((*d)->RegistrationID, device_->RegistrationID);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_device"), 1);
}

TEST_P(ContainerTest, RowWithShortKeyFailsToLoad) {
  // The table's own check would refuse the short key; a damaged file may
  // still hold one.
  ForceBlobLength("tessera_device", "noise_key", 31);
  auto d = container_->GetFirstDevice(bg);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Is(ErrInvalidLength));
  std::vector<std::shared_ptr<Device>> all;
  EXPECT_TRUE(container_->GetAllDevices(bg, all).Is(ErrInvalidLength));
  EXPECT_TRUE(all.empty());
}

TEST_P(ContainerTest, DeletingTheDeviceCascadesToItsRowsOnly) {
  auto other = Pair("628222:1@s.whatsapp.net");
  for (auto& d : {device_, other}) {
    ASSERT_TRUE(d->Identities->PutIdentity(bg, "628999:0", keys::Key32{1}).ok());
    ASSERT_TRUE(d->Sessions->PutSession(bg, "628999:0", std::vector<uint8_t>{1}).ok());
    ASSERT_TRUE(d->PreKeys->GetOrGenPreKeys(bg, 2).ok());
    ASSERT_TRUE(d->SenderKeys->PutSenderKey(bg, "1@g.us", "628999:0", std::vector<uint8_t>{1}).ok());
    ASSERT_TRUE(d->AppState->PutAppStateVersion(bg, "regular", 1, {}).ok());
    ASSERT_TRUE(d->AppState->PutAppStateMutationMACs(bg, "regular", 1, {{Bytes(32, 1), Bytes(32, 2)}}).ok());
    ASSERT_TRUE(d->AppStateKeys->PutAppStateSyncKey(bg, Bytes{1}, {Bytes{2}, Bytes{3}, 5}).ok());
    ASSERT_TRUE(d->Contacts->PutPushName(bg, MustJID("628999@s.whatsapp.net"), "x").ok());
    ASSERT_TRUE(d->ChatSettings->PutPinned(bg, MustJID("628999@s.whatsapp.net"), true).ok());
    ASSERT_TRUE(d->MsgSecrets->PutMessageSecret(bg, MustJID("1@g.us"), MustJID("628999@s.whatsapp.net"), "id",
                                                std::vector<uint8_t>{1}).ok());
    ASSERT_TRUE(d->PrivacyTokens->PutPrivacyTokens(bg, {{MustJID("628999@s.whatsapp.net"), Bytes{1}, {}}}).ok());
    ASSERT_TRUE(d->EventBuffer->PutBufferedEvent(bg, CiphertextHash{7}, std::vector<uint8_t>{1}, {}).ok());
  }
  ASSERT_TRUE(device_->LIDs->PutLIDMapping(bg, MustJID("987@lid"), MustJID("628999@s.whatsapp.net")).ok());

  ASSERT_TRUE(device_->Delete(bg).ok());
  EXPECT_FALSE(device_->ID);
  EXPECT_TRUE(device_->LID.IsEmpty());
  const char* perDevice[][2] = {
      {"tessera_identity_keys", "our_jid"},   {"tessera_sessions", "our_jid"},
      {"tessera_pre_keys", "jid"},            {"tessera_sender_keys", "our_jid"},
      {"tessera_app_state_version", "jid"},   {"tessera_app_state_mutation_macs", "jid"},
      {"tessera_app_state_sync_keys", "jid"}, {"tessera_contacts", "our_jid"},
      {"tessera_chat_settings", "our_jid"},   {"tessera_message_secrets", "our_jid"},
      {"tessera_event_buffer", "our_jid"},
  };
  for (auto& t : perDevice) {
    std::string sql = fmt::format("SELECT COUNT(*) FROM {} WHERE {}=$1", t[0], t[1]);
    EXPECT_EQ(Count(sql, {"628111:3@s.whatsapp.net"}), 0) << t[0];
    EXPECT_EQ(Count(sql, {"628222:1@s.whatsapp.net"}), t[0] == std::string("tessera_pre_keys") ? 2 : 1) << t[0];
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_privacy_tokens"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_lid_map"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_device"), 1);
}

class PostgresStoreTest : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(PostgresOnly, PostgresStoreTest, ::testing::Values(Dialect::Postgres), BackendName);

// The server going away under a live store: calls fail with errors while it
// is down, and the same store works again once it is back.
TEST_P(PostgresStoreTest, ServerRestartGivesErrorsThenRecovery) {
  auto* srv = backend_.Server();
  ASSERT_TRUE(S().PutSession(bg, "628:0", Bytes{1}).ok());

  srv->Stop();
  EXPECT_FALSE(S().PutSession(bg, "628:0", Bytes{2}).ok());
  EXPECT_FALSE(S().GetSession(bg, "628:0").ok());
  EXPECT_FALSE(S().DoDecryptionTxn(bg, [&](const Context& tx) { return S().PutSession(tx, "628:1", Bytes{3}); }).ok());
  EXPECT_FALSE(container_->GetFirstDevice(bg).ok());

  ASSERT_TRUE(srv->Restart().ok());
  auto back = S().GetSession(bg, "628:0");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(**back, Bytes{1});
  ASSERT_TRUE(S().PutSession(bg, "628:0", Bytes{2}).ok());

  // A restart while the store is idle costs no call at all.
  ASSERT_TRUE(srv->Restart().ok());
  back = S().GetSession(bg, "628:0");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(**back, Bytes{2});

  // A connection lost inside a transaction fails the transaction, which
  // keeps none of its writes; the next call connects again.
  Error err = S().DoDecryptionTxn(bg, [&](const Context& tx) -> Error {
    TRY(S().PutSession(tx, "628:5", Bytes{5}));
    EXPECT_TRUE(srv->Restart().ok());
    return S().PutSession(tx, "628:6", Bytes{6});
  });
  EXPECT_FALSE(err.ok());
  auto has = S().HasSession(bg, "628:5");
  ASSERT_TRUE(has.ok()) << has.error().Message();
  EXPECT_FALSE(*has);
}

// Two stores in one database, each in a schema of its own (search_path in
// the address): neither sees the other's tables or device.
TEST_P(PostgresStoreTest, SchemaOfItsOwnThroughSearchPath) {
  ASSERT_TRUE(DB().ExecScript(bg, "CREATE SCHEMA wa02").ok());
  auto other = Container::New(bg, "postgres", backend_.Address() + "?options=-csearch_path%3Dwa02", log::Noop());
  ASSERT_TRUE(other.ok()) << other.error().Message();
  auto fresh = (*other)->GetFirstDevice(bg);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_FALSE((*fresh)->ID);  // the device of the public schema is not this store's
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='wa02' "
                  "AND table_name LIKE 'tessera\\_%'"),
            19);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_device"), 1);
}

TEST(ContainerOpen, UnreachablePostgresFailsToOpen) {
  // A port nobody listens on (the server of this binary is not involved).
  auto c = Container::New(bg, "postgres", "postgres://u:Hidden-pw@127.0.0.1:1/wa?connect_timeout=2", log::Noop());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message().rfind("failed to open database: ", 0), 0u) << c.error().Message();
  EXPECT_EQ(c.error().Message().find("Hidden-pw"), std::string::npos) << c.error().Message();
}

}  // namespace
}  // namespace sqlstore_test
