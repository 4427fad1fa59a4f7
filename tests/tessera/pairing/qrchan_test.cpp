/*
 * Drives a qrChannel through its whole life with a hand-moved clock: a QR event starts an emitter
 * task that offers one code after another, and final events, an undrained output or a cancelled
 * context end it. The fixture supplies the host callbacks and counts disconnects and handler
 * removals. Tests wait until the emitter is asleep before they advance the clock, and join the
 * tasks before they check the final removal count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tessera/qrchan.hpp"
#include "tessera/util/error.hpp"
#include "tessera/pairing/manual_timer.hpp"

namespace tessera {
namespace {

using namespace std::chrono_literals;
using testing::ManualTimer;
using testing::TaskRunner;

// The same n gives the same texts, so a test can rebuild the list it expects instead of reading it
// back from the event.
std::vector<std::string> Codes(int n) {
  std::vector<std::string> c;
  for (int i = 0; i < n; ++i) c.push_back("ref" + std::to_string(i) + ",noise,identity,adv");
  return c;
}

events::QR QREvent(int n) {
  events::QR e;
  e.Codes = Codes(n);
  return e;
}

class QRChannelTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so it must outlive the tasks started through host.go. The
  // client pointer is null; these tests observe the channel through the host alone.
  std::shared_ptr<qrChannel> Make(Context ctx = Context::Background()) {
    qrChannel::Host host;
    host.disconnect = [this] { ++disconnects_; };
    host.removeHandler = [this] { ++removals_; };
    host.go = [this](std::function<void()> fn) { tasks_.Go(std::move(fn)); };
    return qrChannel::New(ctx, nullptr, host, timer_);
  }
  // The next item, waiting in real time only as long as the emitter needs.
  std::optional<QRChannelItem> Next(const std::shared_ptr<qrChannel>& ch) { return ch->Output()->PopFor(5s); }

  // Tests that run several rounds replace this with a new timer, so that sleep calls are counted
  // from one again.
  std::shared_ptr<ManualTimer> timer_ = std::make_shared<ManualTimer>();
  // Atomic because a callback may run on an emitter task while the test thread reads the count.
  std::atomic<int> disconnects_{0}, removals_{0};
  TaskRunner tasks_;  // declared last: joined before the counters go away
};

TEST_F(QRChannelTest, SixCodesGiveSixtyThenTwentySecondsThenTimeout) {
  auto ch = Make();
  ch->handleEvent(QREvent(6));
  auto codes = Codes(6);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto item = Next(ch);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Event, "code");
    EXPECT_EQ(item->Code, codes[i]);
    const Duration want = i == 0 ? 60s : 20s;
    EXPECT_EQ(item->Timeout, want);
    // The next code comes exactly when this one runs out, not before.
    ASSERT_TRUE(timer_->WaitSleepCalls(i + 1));
    // Stops one second short of expiry. The clock may move only once the emitter sleeps, otherwise
    // its sleep would start from the later time and the code would last too long.
    timer_->Advance(want - 1s);
    ASSERT_TRUE(timer_->WaitSleepCalls(i + 1));
    EXPECT_FALSE(ch->Output()->TryPop()) << "next item before the code expired";
    timer_->Advance(1s);
  }
  auto last = Next(ch);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Event, "timeout");
  // 60 + 5 * 20 = 160 seconds for the six codes together.
  EXPECT_EQ(timer_->Now(), 160s);
  // The client is already disconnected when the reader learns of the end.
  EXPECT_EQ(disconnects_, 1);
  EXPECT_FALSE(Next(ch)) << "channel must be closed after the final item";
  // An empty Next could also mean that its five seconds ran out, so the closed state is checked on
  // its own.
  EXPECT_TRUE(ch->Output()->Closed());
  EXPECT_TRUE(ch->Closed());
  tasks_.JoinAll();
  EXPECT_EQ(disconnects_, 1);
  EXPECT_EQ(removals_, 1);
}

// The validity depends on how many codes remain, counting the one shown. Three codes get 20
// seconds each; seven get 20, then 60 when six remain, then 20 for the other five.
TEST_F(QRChannelTest, BatchOtherThanSixUsesTwentySecondsThroughout) {
  for (int n : {3, 7}) {
    SCOPED_TRACE(n);
    timer_ = std::make_shared<ManualTimer>();
    auto ch = Make();
    ch->handleEvent(QREvent(n));
    for (int i = 0; i < n; ++i) {
      auto item = Next(ch);
      ASSERT_TRUE(item);
      // With seven codes the second one is the first of a remaining six.
      Duration want = (n - i == 6) ? 60s : 20s;
      EXPECT_EQ(item->Timeout, want) << "code " << i;
      ASSERT_TRUE(timer_->WaitSleepCalls(i + 1));
      timer_->Advance(want);
    }
    auto last = Next(ch);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Event, "timeout");
    tasks_.JoinAll();
  }
}

TEST_F(QRChannelTest, UndrainedChannelClosesAfterEightItemsAndDisconnects) {
  auto ch = Make();
  ch->handleEvent(QREvent(12));
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(timer_->WaitSleepCalls(i + 1)) << i;
    timer_->Advance(60s);  // long enough for any code's validity
  }
  tasks_.JoinAll();  // the emitter gave up on the ninth code
  EXPECT_TRUE(ch->Closed());
  EXPECT_EQ(disconnects_, 1);
  EXPECT_EQ(removals_, 1);
  int codes = 0;
  // Closing the output keeps what is already buffered, so the eight codes can still be read. The
  // ninth is lost and no timeout item follows.
  while (auto item = ch->Output()->TryPop()) {
    EXPECT_EQ(item->Event, "code");
    ++codes;
  }
  EXPECT_EQ(codes, 8);
  EXPECT_TRUE(ch->Output()->Closed());
}

TEST_F(QRChannelTest, FinalEventsEndTheChannel) {
  const Error pairErr = Error::New("pairing broke");
  struct Case {
    const char* name;
    std::shared_ptr<events::Event> evt;
    std::string want;
  };
  // Built ahead of the table because it must carry the error that the item is later compared with.
  auto pe = std::make_shared<events::PairError>();
  pe->Error = pairErr;
  std::vector<Case> cases = {
      {"pair success", std::make_shared<events::PairSuccess>(), "success"},
      {"pair error", pe, "error"},
      {"disconnected", std::make_shared<events::Disconnected>(), "timeout"},
      {"connected", std::make_shared<events::Connected>(), "err-unexpected-state"},
      {"connect failure", std::make_shared<events::ConnectFailure>(), "err-unexpected-state"},
      {"logged out", std::make_shared<events::LoggedOut>(), "err-unexpected-state"},
      {"temporary ban", std::make_shared<events::TemporaryBan>(), "err-unexpected-state"},
      {"client outdated", std::make_shared<events::ClientOutdated>(), "err-client-outdated"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    timer_ = std::make_shared<ManualTimer>();
    // The counters belong to the fixture, not to the channel, so each case has to start them at
    // zero.
    disconnects_ = 0;
    removals_ = 0;
    auto ch = Make();
    ch->handleEvent(QREvent(6));
    // Taking the first code and waiting for its sleep puts the emitter in the middle of a code
    // when the final event arrives.
    auto first = Next(ch);
    ASSERT_TRUE(first);
    ASSERT_TRUE(timer_->WaitSleepCalls(1));

    ch->handleEvent(*c.evt);
    auto item = Next(ch);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Event, c.want);
    if (c.want == "error") {
      EXPECT_TRUE(item->Error.Is(pairErr));
    }
    EXPECT_FALSE(Next(ch));
    // Later events are dropped and the emitter sends no further codes.
    ch->handleEvent(QREvent(6));
    ch->handleEvent(events::PairSuccess{});
    // Longer than the 160 seconds six codes last, so an emitter still at work would be woken and
    // show itself by a further item.
    timer_->Advance(200s);
    tasks_.JoinAll();
    EXPECT_FALSE(ch->Output()->TryPop());
    EXPECT_EQ(removals_, 1);
    // The channel does not end a connection that just paired or failed.
    EXPECT_EQ(disconnects_, 0);
  }
}

TEST_F(QRChannelTest, ScannedWithoutMultideviceKeepsTheChannelOpen) {
  auto ch = Make();
  ch->handleEvent(QREvent(6));
  ASSERT_TRUE(Next(ch));
  ch->handleEvent(events::QRScannedWithoutMultidevice{});
  auto item = Next(ch);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Event, "err-scanned-without-multidevice");
  EXPECT_FALSE(ch->Closed());
  // A later success must still get through, since the item before it was only a notice and not an
  // end.
  ch->handleEvent(events::PairSuccess{});
  auto done = Next(ch);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Event, "success");
  // Events no channel cares about change nothing.
  ch->handleEvent(events::KeepAliveRestored{});
}

TEST_F(QRChannelTest, CancelledContextClosesAndDisconnects) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto ch = Make(ctx);
  ch->handleEvent(QREvent(6));
  ASSERT_TRUE(Next(ch));
  ASSERT_TRUE(timer_->WaitSleepCalls(1));
  cancel();
  // Cancellation closes the output without a final item, unlike a timeout. The disconnect is
  // checked right after this, so it must come before the close is visible.
  EXPECT_FALSE(Next(ch));
  EXPECT_EQ(disconnects_, 1);
  EXPECT_TRUE(ch->Closed());
  tasks_.JoinAll();
  EXPECT_EQ(removals_, 1);
}

}  // namespace
}  // namespace tessera
