// The inbound handler against a real MariaDB; replies are recorded instead
// of sent.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "database/db.hpp"
#include "libs/inbox_row.hpp"
#include "libs/whatsapp_handler.hpp"
#include "support/mariadb/mariadb_server.hpp"

namespace lintas {
namespace {

namespace ev = tessera::events;
namespace types = tessera::types;
using namespace std::chrono_literals;

struct Row {
  std::string waktu, user, pengirim, pesan, kode, expectKode;
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    srv_ = testing::SharedMariaDb(&err);
    ASSERT_NE(srv_, nullptr) << err;
    name_ = testing::UniqueDatabaseName("inbox");
    ASSERT_FALSE(srv_->CreateIrsDatabase(name_));
    auto db = DB::Open(srv_->DsnFor(name_));
    ASSERT_TRUE(db.ok());
    db_ = *db;
    h_.Db = db_;
    h_.Config.UserTerminal = "lintas";
    h_.Config.PesanProses = "Pesan anda sedang diproses...";
    h_.Jalurharga = "JALUR-1";
    h_.StartedTime = std::chrono::system_clock::now() - 10s;
    h_.PrintLog = [this](std::string_view t) { logs_.emplace_back(t); };
    h_.LoggedOut = [this] { ++loggedOut_; };
    h_.Send = [this](const types::JID& to, const std::string& text, const std::string& id,
                     std::function<void(tessera::Error)> done) {
      replies_.emplace_back(to.String(), text);
      replyIds_.push_back(id);
      done(tessera::Error());
    };
    h_.LookupLID = [](const types::JID& lid) {
      return lid.User == "111222333" ? types::NewJID("6281777", types::DefaultUserServer) : types::JID{};
    };
  }
  void TearDown() override {
    if (db_) db_->Close();
  }

  static ev::EventPtr Msg(const std::string& sender, const std::string& id, const std::string& text,
                          std::function<void(ev::Message&)> tweak = {}) {
    auto m = std::make_shared<ev::Message>();
    auto parsed = types::ParseJID(sender);
    EXPECT_TRUE(parsed.ok()) << sender;
    m->Info.Sender = *parsed;
    m->Info.Chat = parsed->ToNonAD();
    m->Info.ID = id;
    m->Info.Timestamp = std::chrono::system_clock::now();
    auto pm = std::make_shared<tessera::proto::Message>();
    pm->set_conversation(text);
    m->Message = pm;
    if (tweak) tweak(*m);
    return m;
  }

  // Every inbox row, with the digest MariaDB computes for the expected input.
  std::vector<Row> Rows() {
    auto r = db_->Query(
        "SELECT DATE_FORMAT(tgl_entri, '%Y/%m/%d %H:%i:%s'), userserver, pengirim, pesan, kode, "
        "md5(sha1(CONCAT(pengirim, DATE_FORMAT(tgl_entri, '%Y/%m/%d %H:%i:%s'), pesan, 'JALUR-1'))) "
        "FROM pesanterimacentergt ORDER BY idpesanterima");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    std::vector<Row> out;
    if (r.ok()) {
      for (auto& row : r->rows) out.push_back(Row{*row[0], *row[1], *row[2], *row[3], *row[4], *row[5]});
    }
    return out;
  }

  testing::MariaDbServer* srv_ = nullptr;
  std::string name_;
  std::shared_ptr<DB> db_;
  WhatsAppHandler h_;
  std::vector<std::string> logs_;
  std::vector<std::pair<std::string, std::string>> replies_;
  std::vector<std::string> replyIds_;  // by reply
  int loggedOut_ = 0;
};

TEST_F(HandlerTest, PrivateTextGivesOneRowAndTheReply) {
  const std::string text = "TRX 'x' \"y\" \\ 😀 '); DELETE FROM info; --";
  h_.WhatsappEventHandler(Msg("6281234567890:3@s.whatsapp.net", "ID1", text));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, "lintas");
  EXPECT_EQ(rows[0].pengirim, "081234567890");
  EXPECT_EQ(rows[0].pesan, text);
  EXPECT_TRUE(std::regex_match(rows[0].waktu, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(rows[0].kode, rows[0].expectKode);
  // Answered at the account, not at the linked device it was written on.
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0], std::make_pair(std::string("6281234567890@s.whatsapp.net"), h_.Config.PesanProses));
}

// A message sent before this run started is taken only when it was sent while
// an earlier run was up (it may have reached that run, which died).
TEST(AcceptMessageTest, OlderMessagesOnlyFromTheSpansOfEarlierRuns) {
  using Clock = std::chrono::system_clock;
  using std::chrono::milliseconds;
  const Clock::time_point start = Clock::time_point(std::chrono::seconds(1700001000));
  // The run before: up from 1700000000.4 to its last mark at 1700000500.7;
  // the one before that from 1699990000 to 1699990010 (newest first).
  const std::vector<tessera::store::RunSpan> runs{
      {Clock::time_point(milliseconds(1700000000400)), Clock::time_point(milliseconds(1700000500700))},
      {Clock::time_point(milliseconds(1699990000000)), Clock::time_point(milliseconds(1699990010000))}};
  const struct {
    const char* name;
    int64_t sent;  // whole seconds, as message timestamps are
    bool withRuns, want;
  } cases[] = {
      {"at the start", 1700001000, true, true},
      {"after the start", 1700001005, false, true},
      {"between the runs", 1700000800, true, false},
      {"in the run before", 1700000200, true, true},
      {"in the second the run before started", 1700000000, true, true},
      {"between the two runs before", 1699999999, true, false},
      {"shortly after the last mark", 1700000503, true, true},
      {"past the last mark and its slack", 1700000504, true, false},
      {"in the run before the run before", 1699990005, true, true},
      {"before every run", 1699989999, true, false},
      {"in that span but none recorded", 1700000200, false, false},
  };
  for (const auto& c : cases) {
    ev::Message m;
    m.Info.Timestamp = Clock::time_point(std::chrono::seconds(c.sent));
    EXPECT_EQ(AcceptMessage(m, start, c.withRuns ? runs : std::vector<tessera::store::RunSpan>{}), c.want) << c.name;
  }
}

TEST_F(HandlerTest, FilteredMessagesGiveNothing) {
  const std::pair<const char*, std::function<void(ev::Message&)>> cases[] = {
      {"group", [](ev::Message& m) { m.Info.IsGroup = true; }},
      {"edit", [](ev::Message& m) { m.IsEdit = true; }},
      {"own", [](ev::Message& m) { m.Info.IsFromMe = true; }},
      {"older than the start", [this](ev::Message& m) { m.Info.Timestamp = h_.StartedTime - 1s; }},
  };
  for (auto& [name, tweak] : cases) {
    h_.WhatsappEventHandler(Msg("6281234567890@s.whatsapp.net", name, "hello", tweak));
    EXPECT_TRUE(Rows().empty()) << name;
    EXPECT_TRUE(replies_.empty()) << name;
  }
  // Exactly at the start counts.
  h_.WhatsappEventHandler(Msg("6281234567890@s.whatsapp.net", "at", "hi", [this](ev::Message& m) {
    m.Info.Timestamp = h_.StartedTime;
  }));
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(HandlerTest, TextExtraction) {
  tessera::proto::Message m;
  EXPECT_EQ(ExtractText(m), "");
  m.mutable_imagemessage();  // an image without caption
  EXPECT_EQ(ExtractText(m), "");
  m.set_conversation("plain");
  EXPECT_EQ(ExtractText(m), "plain");
  m.mutable_extendedtextmessage()->set_text("extended");
  EXPECT_EQ(ExtractText(m), "extended");  // the extended text wins when both are set
  m.clear_conversation();
  EXPECT_EQ(ExtractText(m), "extended");

  h_.WhatsappEventHandler(Msg("6281234567890@s.whatsapp.net", "IMG", "", [](ev::Message& e) {
    auto pm = std::make_shared<tessera::proto::Message>();
    pm->mutable_imagemessage();
    e.Message = pm;
  }));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pesan, "");
  EXPECT_EQ(replies_.size(), 1u);
}

TEST_F(HandlerTest, SenderNumbers) {
  struct Case {
    const char* sender;
    const char* alt;     // SenderAlt, may be empty
    const char* row;     // expected inbox sender; nullptr: no row, no reply
    const char* replyTo;
  };
  const Case cases[] = {
      {"60123456789@s.whatsapp.net", "", "60123456789", "60123456789@s.whatsapp.net"},
      {"999888777@lid", "6281555@s.whatsapp.net", "081555", "6281555@s.whatsapp.net"},
      {"111222333:2@lid", "", "081777", "6281777@s.whatsapp.net"},  // from the stored map
      {"444555666@lid", "", nullptr, nullptr},                      // no number known
  };
  int n = 0;
  for (const Case& c : cases) {
    replies_.clear();
    h_.WhatsappEventHandler(Msg(c.sender, "S" + std::to_string(n++), "x", [&](ev::Message& m) {
      if (*c.alt) m.Info.SenderAlt = *types::ParseJID(c.alt);
    }));
    auto rows = Rows();
    if (!c.row) {
      EXPECT_EQ(rows.size(), static_cast<size_t>(n - 1)) << c.sender;
      EXPECT_TRUE(replies_.empty()) << c.sender;
      ASSERT_FALSE(logs_.empty());
      EXPECT_NE(logs_.back().find("444555666@lid"), std::string::npos);
      continue;
    }
    ASSERT_EQ(rows.size(), static_cast<size_t>(n)) << c.sender;
    EXPECT_EQ(rows.back().pengirim, c.row) << c.sender;
    ASSERT_EQ(replies_.size(), 1u) << c.sender;
    EXPECT_EQ(replies_[0].first, c.replyTo) << c.sender;
  }
}

TEST_F(HandlerTest, RedeliveredMessageGivesOneRow) {
  h_.WhatsappEventHandler(Msg("6281234567890@s.whatsapp.net", "SAME", "isi ulang"));
  h_.WhatsappEventHandler(Msg("6281234567890:5@s.whatsapp.net", "SAME", "isi ulang"));
  h_.WhatsappEventHandler(Msg("6289999999999@s.whatsapp.net", "SAME", "other sender"));
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(HandlerTest, EmptyAutoReplySendsNothing) {
  h_.Config.PesanProses.clear();
  h_.WhatsappEventHandler(Msg("6281234567890@s.whatsapp.net", "Q", "hi"));
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_TRUE(replies_.empty());
}

// The failure reply asks the customer to send again: the text itself is
// never stored later, or the order would be doubled.
TEST_F(HandlerTest, FailedInsertIsToldToTheSenderAndARedeliveryIsNotStored) {
  auto broken = DB::Open(srv_->DsnFor(name_));
  ASSERT_TRUE(broken.ok());
  (*broken)->Close();
  h_.Db = *broken;
  h_.WhatsappEventHandler(Msg("6281234567890@s.whatsapp.net", "F1", "hi"));
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[0].second, "Pesan anda sedang diproses...");
  EXPECT_EQ(replies_[1].second, "Gagal mengirim pesan");
  EXPECT_EQ(replies_[1].first, "6281234567890@s.whatsapp.net");
  EXPECT_TRUE(Rows().empty());

  h_.Db = db_;  // the database is back
  h_.WhatsappEventHandler(Msg("6281234567890@s.whatsapp.net", "F1", "hi"));
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(replies_.size(), 2u);
}

// A reply sent again after a restart (a fresh handler, nothing in memory)
// must be the same message to the phone: its id depends only on the account,
// the sender, the message and the kind of reply, in the form of a generated id.
TEST_F(HandlerTest, ReplyIdsAreFixedByTheMessage) {
  h_.OwnUser = [] { return std::string("628000111"); };
  auto broken = DB::Open(srv_->DsnFor(name_));
  ASSERT_TRUE(broken.ok());
  (*broken)->Close();
  h_.Db = *broken;  // every message gets both replies
  h_.WhatsappEventHandler(Msg("6281234567890@s.whatsapp.net", "R1", "a"));
  h_.Recent = std::make_shared<RecentMessages>();  // as after a restart
  h_.WhatsappEventHandler(Msg("6281234567890:4@s.whatsapp.net", "R1", "a"));
  h_.WhatsappEventHandler(Msg("6281234567890@s.whatsapp.net", "R2", "b"));
  h_.WhatsappEventHandler(Msg("6289999999999@s.whatsapp.net", "R1", "c"));
  h_.OwnUser = [] { return std::string("628000222"); };
  h_.Recent = std::make_shared<RecentMessages>();
  h_.WhatsappEventHandler(Msg("6281234567890@s.whatsapp.net", "R1", "a"));
  ASSERT_EQ(replyIds_.size(), 10u);
  const std::regex form("3EB0[0-9A-F]{18}");
  for (const auto& id : replyIds_) EXPECT_TRUE(std::regex_match(id, form)) << id;
  EXPECT_EQ(replyIds_[0], replyIds_[2]);  // the same message again: the same replies
  EXPECT_EQ(replyIds_[1], replyIds_[3]);
  EXPECT_EQ(replyIds_[0], ReplyMessageID("628000111", "6281234567890", "R1", "reply"));
  EXPECT_EQ(replyIds_[1], ReplyMessageID("628000111", "6281234567890", "R1", "failure"));
  // Another kind, message, sender or account: another id.
  std::set<std::string> distinct{replyIds_[0], replyIds_[1], replyIds_[4], replyIds_[5],
                                 replyIds_[6], replyIds_[7], replyIds_[8], replyIds_[9]};
  EXPECT_EQ(distinct.size(), 8u);
}

// As the program runs it: the handler hands each accepted message to the
// inbound worker, which replies and writes the row off the caller's task.
TEST_F(HandlerTest, WithTheWorkerRowsAndRepliesKeepTheirOrder) {
  h_.Inbound = std::make_shared<InboundWorker>(h_.Db, h_.Config.UserTerminal, h_.Send);
  h_.WhatsappEventHandler(Msg("6281234567890:3@s.whatsapp.net", "W1", "satu"));
  h_.WhatsappEventHandler(Msg("6281234567890@s.whatsapp.net", "W1", "satu"));  // delivered again
  h_.WhatsappEventHandler(Msg("6285555@s.whatsapp.net", "W2", "dua", [](ev::Message& m) { m.Info.IsGroup = true; }));
  h_.WhatsappEventHandler(Msg("6287777@s.whatsapp.net", "W3", "tiga"));
  h_.Inbound->WaitIdle();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].pengirim, "081234567890");
  EXPECT_EQ(rows[0].pesan, "satu");
  EXPECT_EQ(rows[1].pengirim, "087777");
  for (const auto& r : rows) EXPECT_EQ(r.kode, r.expectKode);
  EXPECT_EQ(replies_, (std::vector<std::pair<std::string, std::string>>{
                          {"6281234567890@s.whatsapp.net", h_.Config.PesanProses},
                          {"6287777@s.whatsapp.net", h_.Config.PesanProses}}));
  h_.Inbound->Stop();

  // The database gone: the failure reply follows the automatic one, and the
  // message is not stored when it comes again (the customer was told to
  // send it again).
  auto broken = DB::Open(srv_->DsnFor(name_));
  ASSERT_TRUE(broken.ok());
  (*broken)->Close();
  replies_.clear();
  h_.Inbound = std::make_shared<InboundWorker>(*broken, h_.Config.UserTerminal, h_.Send);
  h_.WhatsappEventHandler(Msg("6289999@s.whatsapp.net", "W4", "empat"));
  h_.Inbound->WaitIdle();
  EXPECT_EQ(replies_, (std::vector<std::pair<std::string, std::string>>{
                          {"6289999@s.whatsapp.net", h_.Config.PesanProses},
                          {"6289999@s.whatsapp.net", "Gagal mengirim pesan"}}));
  h_.Inbound->Stop();
  h_.Inbound = std::make_shared<InboundWorker>(h_.Db, h_.Config.UserTerminal, h_.Send);
  replies_.clear();
  h_.WhatsappEventHandler(Msg("6289999@s.whatsapp.net", "W4", "empat"));
  h_.Inbound->WaitIdle();
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_TRUE(replies_.empty());
  h_.Inbound->Stop();
}

// The records of received messages, in memory; each call notes whether it
// came with the decryption's transaction.
struct TxRecords : tessera::store::MessageRecordStore {
  using InboundRecord = tessera::store::InboundRecord;
  static inline const int kTxKey = 0;
  std::map<std::pair<std::string, std::string>, InboundRecord> recs;
  std::vector<InboundRecord> puts;
  int callsOutsideTx = 0;
  bool failGets = false, failPuts = false;

  void note(const tessera::Context& ctx) { callsOutsideTx += ctx.Value(&kTxKey) == nullptr; }
  tessera::Result<std::optional<InboundRecord>> GetInboundRecord(const tessera::Context& ctx, const std::string& sender,
                                                                 const std::string& id) override {
    note(ctx);
    if (failGets) return tessera::Error::New("database is locked");
    auto it = recs.find({sender, id});
    return it == recs.end() ? std::optional<InboundRecord>() : std::optional<InboundRecord>(it->second);
  }
  tessera::Error PutInboundRecords(const tessera::Context& ctx, const std::vector<InboundRecord>& in) override {
    note(ctx);
    if (failPuts) return tessera::Error::New("disk I/O error");
    for (const auto& r : in) {
      recs[{r.Sender, r.MessageID}] = r;
      puts.push_back(r);
    }
    return {};
  }
  tessera::Error PruneInboundRecords(const tessera::Context&, tessera::store::TimePoint, size_t) override { return {}; }
  tessera::Error PutSentTexts(const tessera::Context&, const std::vector<tessera::store::SentText>&) override {
    return {};
  }
  tessera::Result<std::optional<tessera::store::SentText>> GetSentText(const tessera::Context&,
                                                                       const std::string&) override {
    return std::optional<tessera::store::SentText>();
  }
};

// A message that will become a row is recorded Pending in its decryption's
// transaction, under the receipt time the row then carries; what cannot be
// recorded there is left to the worker, and never fails the decryption.
TEST_F(HandlerTest, MessageIsRecordedPendingWithItsDecryptionAndItsRowKeepsThatTime) {
  auto records = std::make_shared<TxRecords>();
  h_.Records = [records] { return records; };
  h_.Inbound = std::make_shared<InboundWorker>(h_.Db, h_.Config.UserTerminal, h_.Send, InboundOptions{}, h_.Records,
                                               h_.Recent);
  const tessera::Context tx = tessera::Context::WithValue(tessera::Context::Background(), &TxRecords::kTxKey, 1);
  using Status = tessera::store::InboundRecord::State;
  struct Case {
    const char* name;
    std::string sender, id;
    std::function<void(ev::Message&)> tweak;
    std::function<void()> before;
    bool recorded;
  };
  const Case cases[] = {
      {"new text", "6281234567890:3@s.whatsapp.net", "R1", {}, {}, true},
      {"group message", "6285555@s.whatsapp.net", "R2", [](ev::Message& m) { m.Info.IsGroup = true; }, {}, false},
      {"known already",
       "6286666@s.whatsapp.net",
       "R3",
       {},
       [&] { records->recs[{"6286666", "R3"}] = {"6286666", "R3", Status::Stored, "2026/01/01 00:00:00", {}}; },
       false},
      {"record unreadable", "6287777@s.whatsapp.net", "R4", {}, [&] { records->failGets = true; }, false},
      {"record unwritable", "6288888@s.whatsapp.net", "R5", {}, [&] { records->failPuts = true; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records->failGets = records->failPuts = false;
    records->puts.clear();
    if (c.before) c.before();
    ev::Message m = *ev::As<ev::Message>(Msg(c.sender, c.id, "isi", c.tweak));
    EXPECT_TRUE(h_.RecordOnDecryption(tx, m).ok());
    EXPECT_EQ(records->callsOutsideTx, 0);
    if (!c.recorded) {
      EXPECT_TRUE(m.AppNote.empty());
      EXPECT_TRUE(records->puts.empty());
      continue;
    }
    ASSERT_EQ(records->puts.size(), 1u);
    const auto& put = records->puts[0];
    EXPECT_EQ(put.Sender, "6281234567890");
    EXPECT_EQ(put.MessageID, "R1");
    EXPECT_EQ(put.Status, Status::Pending);
    EXPECT_EQ(put.Received, m.AppNote);
    EXPECT_EQ(put.MessageTime, m.Info.Timestamp);
  }

  // Its row is written with the recorded time, not the time it is handled.
  records->failGets = records->failPuts = false;
  auto evt = std::make_shared<ev::Message>(*ev::As<ev::Message>(Msg("6289999@s.whatsapp.net", "R6", "isi ulang")));
  const std::string earlier = WaktuTerima(std::chrono::system_clock::now() - 3s);
  evt->AppNote = earlier;
  h_.WhatsappEventHandler(evt);
  h_.Inbound->WaitIdle();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pengirim, "089999");
  EXPECT_EQ(rows[0].waktu, earlier);
  EXPECT_EQ(rows[0].kode, rows[0].expectKode);
  h_.Inbound->Stop();
}

TEST_F(HandlerTest, ConnectionEventsAreReported) {
  auto lo = std::make_shared<ev::LoggedOut>();
  h_.WhatsappEventHandler(lo);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "Login Hilang. Silahkan Start Kembali");
  EXPECT_EQ(loggedOut_, 1);

  // A session taken over is the handler's to tell; refusals of the login
  // (ban, client out of date, other reasons) are told where the client is
  // created (RefusalNotice), so that the first connection's are seen too.
  auto ban = std::make_shared<ev::TemporaryBan>();
  ban->Expire = 3600s;
  auto fail = std::make_shared<ev::ConnectFailure>();
  fail->Reason = ev::ConnectFailureReason::ServiceUnavailable;
  h_.WhatsappEventHandler(std::make_shared<ev::StreamReplaced>());
  ASSERT_EQ(logs_.size(), 2u);
  for (ev::EventPtr e : std::vector<ev::EventPtr>{std::make_shared<ev::ClientOutdated>(), ban, fail,
                                                  std::make_shared<ev::Connected>()}) {
    h_.WhatsappEventHandler(e);
    EXPECT_EQ(logs_.size(), 2u) << e->Kind();
  }
  EXPECT_EQ(loggedOut_, 1);
  EXPECT_TRUE(Rows().empty());
}

}  // namespace
}  // namespace lintas
