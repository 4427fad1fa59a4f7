// The gateway as a systemd service (--service), end to end: what it tells
// the service manager through NOTIFY_SOCKET (READY=1 once up, STATUS= that
// follows the state, WATCHDOG=1 only while nothing is stuck, STOPPING=1),
// and a session taken over by another copy, which ends it with 78.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "support/gateway/gateway_rig.hpp"

namespace lintas::testing {
namespace {

using namespace std::chrono_literals;
using tessera::binary::Node;
using tessera::binary::Value;

constexpr auto kWait = 20s;

// The test's end of NOTIFY_SOCKET: a datagram socket whose messages are
// kept in arrival order by a reader thread.
class NotifySocket {
 public:
  struct Msg {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };

  NotifySocket() {
    char tmpl[] = "/tmp/lintas-notify-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    path_ = dir_ + "/notify.sock";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    reader_ = std::thread([this] { read(); });
  }
  ~NotifySocket() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  bool Ok() const { return reader_.joinable(); }
  const std::string& Path() const { return path_; }

  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return msgs_.size();
  }
  std::vector<Msg> From(size_t first) {
    std::lock_guard<std::mutex> l(mu_);
    return first < msgs_.size() ? std::vector<Msg>(msgs_.begin() + first, msgs_.end()) : std::vector<Msg>{};
  }
  // The index of the first message from first on that holds line as one
  // of its lines (a prefix of one with prefix); -1 after timeout.
  long WaitFor(const std::string& line, std::chrono::milliseconds timeout, size_t first = 0, bool prefix = false) {
    std::unique_lock<std::mutex> l(mu_);
    long found = -1;
    cv_.wait_for(l, timeout, [&] {
      for (size_t i = first; i < msgs_.size(); ++i) {
        if (holds(msgs_[i].text, line, prefix)) {
          found = static_cast<long>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::string All() {
    std::lock_guard<std::mutex> l(mu_);
    std::string out;
    for (const auto& m : msgs_) out += "[" + m.text + "]\n";
    return out;
  }
  static bool holds(const std::string& text, const std::string& line, bool prefix) {
    size_t at = 0;
    while (at <= text.size()) {
      size_t nl = text.find('\n', at);
      std::string l = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (prefix ? l.rfind(line, 0) == 0 : l == line) return true;
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return false;
  }

 private:
  void read() {
    char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      {
        std::lock_guard<std::mutex> l(mu_);
        msgs_.push_back({std::chrono::steady_clock::now(), std::string(buf, static_cast<size_t>(n))});
      }
      cv_.notify_all();
    }
  }

  std::string dir_, path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> msgs_;
  std::thread reader_;
};

int countLine(const std::vector<NotifySocket::Msg>& msgs, const std::string& line) {
  int n = 0;
  for (const auto& m : msgs) n += NotifySocket::holds(m.text, line, false) ? 1 : 0;
  return n;
}

TEST(GatewayService, NotifiesReadyStatusAndAWatchdogThatStopsWhileAWorkerIsStuck) {
  NotifySocket sock;
  ASSERT_TRUE(sock.Ok());
  RigOptions o;
  o.service = true;
  // A watchdog of 1 s (pinged every 0.5 s) and 3 s for a stuck worker.
  o.env = {{"NOTIFY_SOCKET", sock.Path()}, {"WATCHDOG_USEC", "1000000"}};
  o.program = LINTAS_SHORT_STALL_BIN;
  auto made = GatewayRig::Create(o);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto& rig = **made;
  auto& budi = rig.Chat().AddDevice(GatewayRig::PhoneJID("6281377770001", 0));
  ASSERT_FALSE(rig.Start()) << rig.Output();
  const std::string account = GatewayRig::Account().User;

  long ready = sock.WaitFor("READY=1", kWait);
  ASSERT_GE(ready, 0) << sock.All() << rig.Output();
  EXPECT_GE(sock.WaitFor("STATUS=terhubung sebagai " + account + " · 0 masuk, 0 keluar hari ini", kWait), 0)
      << sock.All();
  // Fed about twice a second while all is well.
  const size_t before = sock.Count();
  std::this_thread::sleep_for(2500ms);
  EXPECT_GE(countLine(sock.From(before), "WATCHDOG=1"), 3) << sock.All();

  // The counts of the day follow the traffic.
  ASSERT_FALSE(rig.SendText(budi, "cek saldo", "SV-1"));
  ASSERT_EQ(rig.WaitInbox(1, kWait).size(), 1u) << rig.Output();
  EXPECT_GE(sock.WaitFor("STATUS=terhubung sebagai " + account + " · 1 masuk, 0 keluar hari ini", kWait), 0)
      << sock.All();
  ASSERT_TRUE(rig.AddOutbox("081377770001", "saldo 5000").ok());
  ASSERT_TRUE(rig.WaitOutboxCount(0, kWait)) << rig.Output();
  const long both = sock.WaitFor("STATUS=terhubung sebagai " + account + " · 1 masuk, 1 keluar hari ini", kWait);
  EXPECT_GE(both, 0) << sock.All();
  if (both >= 0) std::cout << "STATUS line: " << sock.From(both).front().text << "\n";

  // The inbox writer stuck behind a table lock: the state says so, a line
  // in the journal says so, and the watchdog is no longer fed.
  auto locker = rig.LockInbox();
  ASSERT_TRUE(locker.ok()) << locker.error().Message();
  const size_t beforeStuck = sock.Count();
  ASSERT_FALSE(rig.SendText(budi, "tertahan", "SV-2"));
  const long stuck = sock.WaitFor("STATUS=macet: 1 pesan masuk tertahan, penulis inbox diam selama ", kWait,
                                  beforeStuck, true);
  ASSERT_GE(stuck, 0) << sock.All() << rig.Output();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(countLine(sock.From(static_cast<size_t>(stuck)), "WATCHDOG=1"), 0) << sock.All();
  EXPECT_TRUE(rig.Process().WaitErr("[Lintas] Lintas macet: 1 pesan masuk tertahan", 1s)) << rig.Output();
  EXPECT_TRUE(rig.Running());

  // Unstuck: the row is written and the watchdog fed again.
  const size_t beforeUnlock = sock.Count();
  EXPECT_FALSE((*locker)->Exec("UNLOCK TABLES"));
  ASSERT_EQ(rig.WaitInbox(2, kWait).size(), 2u) << rig.Output();
  EXPECT_GE(sock.WaitFor("WATCHDOG=1", kWait, beforeUnlock), 0) << sock.All();
  EXPECT_GE(sock.WaitFor("STATUS=terhubung sebagai " + account + " · 2 masuk, 1 keluar hari ini", kWait, beforeUnlock),
            0)
      << sock.All();
  (*locker)->Close();

  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
  EXPECT_GE(sock.WaitFor("STOPPING=1", 1s), 0) << sock.All();
  EXPECT_EQ(countLine(sock.From(0), "READY=1"), 1) << sock.All();
}

// Without NOTIFY_SOCKET nothing is sent, and the service still runs and
// stops on SIGTERM; a session taken over by another copy ends it with 78
// and a line saying to stop the other copy.
TEST(GatewayService, SessionTakenOverEndsTheServiceWith78) {
  RigOptions o;
  o.service = true;
  auto made = GatewayRig::Create(o);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto& rig = **made;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  const int logins = rig.Chat().Logins();
  ASSERT_FALSE(rig.Chat().Send(
      Node{"stream:error", {}, Value::Nodes{Node{"conflict", {{"type", "replaced"}}, {}}}}));
  EXPECT_EQ(rig.Process().Wait(kWait), 78) << rig.Output();
  const std::string err = rig.Process().Err();
  EXPECT_NE(err.find("[Lintas] Sesi WhatsApp ini sekarang dipakai salinan Lintas lain dengan wa.db yang sama: "
                     "hentikan salinan yang lain"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[Lintas] WhatsApp Terhenti\n"), std::string::npos) << err;
  EXPECT_EQ(rig.Chat().Logins(), logins) << "it does not log in again";
}

// At a terminal the same takeover keeps today's behaviour: a line, and the
// program stays at its prompt.
TEST(GatewayService, SessionTakenOverAtATerminalKeepsThePrompt) {
  auto made = GatewayRig::Create();
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto& rig = **made;
  ASSERT_FALSE(rig.Start()) << rig.Output();
  ASSERT_FALSE(rig.Chat().Send(
      Node{"stream:error", {}, Value::Nodes{Node{"conflict", {{"type", "replaced"}}, {}}}}));
  EXPECT_TRUE(rig.Process().WaitErr("[Lintas] Koneksi diambil alih perangkat lain", kWait)) << rig.Output();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(rig.Running());
  EXPECT_EQ(rig.Stop(), 0) << rig.Output();
}

}  // namespace
}  // namespace lintas::testing
