// The periodic pruning of the device store's records, on a real SQLite
// store.
#include "libs/store_pruner.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "tessera/store/sqlstore/container.hpp"
#include "tessera/store/sqlstore/temp_dir.hpp"

namespace lintas {
namespace {

using namespace std::chrono_literals;
namespace store = tessera::store;
using Clock = std::chrono::system_clock;
const tessera::Context bg = tessera::Context::Background();

class StorePrunerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = store::sqlstore::Container::New(bg, "sqlite3", "file:" + dir_.File("wa.db") + "?_foreign_keys=on",
                                             tessera::log::Noop());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    container_ = *c;
    device_ = container_->NewDevice();
    device_->ID = *tessera::types::ParseJID("628111:3@s.whatsapp.net");
    tessera::proto::ADVSignedDeviceIdentity a;
    a.set_details("details");
    a.set_accountsignature(std::string(64, 'a'));
    a.set_accountsignaturekey(std::string(32, 'k'));
    a.set_devicesignature(std::string(64, 'd'));
    device_->Account = a;
    ASSERT_TRUE(container_->PutDevice(bg, *device_).ok());
  }
  PrunerLink Link() {
    return PrunerLink{[this] { return device_->Pruning; },
                      [this] {
                        std::lock_guard<std::mutex> l(mu_);
                        return loggedInSince_;
                      }};
  }
  void LoggedInSince(std::optional<Clock::time_point> t) {
    std::lock_guard<std::mutex> l(mu_);
    loggedInSince_ = t;
  }
  int64_t Count(const std::string& sql) {
    auto r = container_->DB()->QueryRow(bg, sql);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() && *r ? (*r)->Int(0) : -1;
  }
  // Messages first..first+n-1 as the gateway handles them, several in each
  // transaction: their plaintexts buffered, their records Pending, then
  // Stored (except those for which pending says so), the plaintexts let go,
  // and the texts of their automatic replies recorded.
  void Handle(int first, int n, const std::function<bool(int)>& pending = [](int) { return false; }) {
    auto hash = [](int i) {
      store::CiphertextHash h{};
      std::memcpy(h.data(), &i, sizeof i);
      return h;
    };
    const uint8_t plain[] = {1, 2, 3};
    const auto chat = tessera::types::NewJID("62811", tessera::types::DefaultUserServer);
    std::vector<store::InboundRecord> recs, stored;
    std::vector<store::SentText> texts;
    for (int i = first; i < first + n; ++i) {
      const std::string id = fmt::format("M{}", i);
      recs.push_back({"62811", id, store::InboundRecord::Pending, "w", Clock::now()});
      if (!pending(i)) stored.push_back({"62811", id, store::InboundRecord::Stored, "w", Clock::now()});
      texts.push_back({"R" + id, chat, "Pesan diproses"});
    }
    auto& buffer = *device_->EventBuffer;
    ASSERT_TRUE(buffer.DoDecryptionTxn(bg, [&](const tessera::Context& tx) -> tessera::Error {
      for (int i = first; i < first + n; ++i) {
        if (auto e = buffer.PutBufferedEvent(tx, hash(i), plain, Clock::now())) return e;
      }
      return {};
    }).ok());
    ASSERT_TRUE(device_->MessageRecords->PutInboundRecords(bg, recs).ok());
    ASSERT_TRUE(device_->MessageRecords->PutSentTexts(bg, texts).ok());
    ASSERT_TRUE(device_->MessageRecords->PutInboundRecords(bg, stored).ok());
    for (const auto& r : stored) ASSERT_TRUE(device_->MessageRecords->MarkInboundAcked(bg, r.Sender, r.MessageID).ok());
    ASSERT_TRUE(buffer.DoDecryptionTxn(bg, [&](const tessera::Context& tx) -> tessera::Error {
      for (int i = first; i < first + n; ++i) {
        if (pending(i)) continue;
        if (auto e = buffer.ClearBufferedEventPlaintext(tx, hash(i))) return e;
      }
      return {};
    }).ok());
  }

  sqlstore_test::TempDir dir_;
  std::shared_ptr<store::sqlstore::Container> container_;
  std::shared_ptr<store::Device> device_;
  std::mutex mu_;
  std::optional<Clock::time_point> loggedInSince_;
};

// A long burst of messages while the pruner runs: after each stretch, once
// the pruner has had a round, every kind is within its cap; the messages
// still in hand (Pending, plaintext held) are all there, beyond the caps.
TEST_F(StorePrunerTest, LongBurstStaysWithinTheCaps) {
  LoggedInSince(Clock::now() - 2h);
  PruneLimits limits;
  limits.interval = 5ms;
  limits.sentTextsKept = 150;
  limits.inboundRecordsKept = 200;
  limits.bufferedEventsKept = 250;
  StorePruner pruner(Link(), limits);
  constexpr int kMessages = 1500, kStretch = 300, kBatch = 25;
  auto pending = [](int i) { return i % 100 == 7; };
  int held = 0;
  for (int i = 0; i < kMessages; i += kBatch) {
    ASSERT_NO_FATAL_FAILURE(Handle(i, kBatch, pending));
    for (int k = i; k < i + kBatch; ++k) held += pending(k);
    if ((i + kBatch) % kStretch) continue;
    // A round that begins after this stretch: the one after the next.
    ASSERT_TRUE(pruner.WaitForRounds(pruner.Rounds() + 2, 20s));
    SCOPED_TRACE(fmt::format("after {} messages", i + kBatch));
    EXPECT_LE(Count("SELECT COUNT(*) FROM tessera_sent_texts"), 150);
    EXPECT_LE(Count("SELECT COUNT(*) FROM tessera_inbound_records WHERE state <> 0"), 200);
    EXPECT_GT(Count("SELECT COUNT(*) FROM tessera_inbound_records WHERE state <> 0"), 150);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_inbound_records WHERE state = 0"), held);
    EXPECT_LE(Count("SELECT COUNT(*) FROM tessera_event_buffer WHERE plaintext IS NULL"), 250);
    EXPECT_GT(Count("SELECT COUNT(*) FROM tessera_event_buffer WHERE plaintext IS NULL"), 200);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_event_buffer WHERE plaintext IS NOT NULL"), held);
  }
  // The newest settled records are the ones kept.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tessera_inbound_records WHERE message_id = 'M1499'"), 1);
  pruner.Stop();
}

// Records of settled messages go only once the client has been logged in
// for settledAge since they were settled; while it is not logged in (or not
// for long enough) they stay, and the point reached never moves back. Sent
// texts go by their own age whatever the connection.
TEST_F(StorePrunerTest, SettledRecordsGoOnlyAfterTheClientStayedLoggedIn) {
  PruneLimits limits;
  limits.interval = 1h;  // rounds run here by hand, at chosen times
  StorePruner pruner(Link(), limits);
  const auto t0 = Clock::now();
  ASSERT_NO_FATAL_FAILURE(Handle(1, 1));  // settled at about t0
  auto counts = [&] {
    return std::make_tuple(Count("SELECT COUNT(*) FROM tessera_inbound_records"),
                           Count("SELECT COUNT(*) FROM tessera_event_buffer"),
                           Count("SELECT COUNT(*) FROM tessera_sent_texts"));
  };
  LoggedInSince(std::nullopt);
  pruner.PruneOnce(t0 + 3h);
  EXPECT_EQ(counts(), std::make_tuple(1, 1, 1)) << "not logged in";
  LoggedInSince(t0 + 2h + 30min);
  pruner.PruneOnce(t0 + 3h);
  EXPECT_EQ(counts(), std::make_tuple(1, 1, 1)) << "logged in for half an hour";
  pruner.PruneOnce(t0 + 3h + 30min);
  EXPECT_EQ(counts(), std::make_tuple(0, 0, 1)) << "logged in for an hour, from after it was settled";

  // A message settled at t0 + 4h; the client is then not logged in.
  ASSERT_NO_FATAL_FAILURE(Handle(2, 1));
  const int64_t at4h = std::chrono::duration_cast<std::chrono::milliseconds>((t0 + 4h).time_since_epoch()).count();
  ASSERT_TRUE(container_->DB()->Exec(bg, "UPDATE tessera_inbound_records SET acked_timestamp = $1", {at4h}).ok());
  ASSERT_TRUE(container_->DB()->Exec(bg, "UPDATE tessera_event_buffer SET cleared_timestamp = $1", {at4h}).ok());
  LoggedInSince(std::nullopt);
  pruner.PruneOnce(t0 + 6h);
  EXPECT_EQ(counts(), std::make_tuple(1, 1, 2)) << "settled after the last point known safe";
  pruner.PruneOnce(t0 + 25h);
  EXPECT_EQ(counts(), std::make_tuple(1, 1, 0)) << "sent texts a day old go, logged in or not";
}

}  // namespace
}  // namespace lintas
