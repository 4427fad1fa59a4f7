// Signal operations on one device from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "signal/parties.hpp"
#include "signal/session.hpp"

namespace tessera::libsignal {
namespace {

using testing::Bytes;
using testing::NewParty;
using testing::Text;

const Context bg = Context::Background();

// Ends the process if the body does not finish in time: a deadlock would
// otherwise hang the whole test run.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : t_([this, limit] {
          std::unique_lock<std::mutex> lk(mu_);
          // The predicate covers both a spurious wakeup and a notification sent before the wait
          // began; the result is false only if done_ is still unset when the limit has passed.
          if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
            std::fputs("watchdog: threads did not finish (deadlock?)\n", stderr);
            // _Exit skips static destructors and exit handlers, which might themselves wait for
            // the stuck threads.
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last, because members are constructed in this order and the thread uses the other
  // three as soon as it starts.
  std::thread t_;
};

TEST(SignalConcurrencyTest, DecryptionTransactionsBesideOtherOperations) {
  auto alice = NewParty("6281111");
  auto bob = NewParty("6282222");
  auto carol = NewParty("6283333");
  ASSERT_FALSE(ProcessBundle(bg, *alice.device, bob.addr, bob.Bundle()));
  ASSERT_FALSE(ProcessBundle(bg, *bob.device, carol.addr, carol.Bundle()));
  // One round trip before the threads start: once Alice has decrypted Bob's reply, her messages
  // are no longer prekey messages, which the plain SignalMessage::Parse below relies on.
  auto first = Encrypt(bg, *alice.device, bob.addr, Bytes("setup"));
  auto pre = PreKeySignalMessage::Parse(first->Serialized);
  ASSERT_TRUE(DecryptPreKey(bg, *bob.device, alice.addr, *pre).ok());
  auto reply = Encrypt(bg, *bob.device, alice.addr, Bytes("ack"));
  ASSERT_TRUE(Decrypt(bg, *alice.device, bob.addr, *SignalMessage::Parse(reply->Serialized)).ok());

  constexpr int kN = 30;
  // Encrypted beforehand, so the threads work on Bob's device alone.
  std::vector<SignalMessage> incoming;
  for (int i = 0; i < kN; ++i) {
    auto m = Encrypt(bg, *alice.device, bob.addr, Bytes("in" + std::to_string(i)));
    incoming.push_back(*SignalMessage::Parse(m->Serialized));
  }

  std::atomic<int> decrypted{0}, encrypted{0};
  {
    // Destroyed at the end of this block, after the joins, so the limit covers the threads and not
    // the setup.
    Watchdog dog(std::chrono::seconds(60));
    // Bob decrypts inside store transactions, as the client does with the
    // decrypted-event buffer, while he also encrypts to Carol.
    std::thread receiver([&] {
      for (int i = 0; i < kN; ++i) {
        std::vector<uint8_t> plain;
        // Decrypt gets the transaction's context c, not bg, so that its store access belongs to
        // the transaction.
        Error err = bob.mem->DoDecryptionTxn(bg, [&](const Context& c) -> Error {
          TRY_ASSIGN(plain, Decrypt(c, *bob.device, alice.addr, incoming[i]));
          return {};
        });
        // A failure shows as a missing count, compared after both joins; an ASSERT here would
        // leave only the lambda.
        if (!err && Text(plain) == "in" + std::to_string(i)) ++decrypted;
      }
    });
    std::thread sender([&] {
      for (int i = 0; i < kN; ++i)
        if (Encrypt(bg, *bob.device, carol.addr, Bytes("out")).ok()) ++encrypted;
    });
    receiver.join();
    sender.join();
  }
  EXPECT_EQ(decrypted.load(), kN);
  EXPECT_EQ(encrypted.load(), kN);
}

TEST(SignalConcurrencyTest, IndependentSessionsFromManyThreads) {
  auto bob = NewParty("6282222");
  constexpr int kPeers = 4;
  std::vector<testing::Party> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(NewParty("62890" + std::to_string(i)));
    ASSERT_FALSE(ProcessBundle(bg, *peers[i].device, bob.addr, bob.Bundle()));
  }
  std::atomic<int> ok{0};
  {
    Watchdog dog(std::chrono::seconds(60));
    // The peers vector is complete by now; growing it while threads index into it would be a data
    // race.
    std::vector<std::thread> ts;
    for (int i = 0; i < kPeers; ++i)
      ts.emplace_back([&, i] {
        // Bob never answers, so all five messages of a peer remain prekey messages. The text names
        // peer and message, such as "2/3", so a mix-up between sessions is not counted.
        for (int j = 0; j < 5; ++j) {
          std::string text = std::to_string(i) + "/" + std::to_string(j);
          auto m = Encrypt(bg, *peers[i].device, bob.addr, Bytes(text));
          if (!m.ok()) continue;
          auto parsed = PreKeySignalMessage::Parse(m->Serialized);
          if (!parsed.ok()) continue;
          // Each peer has its own session with Bob; Bob's store is shared.
          auto p = DecryptPreKey(bg, *bob.device, peers[i].addr, *parsed);
          if (p.ok() && Text(*p) == text) ++ok;
        }
      });
    for (auto& t : ts) t.join();
  }
  // 4 peers × 5 messages = 20; any failed step above leaves the count short.
  EXPECT_EQ(ok.load(), kPeers * 5);
}

}  // namespace
}  // namespace tessera::libsignal
