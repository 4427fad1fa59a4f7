// How the gateway learns it must end: the prompt's input waits on standard
// input and on the shutdown request at once; refusals of the server give the
// operator a line and, when only the operator can mend them, an exit status.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "libs/prompt_input.hpp"
#include "libs/whatsapp_refusal.hpp"
#include "libs/whatsapp_stop.hpp"
#include "tessera/store/clientpayload.hpp"

namespace lintas {
namespace {

using namespace std::chrono_literals;
namespace ev = tessera::events;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    closeWrite();
  }
  void put(const std::string& s) { ASSERT_EQ(write(w, s.data(), s.size()), ssize_t(s.size())); }
  void closeWrite() {
    if (w >= 0) close(w);
    w = -1;
  }
};

// Everything the prompt reads from input, as the words it hands out.
std::vector<std::string> readAll(const std::string& input) {
  Pipe in, wake;
  in.put(input);
  in.closeWrite();
  PromptInput p(in.r, wake.r);
  std::vector<std::string> out;
  std::string line;
  while (p.Next(line) == PromptInput::Got::Line) out.push_back(line);
  return out;
}

TEST(PromptInput, LinesAsTheOperatorTypedThem) {
  EXPECT_EQ(readAll("exit\n"), std::vector<std::string>{"exit"});
  EXPECT_EQ(readAll("a\r\nb\n"), (std::vector<std::string>{"a\r", "b"}));
  EXPECT_EQ(readAll("\nexit"), (std::vector<std::string>{"", "exit"})) << "a last line without line feed counts";
  EXPECT_EQ(readAll(""), std::vector<std::string>{});
  std::string big(10000, 'x');
  EXPECT_EQ(readAll(big + "\nexit\n"), (std::vector<std::string>{big, "exit"})) << "lines longer than one read";
}

TEST(PromptInput, EndsOnceTheInputIsOverAndStaysEnded) {
  Pipe in, wake;
  in.put("one\n");
  in.closeWrite();
  PromptInput p(in.r, wake.r);
  std::string line;
  ASSERT_EQ(p.Next(line), PromptInput::Got::Line);
  EXPECT_EQ(p.Next(line), PromptInput::Got::End);
  EXPECT_EQ(p.Next(line), PromptInput::Got::End) << "no blocking after the end";
}

// A request wakes a prompt that waits for the operator, and comes before
// lines already typed.
TEST(PromptInput, WakeEndsTheWaitAndComesBeforeTypedLines) {
  {
    Pipe in, wake;
    PromptInput p(in.r, wake.r);
    std::thread later([&] {
      std::this_thread::sleep_for(50ms);  // usually inside poll by now; either way it must wake
      wake.put("x");
    });
    std::string line;
    EXPECT_EQ(p.Next(line), PromptInput::Got::Woken);
    later.join();
  }
  {
    Pipe in, wake;
    in.put("status\nexit\n");
    PromptInput p(in.r, wake.r);
    std::string line;
    ASSERT_EQ(p.Next(line), PromptInput::Got::Line);
    EXPECT_EQ(line, "status");
    wake.put("x");
    EXPECT_EQ(p.Next(line), PromptInput::Got::Woken);
    EXPECT_EQ(p.Next(line), PromptInput::Got::Woken) << "the request stays";
  }
}

// The first request decides the status; the descriptor becomes readable.
// A request is once per process, so each run checks it in a child of its own
// (the test can then be repeated).
TEST(StopRequest, FirstRequestCountsAndWakesTheDescriptor) {
  auto check = [] {
    auto fail = [](const char* what) {
      std::fprintf(stderr, "%s\n", what);
      std::fflush(stderr);
      _exit(1);
    };
    pollfd fd{ShutdownFd(), POLLIN, 0};
    if (poll(&fd, 1, 0) != 0) fail("readable before anything was requested");
    if (StopRequested().load()) fail("requested before anything was requested");
    RequestShutdown(kExitLoggedOut);
    RequestShutdown(0);
    RequestShutdown(kExitNeedsOperator);
    if (poll(&fd, 1, 0) != 1) fail("not readable after a request");
    if (!StopRequested().load()) fail("not requested after a request");
    if (ShutdownStatus() != kExitLoggedOut) fail("a later request changed the status");
    _exit(0);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(kExitLoggedOut, 3);
  EXPECT_EQ(kExitNeedsOperator, 78);
}

// A status block that takes long (SIGUSR1) never holds up a stop signal
// that comes while it is being made. Signals are process-wide, so each run
// checks it in a child of its own.
TEST(StopRequest, StopSignalIsNotQueuedBehindAStatusBlock) {
  auto check = [] {
    auto fail = [](const char* what) {
      std::fprintf(stderr, "%s\n", what);
      std::fflush(stderr);
      _exit(1);
    };
    static std::atomic<bool> statusRunning{false};
    // A status block that never ends (the child ends first).
    InstallStopSignals([] {
      statusRunning = true;
      for (;;) pause();
    });
    kill(getpid(), SIGUSR1);
    for (int i = 0; i < 5000 && !statusRunning.load(); ++i) usleep(1000);
    if (!statusRunning.load()) fail("no status block after SIGUSR1");
    kill(getpid(), SIGTERM);
    pollfd fd{ShutdownFd(), POLLIN, 0};
    if (poll(&fd, 1, 5000) != 1) fail("the stop signal waited behind the status block");
    if (!StopRequested().load() || ShutdownStatus() != 0) fail("not requested with status 0");
    _exit(0);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST(RefusalNotice, LinesAndExitStatuses) {
  const auto now = std::chrono::system_clock::now();
  auto outdated = std::make_shared<ev::ClientOutdated>();
  auto agent = std::make_shared<ev::ConnectFailure>();
  agent->Reason = ev::ConnectFailureReason::BadUserAgent;
  auto unknown = std::make_shared<ev::ConnectFailure>();
  unknown->Reason = static_cast<ev::ConnectFailureReason>(418);
  unknown->Message = "who?\nforged line";
  unknown->ReconnectIn = std::chrono::minutes(4);
  auto unknownNoRetry = std::make_shared<ev::ConnectFailure>();
  unknownNoRetry->Reason = ev::ConnectFailureReason::Generic;
  auto ban = std::make_shared<ev::TemporaryBan>();
  ban->Code = ev::TempBanReason::BlockedByUsers;
  ban->Expire = std::chrono::seconds(90);
  ban->ReconnectIn = std::chrono::seconds(90);
  auto endless = std::make_shared<ev::TemporaryBan>();
  endless->Code = ev::TempBanReason::SentToTooManyPeople;
  endless->ReconnectIn = std::chrono::minutes(1);
  struct Case {
    const char* name;
    ev::EventPtr evt;
    std::vector<std::string> parts;  // in the line, in this order
    int exit;
  } cases[] = {
      {"client out of date",
       outdated,
       {"Server menolak versi client " + tessera::store::CurrentWAVersion().String(), "405",
        "LINTAS_WA_VERSION", "Lintas berhenti"},
       78},
      {"user agent rejected", agent, {"409", "Perbarui Lintas", "Lintas berhenti"}, 78},
      {"unknown reason, tried again",
       unknown,
       {"Koneksi ditolak server: 418: unknown error (who??forged line); mencoba lagi dalam 4 menit"},
       0},
      {"no reconnect", unknownNoRetry, {"Koneksi ditolak server: 400: unknown error"}, 0},
      {"ban with an end",
       ban,
       {"Akun diblokir sementara: 102: ", "blokir berakhir dalam 90 detik (pukul ", "), lalu Lintas tersambung lagi"},
       0},
      {"ban without an end", endless, {"Akun diblokir sementara: 101: ", "; mencoba tersambung lagi dalam 1 menit"}, 0},
      {"any other event", std::make_shared<ev::Connected>(), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusalNotice n = NoticeFor(*c.evt, now);
    EXPECT_EQ(n.exitStatus, c.exit);
    EXPECT_EQ(n.line.empty(), c.parts.empty()) << n.line;
    EXPECT_EQ(n.line.find('\n'), std::string::npos) << n.line;
    size_t at = 0;
    for (const auto& part : c.parts) {
      size_t f = n.line.find(part, at);
      ASSERT_NE(f, std::string::npos) << "\"" << part << "\" in " << n.line;
      at = f + part.size();
    }
  }
  EXPECT_EQ(NoticeFor(*unknownNoRetry, now).line, "Koneksi ditolak server: 400: unknown error");
}

TEST(RefusalNotice, WaitText) {
  EXPECT_EQ(WaitText(std::chrono::minutes(30)), "30 menit");
  EXPECT_EQ(WaitText(std::chrono::seconds(90)), "90 detik");
  EXPECT_EQ(WaitText(std::chrono::seconds(2)), "2 detik");
  EXPECT_EQ(WaitText(std::chrono::milliseconds(300)), "300 ms");
  EXPECT_EQ(WaitText(std::chrono::milliseconds(1500)), "1500 ms");
}

}  // namespace
}  // namespace lintas
