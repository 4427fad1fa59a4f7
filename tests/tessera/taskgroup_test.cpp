#include "tessera/taskgroup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tessera::TaskGroup;

// Polls cond until it holds or a generous deadline passes (the counters
// change on worker threads a moment after a task's last line).
template <typename F>
bool Eventually(F cond) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TaskGroup, SequentialTasksReuseOneWorker) {
  TaskGroup g;
  std::set<std::thread::id> ids;
  std::mutex mu;
  for (int i = 0; i < 200; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(g.Go([&] {
      std::lock_guard l(mu);
      ids.insert(std::this_thread::get_id());
      done.set_value();
    }));
    done.get_future().wait();
    ASSERT_TRUE(Eventually([&] { return g.Running() == 0; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(g.Threads(), 1u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(TaskGroup, BlockedTaskDoesNotHoldUpANewOne) {
  TaskGroup g;
  // One idle worker first, so the next task lands on it and blocks it.
  ASSERT_TRUE(g.Go([] {}));
  ASSERT_TRUE(Eventually([&] { return g.Running() == 0; }));
  ASSERT_EQ(g.Threads(), 1u);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> blockedOn;
  ASSERT_TRUE(g.Go([&, released] {
    blockedOn.set_value(std::this_thread::get_id());
    released.wait();
  }));
  std::thread::id blocked = blockedOn.get_future().get();

  std::promise<std::thread::id> ranOn;
  auto ran = ranOn.get_future();
  ASSERT_TRUE(g.Go([&] { ranOn.set_value(std::this_thread::get_id()); }));
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready) << "new task waited for the blocked one";
  EXPECT_NE(ran.get(), blocked);
  EXPECT_EQ(g.Threads(), 2u);
  EXPECT_GE(g.Running(), 1u);  // the blocked one
  release.set_value();
  g.Close();
  EXPECT_EQ(g.Running(), 0u);
  EXPECT_EQ(g.Threads(), 0u);
}

TEST(TaskGroup, ManyBlockedTasksEachGetAThreadAndIdleWorkersEnd) {
  TaskGroup g(50ms);
  constexpr int kTasks = 8;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(g.Go([&, released] { ++started; released.wait(); }));
  ASSERT_TRUE(Eventually([&] { return started.load() == kTasks; })) << "a task waited for a busy worker";
  EXPECT_EQ(g.Threads(), size_t{kTasks});
  release.set_value();
  // Idle past the timeout, every worker ends.
  ASSERT_TRUE(Eventually([&] { return g.Threads() == 0; }));
  EXPECT_EQ(g.Running(), 0u);
  // And the group still takes work afterwards.
  std::promise<void> again;
  ASSERT_TRUE(g.Go([&] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

TEST(TaskGroup, CloseWaitsForTasksStartedByTasksAndRefusesNewOnes) {
  std::atomic<int> finished{0};
  std::atomic<bool> lateRan{false}, lateAccepted{false};
  {
    TaskGroup g;
    std::promise<void> started;
    ASSERT_TRUE(g.Go([&] {
      // A task started by a task is waited for like its parent.
      g.Go([&] {
        std::this_thread::sleep_for(30ms);
        ++finished;
      });
      started.set_value();
      std::this_thread::sleep_for(20ms);
      // By now Close is waiting: this one is refused and never runs.
      lateAccepted = g.Go([&] { lateRan = true; });
      ++finished;
    }));
    started.get_future().wait();
    g.Close();
    EXPECT_EQ(finished.load(), 2);
    EXPECT_EQ(g.Running(), 0u);
    EXPECT_EQ(g.Threads(), 0u);
    EXPECT_FALSE(g.Go([&] { lateRan = true; }));
  }
  EXPECT_FALSE(lateAccepted.load());
  EXPECT_FALSE(lateRan.load());
  EXPECT_EQ(finished.load(), 2);
}

TEST(TaskGroup, TaskClosingItsOwnGroupWaitsForTheOthers) {
  auto g = std::make_unique<TaskGroup>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> otherDone{false};
  ASSERT_TRUE(g->Go([&, released] {
    released.wait();
    std::this_thread::sleep_for(10ms);
    otherDone = true;
  }));
  std::promise<bool> closedAfterOther;
  auto result = closedAfterOther.get_future();
  ASSERT_TRUE(g->Go([&] {
    release.set_value();
    g->Close();
    closedAfterOther.set_value(otherDone.load());
  }));
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "Close inside a task deadlocked";
  EXPECT_TRUE(result.get());
  EXPECT_FALSE(g->Go([] {}));
  g.reset();  // waits for the closing task's worker to end
}

TEST(TaskGroup, TwoTasksClosingAtOnceDoNotWaitForEachOther) {
  TaskGroup g;
  std::promise<void> bothIn;
  std::shared_future<void> ready = bothIn.get_future().share();
  std::atomic<int> arrived{0}, closed{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(g.Go([&, ready] {
      if (++arrived == 2) bothIn.set_value();
      ready.wait();
      g.Close();
      ++closed;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return closed.load() == 2; })) << "closing tasks deadlocked";
  g.Close();
  EXPECT_EQ(g.Threads(), 0u);
}

TEST(TaskGroup, TaskMayDestroyItsGroup) {
  auto g = std::make_unique<TaskGroup>();
  std::promise<void> gone;
  TaskGroup* raw = g.get();
  std::unique_ptr<TaskGroup> owned = std::move(g);
  ASSERT_TRUE(raw->Go([&] {
    owned.reset();  // the worker unwinds after its group is gone
    gone.set_value();
  }));
  EXPECT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
}

TEST(TaskGroup, DestroyedRightAfterCloseWhileWorkersUnwind) {
  // Under the address sanitizer a worker touching the group after Close
  // returned shows up as a use after free.
  for (int round = 0; round < 100; ++round) {
    std::atomic<int> ran{0};
    auto g = std::make_unique<TaskGroup>(round % 2 ? std::chrono::milliseconds(0) : 3000ms);
    for (int i = 0; i < 4; ++i)
      g->Go([&, gp = g.get()] {
        ++ran;
        gp->Go([&] { ++ran; });
      });
    g->Close();
    int seen = ran.load();
    g.reset();
    EXPECT_GE(seen, 4);
    EXPECT_EQ(ran.load(), seen) << "a task ran after Close returned";
  }
}

// Thousands of tasks that each block for a moment, posted faster than they
// end: the group never has more workers than its bound, runs at most that
// many at once, and every task completes.
TEST(TaskGroup, BoundedGroupKeepsItsBoundAndRunsEveryTask) {
  constexpr size_t kBound = 4;
  constexpr int kTasks = 3000;
  TaskGroup g(50ms, kBound);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0}, most{0}, done{0};
  std::set<std::thread::id> ids;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(g.Go([&] {
      int now = ++running;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      {
        std::unique_lock<std::mutex> l(mu);
        ids.insert(std::this_thread::get_id());
        // Blocked until the test has posted them all: the first kBound hold
        // every worker while the rest queue.
        cv.wait(l, [&] { return open; });
      }
      --running;
      ++done;
    }));
    ASSERT_LE(g.Threads(), kBound);
  }
  {
    std::lock_guard<std::mutex> l(mu);
    open = true;
  }
  cv.notify_all();
  g.Close();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_LE(size_t(most.load()), kBound);
  EXPECT_EQ(g.PeakThreads(), kBound);
  EXPECT_LE(ids.size(), kBound);
  EXPECT_EQ(g.Threads(), 0u);
}

// Workers of a bounded group that went idle past the timeout and ended are
// started again for later tasks, up to the bound again.
TEST(TaskGroup, BoundedGroupStartsWorkersAgainAfterIdleOnesEnded) {
  TaskGroup g(20ms, 2);
  std::promise<void> first;
  ASSERT_TRUE(g.Go([&] { first.set_value(); }));
  first.get_future().wait();
  ASSERT_TRUE(Eventually([&] { return g.Threads() == 0; }));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(g.Go([&, released] {
      ++started;
      released.wait();
      ++finished;
    }));
  ASSERT_TRUE(Eventually([&] { return started.load() == 2; }));
  EXPECT_EQ(g.Threads(), 2u);
  EXPECT_EQ(g.Running(), 5u);
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return finished.load() == 5; }));
  g.Close();
  EXPECT_EQ(g.PeakThreads(), 2u);
}

}  // namespace
