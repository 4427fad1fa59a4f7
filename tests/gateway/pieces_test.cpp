// The gateway's small pieces: destination numbers, inbox row values, the
// recent-message set and the worker pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "libs/inbox_row.hpp"
#include "libs/outbox_retry.hpp"
#include "libs/recent_messages.hpp"
#include "libs/tujuan.hpp"

namespace lintas {
namespace {

// A row tried again waits 5 s after its first failure, twice as long after
// each next one, at most 5 minutes; it is told once. A new row under its id
// starts afresh; rows that left the table, or went out, are forgotten.
TEST(OutboxRetry, DelayGrowsFromSecondsToMinutesPerRow) {
  using namespace std::chrono_literals;
  OutboxRetry r;
  const auto t0 = OutboxRetry::Clock::now();
  EXPECT_TRUE(r.Due(1, "k", t0));
  const std::chrono::seconds want[] = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s};
  auto t = t0;
  for (size_t i = 0; i < std::size(want); ++i) {
    auto f = r.Failed(1, "k", t);
    EXPECT_EQ(f.delay, want[i]) << i;
    EXPECT_EQ(f.first, i == 0) << i;
    EXPECT_FALSE(r.Due(1, "k", t + want[i] - 1ms)) << i;
    t += want[i];
    EXPECT_TRUE(r.Due(1, "k", t)) << i;
  }
  EXPECT_TRUE(r.Due(1, "another row", t0));
  auto f = r.Failed(1, "another row", t0);
  EXPECT_EQ(f.delay, 5s);
  EXPECT_TRUE(f.first);
  r.Failed(2, "k", t0);
  r.Failed(3, "k", t0);
  r.Keep({2, 3, 4});
  EXPECT_EQ(r.Size(), 2u);
  r.Forget(3);
  EXPECT_EQ(r.Size(), 1u);
  EXPECT_FALSE(r.Due(2, "k", t0));
}

TEST(PrepareTujuan, NormalisesOrRefuses) {
  struct Case {
    const char* in;
    const char* want;            // nullptr: an error is expected
    const tessera::Error* err;   // the expected sentinel
  };
  const Case cases[] = {
      {"0812-3456-7890", "6281234567890", nullptr},
      {" 0812 3456.78,90 ", "6281234567890", nullptr},
      {"6281234567890", "6281234567890", nullptr},
      {"+6281234567890", "6281234567890", nullptr},
      {"+62 812-3456-7890", "6281234567890", nullptr},
      {"60123456789", "60123456789", nullptr},  // another country stays whole
      {"081", "6281", nullptr},
      {"08", nullptr, &ErrTujuanPendek},
      {"0", nullptr, &ErrTujuanPendek},
      {"0-8", nullptr, &ErrTujuanPendek},
      {"", nullptr, &ErrTujuanKosong},
      {" - . , ", nullptr, &ErrTujuanKosong},
      {"+", nullptr, &ErrTujuanKosong},
      {"0812abc", nullptr, &ErrTujuanBukanAngka},
      {"6281@g.us", nullptr, &ErrTujuanBukanAngka},
      {"++6281", nullptr, &ErrTujuanBukanAngka},
  };
  for (const Case& c : cases) {
    auto got = PrepareTujuan(c.in);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << "'" << c.in << "': " << got.error().Message();
      EXPECT_EQ(*got, c.want) << "'" << c.in << "'";
    } else {
      ASSERT_FALSE(got.ok()) << "'" << c.in << "' gave " << *got;
      EXPECT_TRUE(got.error().Is(*c.err)) << "'" << c.in << "': " << got.error().Message();
    }
  }
  EXPECT_EQ(PrepareTujuan("08").error().Message(), "sender has fewer than 3 characters");
}

TEST(InboxRow, SenderNumberRewrite) {
  const std::pair<const char*, const char*> cases[] = {
      {"6281234567890", "081234567890"},
      {"628", "08"},
      {"60123456789", "60123456789"},  // not the home country: kept whole
      {"16505551234", "16505551234"},
      {"12", "12"},  // too short: kept (and reported)
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(NomorPengirim(in), want) << in;
}

TEST(InboxRow, ReceiptTimeIsLocalAndZeroPadded) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Jakarta", 1);  // UTC+7, no daylight saving
  tzset();
  // 2026-01-02 20:04:05 UTC is 2026-01-03 03:04:05 in Jakarta.
  auto t = std::chrono::system_clock::from_time_t(1767384245);
  EXPECT_EQ(WaktuTerima(t), "2026/01/03 03:04:05");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(RecentMessages, RemembersPairsAndForgetsTheOldest) {
  RecentMessages r(3);
  EXPECT_TRUE(r.Add("6281", "A"));
  EXPECT_FALSE(r.Add("6281", "A"));  // redelivered
  EXPECT_TRUE(r.Add("6282", "A"));   // same id, other sender
  EXPECT_TRUE(r.Add("6281", "B"));
  EXPECT_TRUE(r.Add("6281", "C"));   // evicts ("6281","A")
  EXPECT_EQ(r.Size(), 3u);
  EXPECT_TRUE(r.Add("6281", "A"));   // forgotten, so new again
  EXPECT_FALSE(r.Add("6281", "C"));

  r.Remove("6281", "C");  // its row could not be written
  EXPECT_TRUE(r.Add("6281", "C"));
  r.Remove("nobody", "X");  // unknown pair: no effect
  EXPECT_EQ(r.Size(), 3u);
}

}  // namespace
}  // namespace lintas
