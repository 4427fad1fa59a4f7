/*
 * Exercises the schema upgrade code in layers: first the parser of a step's text, then the table
 * built from the embedded files, then whole upgrades on SQLite and Postgres databases. The
 * database tests open the fixture's backend, bring it to a starting state (empty, old, newer than
 * the code, or facing a step that fails), run the upgrade and read the outcome back with SQL or
 * through the store. The version table's single row holds the version and the compat number, which
 * together show how far an upgrade got and which code may still open the database.
 */
#include "tessera/store/sqlstore/upgrade.hpp"

#include <gtest/gtest.h>

#include "tessera/store/sqlstore/store_fixture.hpp"

namespace tessera::store::sqlstore {
namespace {

using sqlstore_test::Backend;
using sqlstore_test::BackendName;
using sqlstore_test::TempDir;
const Context bg = Context::Background();

TEST(ParseUpgradeStep, HeadersModesAndDialectLines) {
  // A header naming one version starts one below it, and without a "compatible with" part the
  // compat number equals the target: "-- v3: Add x" gives 2, 3, 3, while "-- v7 (compatible with
  // v6+)" gives 6, 7, 6. An arrow sets both ends, so "-- v0 -> v9" starts at 0.
  struct Case {
    const char* text;
    int from, to, compat;
    const char* desc;
    // Comes from the optional "-- transaction:" line under the header; without that line the mode
    // is On.
    TxMode mode;
  } cases[] = {
      {"-- v3: Add x\nSELECT 1;", 2, 3, 3, "Add x", TxMode::On},
      {"-- v0 -> v9 (compatible with v8+): Latest schema\n", 0, 9, 8, "Latest schema", TxMode::On},
      {"-- v7 (compatible with v6+): Add lid\n-- transaction: off\n", 6, 7, 6, "Add lid", TxMode::Off},
      {"-- v2 -> v4: Both\n-- transaction: sqlite-fkey-off\n", 2, 4, 4, "Both", TxMode::SQLiteFKeyOff},
  };
  for (const auto& c : cases) {
    auto s = ParseUpgradeStep(c.text, Dialect::SQLite);
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.error().Message();
    EXPECT_EQ(s->From, c.from) << c.text;
    EXPECT_EQ(s->To, c.to) << c.text;
    EXPECT_EQ(s->Compat, c.compat) << c.text;
    EXPECT_EQ(s->Description, c.desc) << c.text;
    EXPECT_EQ(s->Mode, c.mode) << c.text;
  }
  // In order: no header at all, no comment dashes, no colon after the version, a target below the
  // start, and an unknown transaction mode. Each has to be an error rather than fall back to some
  // default.
  for (const char* bad : {"", "v3: no dashes", "-- v3 Add x", "-- v3 -> v2: backwards",
                          "-- v3: x\n-- transaction: sometimes"}) {
    EXPECT_FALSE(ParseUpgradeStep(bad, Dialect::SQLite).ok()) << bad;
  }
  // A dialect section runs until the next "-- only:" line or "-- end only", so the postgres part
  // here is closed by the sqlite3 marker. Lines outside the sections belong to both dialects, and
  // file order is kept.
  const char* mixed =
      "-- v2: Mixed\nCREATE TABLE a (x INTEGER);\n-- only: postgres\nALTER TABLE a ADD COLUMN p bytea;\n"
      "-- only: sqlite3\nALTER TABLE a ADD COLUMN s BLOB;\n-- end only\nCREATE TABLE b (y INTEGER);\n";
  auto sq = ParseUpgradeStep(mixed, Dialect::SQLite);
  auto pg = ParseUpgradeStep(mixed, Dialect::Postgres);
  ASSERT_TRUE(sq.ok() && pg.ok());
  // Compared as whole strings, so this also shows that the header and the marker lines themselves
  // do not end up in the SQL.
  EXPECT_EQ(sq->SQL, "CREATE TABLE a (x INTEGER);\nALTER TABLE a ADD COLUMN s BLOB;\nCREATE TABLE b (y INTEGER);\n");
  EXPECT_EQ(pg->SQL, "CREATE TABLE a (x INTEGER);\nALTER TABLE a ADD COLUMN p bytea;\nCREATE TABLE b (y INTEGER);\n");
}

TEST(UpgradeTable, EmbeddedFilesFormFourteenEntries) {
  auto t = UpgradeTable::Build(EmbeddedUpgradeFiles(), Dialect::SQLite);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Latest(), 15);
  // Entries are looked up by the version they start from. Entry 0 takes an empty database straight
  // to 15, with the same compat number that the chain of single steps ends on.
  ASSERT_TRUE(t->At(0));
  EXPECT_EQ(t->At(0)->To, 15);
  EXPECT_EQ(t->At(0)->Compat, 8);
  // No entry starts at version 1; the single steps begin at 2, the version that kV2Schema
  // recreates.
  EXPECT_FALSE(t->At(1));
  for (int from = 2; from <= 13; ++from) {
    ASSERT_TRUE(t->At(from)) << from;
    EXPECT_EQ(t->At(from)->To, from + 1);
  }
  // Compat is the lowest latest-known version with which code may still open the database. The
  // entry from 6 leads to version 7 but still admits code that knows only 6; the later entries
  // checked here stay at 8.
  EXPECT_EQ(t->At(6)->Compat, 6);
  EXPECT_EQ(t->At(8)->Compat, 8);
  EXPECT_EQ(t->At(9)->Compat, 8);
  EXPECT_EQ(t->At(10)->Compat, 8);
  EXPECT_EQ(t->At(12)->Compat, 8);
  EXPECT_EQ(t->At(13)->Compat, 8);
}

class UpgradeTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // Prepare returns an error text, empty on success. A fatal failure in SetUp keeps gtest from
  // running the test body, so no test works on a half-prepared backend.
  void SetUp() override { ASSERT_EQ(backend_.Prepare(), ""); }
  Dialect D() const { return backend_.dialect(); }
  // params: the SQLite driver switches of the address.
  std::shared_ptr<Database> Open(const std::string& params = "?_foreign_keys=on") {
    std::string address = backend_.Address();
    // Everything from the first '?' on is replaced by params. If the address has no '?', find
    // gives npos, substr keeps the whole address and params is simply appended. Postgres addresses
    // are used as they are.
    if (D() == Dialect::SQLite) address = address.substr(0, address.find('?')) + params;
    auto r = Database::Open(D(), address);
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : nullptr;
  }
  // The upgrade as the store's own schema needs it: the embedded files and the tessera_version
  // table. An error from building the table comes back the same way as one from running the steps.
  Error RunUpgrade(Database& db) {
    auto t = UpgradeTable::Build(EmbeddedUpgradeFiles(), D());
    if (!t.ok()) return t.error();
    return Upgrade(bg, db, *t, "tessera_version", *log::Noop());
  }
  // Sorted by name so that the result can be compared with a literal list. On Postgres only the
  // current schema counts, so tables of other schemas do not show up.
  std::vector<std::string> Tables(Database& db) const {
    std::vector<std::string> out;
    auto rows = db.Query(bg, DialectSQL{"SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
                                        "SELECT table_name FROM information_schema.tables "
                                        "WHERE table_schema=current_schema() ORDER BY table_name"});
    for (const auto& r : *rows) out.push_back(r.Text(0));
    return out;
  }
  // A text for before-and-after comparison within one dialect; the two forms differ. SQLite gives
  // its stored CREATE statements, indexes included, while Postgres gives only table, column and
  // data type, so a changed constraint or index would not show there.
  std::string Schema(Database& db) const {
    std::string s;
    auto rows = db.Query(bg, DialectSQL{"SELECT sql FROM sqlite_master ORDER BY name",
                                        "SELECT table_name || '.' || column_name || ' ' || data_type "
                                        "FROM information_schema.columns WHERE table_schema=current_schema() "
                                        "ORDER BY table_name, ordinal_position"});
    for (const auto& r : *rows) s += r.Text(0) + "\n";
    return s;
  }
  static std::pair<int64_t, int64_t> Version(Database& db) {
    auto rows = *db.Query(bg, "SELECT version, compat FROM tessera_version");
    EXPECT_EQ(rows.size(), 1u);
    // Without a row, the pair -1, -1 makes the caller's comparison fail instead of reading past
    // the end.
    return rows.empty() ? std::pair<int64_t, int64_t>{-1, -1} : std::pair{rows[0].Int(0), rows[0].Int(1)};
  }
  static bool HasTable(Database& db, const std::string& name) {
    // The query gives a row only if the table exists. A failed query also returns false, but it is
    // recorded as a test failure, so a caller expecting false does not pass by accident.
    auto r = db.QueryRow(bg, statements::TableExists, {name});
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() && r->has_value();
  }

  Backend backend_{GetParam()};
};
INSTANTIATE_BOTH(UpgradeTest);

// Cases that only one dialect has.
class SQLiteUpgradeTest : public UpgradeTest {};
// gtest binds the dialect values to a fixture class, so an empty subclass is enough to keep its
// tests from running on the other dialect.
INSTANTIATE_TEST_SUITE_P(SQLiteOnly, SQLiteUpgradeTest, ::testing::Values(Dialect::SQLite), BackendName);
class PostgresUpgradeTest : public UpgradeTest {};
INSTANTIATE_TEST_SUITE_P(PostgresOnly, PostgresUpgradeTest, ::testing::Values(Dialect::Postgres), BackendName);

TEST_P(UpgradeTest, FreshFileReachesLatestAndReopeningChangesNothing) {
  auto db = Open();
  ASSERT_TRUE(RunUpgrade(*db).ok());
  // Has to stay in name order, as Tables returns it, and includes the version table itself. A step
  // that adds or drops a table changes this list.
  std::vector<std::string> want = {
      "tessera_app_state_mutation_macs", "tessera_app_state_sync_keys", "tessera_app_state_version",
      "tessera_chat_settings", "tessera_contacts", "tessera_device", "tessera_event_buffer",
      "tessera_identity_keys", "tessera_inbound_records", "tessera_lid_map", "tessera_message_secrets",
      "tessera_outbox_records", "tessera_pre_keys", "tessera_privacy_tokens", "tessera_run_spans", "tessera_sender_keys",
      "tessera_sent_texts", "tessera_sessions", "tessera_version"};
  EXPECT_EQ(Tables(*db), want);
  EXPECT_EQ(Version(*db), (std::pair<int64_t, int64_t>{15, 8}));
  std::string before = Schema(*db);
  // Closed first, so that the second run works from what was stored and not from state held by
  // this handle.
  db->Close();

  auto again = Open();
  ASSERT_TRUE(RunUpgrade(*again).ok());
  EXPECT_EQ(Schema(*again), before);
  EXPECT_EQ(Version(*again), (std::pair<int64_t, int64_t>{15, 8}));
}

TEST_P(SQLiteUpgradeTest, ForeignKeysOffFailsAndCreatesNothing) {
  // SQLite leaves foreign keys off on a connection by default, so opening without the switch gives
  // the refused state.
  auto db = Open("");
  Error err = RunUpgrade(*db);
  EXPECT_TRUE(err.Is(ErrForeignKeysDisabled));
  EXPECT_EQ(err.Message(), "foreign keys are not enabled");
  // Not even the version table may exist, which shows that the check comes before the first write.
  EXPECT_TRUE(Tables(*db).empty());
}

TEST_P(UpgradeTest, NewerFilesOpenWhileCompatibleAndFailOtherwise) {
  auto db = Open();
  // Written by imagined newer code: version 16, usable by code that knows at least 15. The latest
  // version known here is 15, and 15 >= 15, so the upgrade succeeds without running a step.
  ASSERT_TRUE(db->ExecScript(bg, "CREATE TABLE tessera_version (version INTEGER, compat INTEGER);"
                                 "INSERT INTO tessera_version VALUES (16, 15);").ok());
  ASSERT_TRUE(RunUpgrade(*db).ok());
  // No store table was added and the version row was not lowered to 15; otherwise the newer code
  // would later run its steps a second time.
  EXPECT_EQ(Tables(*db), std::vector<std::string>{"tessera_version"});
  EXPECT_EQ(Version(*db), (std::pair<int64_t, int64_t>{16, 15}));

  // Now compat is 16, one above the known 15, so opening has to fail. The message names all three
  // numbers: 17, 16 and 15.
  ASSERT_TRUE(db->ExecScript(bg, "UPDATE tessera_version SET version=17, compat=16").ok());
  Error err = RunUpgrade(*db);
  EXPECT_TRUE(err.Is(ErrUnsupportedSchemaVersion));
  EXPECT_EQ(err.Message(),
            "unsupported database schema version: currently on v17 (compatible down to v16), latest known: v15");
}

// The schema as it was at version 2, with a version table from before the
// compat column existed (its device row, with an account JID in the old form
// with ".0", is inserted by the test).
const char* kV2Schema = R"(
CREATE TABLE tessera_version (version INTEGER);
INSERT INTO tessera_version VALUES (2);
CREATE TABLE tessera_device (
  jid TEXT PRIMARY KEY,
  registration_id BIGINT NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),
  noise_key bytea NOT NULL CHECK ( length(noise_key) = 32 ),
  identity_key bytea NOT NULL CHECK ( length(identity_key) = 32 ),
  signed_pre_key bytea NOT NULL CHECK ( length(signed_pre_key) = 32 ),
  signed_pre_key_id INTEGER NOT NULL CHECK ( signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216 ),
  signed_pre_key_sig bytea NOT NULL CHECK ( length(signed_pre_key_sig) = 64 ),
  adv_key bytea NOT NULL, adv_details bytea NOT NULL,
  adv_account_sig bytea NOT NULL CHECK ( length(adv_account_sig) = 64 ),
  adv_account_sig_key bytea NOT NULL CHECK ( length(adv_account_sig_key) = 32 ),
  adv_device_sig bytea NOT NULL CHECK ( length(adv_device_sig) = 64 ),
  platform TEXT NOT NULL DEFAULT '', business_name TEXT NOT NULL DEFAULT '', push_name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE tessera_sessions (
  our_jid TEXT, their_id TEXT, session bytea,
  PRIMARY KEY (our_jid, their_id),
  FOREIGN KEY (our_jid) REFERENCES tessera_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
)";

TEST_P(UpgradeTest, OldFileIsUpgradedStepByStep) {
  // The default params switch foreign keys on. SQLite needs that for the ON UPDATE CASCADE in
  // kV2Schema to carry a rewritten jid into tessera_sessions.
  auto db = Open();
  ASSERT_TRUE(db->ExecScript(bg, kV2Schema).ok());
  // Zero bytes of just the lengths that the CHECK constraints demand: 32 for keys, 64 for
  // signatures.
  const Bytes z32(32, 0), z64(64, 0);
  // Values go in by column position, so their order has to follow kV2Schema. Only adv_key ($4) and
  // adv_details ($5) have no length check and can be single bytes.
  ASSERT_TRUE(db->Exec(bg, "INSERT INTO tessera_device VALUES ($1, 42, $2, $2, $2, 1, $3, $4, $5, $3, $2, $3, "
                           "'android', '', 'Op')",
                       {"628123.0:7@s.whatsapp.net", z32, z64, Bytes{1}, Bytes{2}}).ok());
  // Inserted after the device row, because our_jid refers to it.
  ASSERT_TRUE(db->Exec(bg, "INSERT INTO tessera_sessions VALUES ($1, '628999:0', $2)",
                       {"628123.0:7@s.whatsapp.net", Bytes{0xaa, 0xbb}}).ok());
  Error err = RunUpgrade(*db);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Version(*db), (std::pair<int64_t, int64_t>{15, 8}));
  auto dev = *db->QueryRow(bg, "SELECT jid, lid, facebook_uuid, push_name FROM tessera_device");
  ASSERT_TRUE(dev);
  // The ".0" between user and device is gone: 628123.0:7 became 628123:7.
  EXPECT_EQ(dev->Text(0), "628123:7@s.whatsapp.net");
  // kV2Schema has neither lid nor facebook_uuid; a row from before those columns reads NULL in
  // both.
  EXPECT_TRUE(dev->IsNull(1));
  EXPECT_TRUE(dev->IsNull(2));
  EXPECT_EQ(dev->Text(3), "Op");
  // The new jid reached the session through the cascade.
  auto sess = *db->QueryRow(bg, "SELECT our_jid, session FROM tessera_sessions");
  ASSERT_TRUE(sess);
  EXPECT_EQ(sess->Text(0), "628123:7@s.whatsapp.net");
  EXPECT_EQ(sess->Blob(1), (Bytes{0xaa, 0xbb}));
  for (const char* t : {"tessera_message_secrets", "tessera_privacy_tokens", "tessera_lid_map", "tessera_event_buffer",
                        "tessera_outbox_records", "tessera_run_spans", "tessera_inbound_records", "tessera_sent_texts"})
    EXPECT_TRUE(HasTable(*db, t)) << t;
  EXPECT_FALSE(HasTable(*db, "tessera_run_times"));  // its rows moved to tessera_run_spans
}

// Records written by version 12 keep working after the steps to 15: an
// outbox record without a row key comes with its sent text (by which the
// gateway tells its row), and handled messages and cleared buffered events
// count as settled (and handled messages as acknowledged) when they were
// written, so that they can be pruned.
TEST_P(UpgradeTest, RecordsOfVersion12AreKeptAndSettled) {
  auto db = Open();
  // A file of version 2 brought to 12 by the steps of that time.
  ASSERT_TRUE(db->ExecScript(bg, kV2Schema).ok());
  // A table that ends at version 12. rfind with position 0 can match only at the start, so it
  // serves as a prefix test. The "00-" file is left out along with the three later steps, since it
  // leads straight to the latest version.
  std::vector<EmbeddedFile> upTo12;
  for (const auto& f : EmbeddedUpgradeFiles()) {
    if (f.Name.rfind("00-", 0) != 0 && f.Name.rfind("13-", 0) != 0 && f.Name.rfind("14-", 0) != 0 &&
        f.Name.rfind("15-", 0) != 0) {
      upTo12.push_back(f);
    }
  }
  // Exactly four files must have been dropped. If a file is renamed or a new step is added, this
  // stops the test here instead of letting it start from another version.
  ASSERT_EQ(upTo12.size() + 4, EmbeddedUpgradeFiles().size());
  auto t12 = UpgradeTable::Build(upTo12, D());
  ASSERT_TRUE(t12.ok()) << t12.error().Message();
  ASSERT_TRUE(Upgrade(bg, *db, *t12, "tessera_version", *log::Noop()).ok());
  ASSERT_EQ(Version(*db), (std::pair<int64_t, int64_t>{12, 8}));
  const Bytes z32(32, 0), z64(64, 0);
  const std::string jid = "628123:7@s.whatsapp.net";
  // Names its columns, unlike the insert into the version 2 table, so that the columns not listed
  // take their defaults.
  ASSERT_TRUE(db->Exec(bg, "INSERT INTO tessera_device (jid, registration_id, noise_key, identity_key, signed_pre_key, "
                           "signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig, "
                           "adv_account_sig_key, adv_device_sig) VALUES ($1, 42, $2, $2, $2, 1, $3, $2, $2, $3, $2, $3)",
                       {jid, z32, z64}).ok());
  // The outbox record and the sent text share the message ID OLD5, which is what links them. Of
  // the inbound records, A (1) is handled and written at 200, while B (0) is still pending and
  // written at 300.
  ASSERT_TRUE(db->ExecScript(bg, "INSERT INTO tessera_outbox_records VALUES ('" + jid + "', 5, 'OLD5', true, 100);"
                                 "INSERT INTO tessera_sent_texts VALUES ('" + jid + "', 'OLD5', '6281@s.whatsapp.net', "
                                 "'Trx 5 sukses', 100);"
                                 "INSERT INTO tessera_inbound_records VALUES ('" + jid + "', '62811', 'A', 1, 'w', 1, 200),"
                                 "('" + jid + "', '62811', 'B', 0, 'w', 1, 300);").ok());
  // The first event has no plaintext left (NULL) and counts as cleared; the second still holds
  // one. Their insert times, 400 and 500, also fix the order in which they are read below.
  ASSERT_TRUE(db->Exec(bg, "INSERT INTO tessera_event_buffer VALUES ($1, $2, NULL, 1, 400), ($1, $3, $4, 1, 500)",
                       {jid, Bytes(32, 1), Bytes(32, 2), Bytes{7}}).ok());

  ASSERT_TRUE(RunUpgrade(*db).ok());
  EXPECT_EQ(Version(*db), (std::pair<int64_t, int64_t>{15, 8}));
  // Read through the store and not with plain SQL, so the upgraded rows are also shown to suit the
  // code that uses them.
  SQLStore store(db, jid, log::Noop());
  auto recs = store.GetOutboxRecords(bg);
  ASSERT_TRUE(recs.ok()) << recs.error().Message();
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ(recs->at(5).MessageID, "OLD5");
  EXPECT_TRUE(recs->at(5).Acked);
  // The old record had no row key, so it reads as empty; chat and text below come from the sent
  // text.
  EXPECT_EQ(recs->at(5).Key, "");
  EXPECT_EQ(recs->at(5).Chat, "6281@s.whatsapp.net");
  EXPECT_EQ(recs->at(5).Text, "Trx 5 sukses");
  // Gives the first column of each row as text, with "NULL" for a missing value, so one comparison
  // covers both settled and unsettled rows in the order of the query.
  auto settled = [&](const std::string& sql) {
    auto r = db->Query(bg, sql);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    std::vector<std::string> out;
    if (r.ok()) for (const auto& row : *r) out.push_back(row.IsNull(0) ? "NULL" : std::to_string(row.Int(0)));
    return out;
  };
  // A takes its own write time, 200, as the time it was handled.
  EXPECT_EQ(settled("SELECT handled_timestamp FROM tessera_inbound_records ORDER BY message_id"),
            (std::vector<std::string>{"200", "NULL"}));  // the Pending one is not settled
  EXPECT_EQ(settled("SELECT acked_timestamp FROM tessera_inbound_records ORDER BY message_id"),
            (std::vector<std::string>{"200", "NULL"}));
  EXPECT_EQ(settled("SELECT cleared_timestamp FROM tessera_event_buffer ORDER BY insert_timestamp"),
            (std::vector<std::string>{"400", "NULL"}));  // the one still holding its plaintext is not
}

TEST_P(UpgradeTest, FailingStepStopsAtLastCompletedVersion) {
  auto db = Open();
  // The second step fails on its last statement, after its CREATE TABLE has already succeeded, so
  // there is something to roll back.
  std::vector<EmbeddedFile> files = {
      {"a", "-- v1: First\nCREATE TABLE one (x INTEGER);"},
      {"b", "-- v2: Second\nCREATE TABLE two (x INTEGER);\nINSERT INTO nowhere VALUES (1);"},
      {"c", "-- v3: Third\nCREATE TABLE three (x INTEGER);"},
  };
  auto t = UpgradeTable::Build(files, D());
  ASSERT_TRUE(t.ok());
  Error err = Upgrade(bg, *db, *t, "v", *log::Noop());
  ASSERT_FALSE(err.ok());
  // Only the start is compared, because the rest is the database's own error text, which differs
  // between dialects.
  EXPECT_EQ(err.Message().rfind("failed to run upgrade v1->v2: ", 0), 0u) << err.Message();
  // The first step and its version row were kept, so a later run would resume at 1.
  EXPECT_EQ((*db->QueryRow(bg, "SELECT version, compat FROM v"))->Int(0), 1);
  EXPECT_TRUE(HasTable(*db, "one"));
  // The table created by the failing step went away with its transaction.
  EXPECT_FALSE(HasTable(*db, "two"));
}

TEST_P(SQLiteUpgradeTest, ForeignKeyOffStepIsCheckedBeforeCommit) {
  auto db = Open();
  // Row 5 in c has no parent in p. With enforcement off the insert itself succeeds, so only a
  // check of the foreign keys at the end of the step can find it.
  std::vector<EmbeddedFile> files = {
      {"a", "-- v1: Parent\nCREATE TABLE p (id INTEGER PRIMARY KEY);\n"
            "CREATE TABLE c (pid INTEGER REFERENCES p(id));"},
      {"b", "-- v2: Orphan\n-- transaction: sqlite-fkey-off\nINSERT INTO c VALUES (5);"},
  };
  auto t = UpgradeTable::Build(files, Dialect::SQLite);
  ASSERT_TRUE(t.ok());
  Error err = Upgrade(bg, *db, *t, "v", *log::Noop());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Message().find("failed to run upgrade v1->v2: foreign key check"), std::string::npos)
      << err.Message();
  EXPECT_EQ((*db->QueryRow(bg, "SELECT COUNT(*) FROM c"))->Int(0), 0);
  EXPECT_EQ((*db->QueryRow(bg, "PRAGMA foreign_keys"))->Int(0), 1);
}

// The version table is looked up in the schema the store's tables go to: a
// version table of another schema (another gateway's store in the same
// database) is not this store's.
TEST_P(PostgresUpgradeTest, VersionTableOfAnotherSchemaIsNotOurs) {
  auto db = Open();
  // If this row were taken for the store's own, the upgrade would start at version 9 and run steps
  // against tables that the current schema does not have.
  ASSERT_TRUE(db->ExecScript(bg, "CREATE SCHEMA other; CREATE TABLE other.tessera_version (version INTEGER, compat "
                                 "INTEGER); INSERT INTO other.tessera_version VALUES (9, 8);").ok());
  Error err = RunUpgrade(*db);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Version(*db), (std::pair<int64_t, int64_t>{15, 8}));
  EXPECT_TRUE(HasTable(*db, "tessera_device"));
}

}  // namespace
}  // namespace tessera::store::sqlstore
