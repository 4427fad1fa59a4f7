/*
 * Exercises Context and BoundedQueue with real threads: a context ends by cancel or deadline, and
 * a queue wait can end with it. The short sleeps give another thread time to block first. Threads
 * are joined before their test returns because their lambdas use its locals by reference.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tessera/util/context.hpp"
#include "tessera/util/queue.hpp"

using namespace std::chrono_literals;
using tessera::BoundedQueue;
using tessera::Context;

TEST(Context, CancelReachesChildrenAndWakesWaiters) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithTimeout(parent, 1h);
  // The address of cancel serves as a unique key. Lookup runs from a context towards its parents,
  // so parent does not see the value.
  Context valued = Context::WithValue(child, &cancel, std::string("tx"));
  EXPECT_FALSE(valued.Done());
  ASSERT_NE(valued.Value(&cancel), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*valued.Value(&cancel)), "tx");
  EXPECT_EQ(parent.Value(&cancel), nullptr);

  std::thread t([&] { std::this_thread::sleep_for(20ms); cancel(); });
  EXPECT_TRUE(valued.Wait().Is(tessera::ErrCanceled));
  t.join();
  EXPECT_TRUE(child.Err().Is(tessera::ErrCanceled));
  cancelChild();
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsTheContext) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ctx.Done());
  // The 10s is just an upper bound; the 30ms deadline ends the wait first.
  EXPECT_TRUE(ctx.WaitFor(10s).Is(tessera::ErrDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  auto [child, cc] = Context::WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
  cc();
  cancel();
}

TEST(BoundedQueue, KeepsOrderBlocksWhenFullAndDrainsAfterClose) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.Push(1).ok());
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));

  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.Push(3).ok());
    pushed = true;
  });
  std::this_thread::sleep_for(20ms);
  // Capacity is 2 and holds 1 and 2, so Push(3) waits until Pop frees a slot.
  EXPECT_FALSE(pushed.load()) << "push into a full queue must wait";
  EXPECT_EQ(q.Pop(), 1);
  // Join before Close, or Push(3) could meet a closed queue and fail.
  producer.join();
  q.Close();
  EXPECT_TRUE(q.Push(4).Is(tessera::ErrQueueClosed));
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueue, WaitsEndWithTheContext) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([&] { std::this_thread::sleep_for(20ms); cancel(); });
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  t.join();

  auto [tctx, tcancel] = Context::WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(q.Push(1).ok());
  EXPECT_TRUE(q.Push(2, tctx).Is(tessera::ErrDeadlineExceeded));
  tcancel();
  // The timed-out 2 must not have been queued: 1 comes out, then nothing.
  EXPECT_EQ(q.PopFor(1ms), 1);
  EXPECT_EQ(q.PopFor(1ms), std::nullopt);
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(8);
  std::atomic<long> sum{0};
  std::vector<std::thread> ts;
  for (int c = 0; c < 3; c++)
    ts.emplace_back([&] {
      while (auto v = q.Pop()) sum += *v;
    });
  std::vector<std::thread> ps;
  for (int p = 0; p < 4; p++)
    ps.emplace_back([&, p] {
      for (int i = 1; i <= 1000; i++) ASSERT_TRUE(q.Push(i).ok());
    });
  for (auto& t : ps) t.join();
  // Closing after the producers are joined means no push is refused; consumers drain the rest and
  // stop on nullopt. Four producers each add 500500, giving 2002000.
  q.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(sum.load(), 4L * 1000 * 1001 / 2);
}
