// The gateway program's WhatsApp start, run as a process against the fake
// chat server and a private MariaDB: pairing by QR code on a fresh store, a
// second start that finds the pairing, and both ways of stopping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/config.hpp"
#include "libs/qr_readback.hpp"
#include "support/fakewa/phone.hpp"
#include "support/mariadb/mariadb_server.hpp"

namespace lintas {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessera::binary::Node;

// Limits each wait separately, not a whole test: WaitErr and Wait take it as their default, and a
// test with several waits may run longer than 30 s before it fails.
constexpr auto kWait = 30s;

// A file that does not exist yet reads as an empty string, so Out() and Err() may be called before
// the child has created its output files.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Two lowercase digits for each byte, high half first: 0x3f becomes "3f".
std::string hex(const tessera::keys::Key32& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// One run of the gateway in dir with a pipe on standard input.
class Process {
 public:
  Process(const fs::path& dir, const std::string& wsURL, const std::string& rootKey)
      : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
    // A previous run's output must not be mistaken for this one's.
    fs::remove(out_);
    fs::remove(err_);
    int in[2];
    if (pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child works inside dir, where SetUp saved .env and where the tests look for wa.db,
      // media and qr.png. Status 126 marks a failed preparation and 127 a failed exec, so Wait can
      // tell both from the gateway's own statuses. _exit rather than exit keeps the child from
      // running the test process's exit handlers or flushing its copied stdio buffers.
      if (chdir(dir.c_str()) != 0) _exit(126);
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0) _exit(126);
      dup2(in[0], 0);
      dup2(o, 1);
      dup2(e, 2);
      // If the child kept this write end, its standard input could not reach end of file when the
      // parent closes its own end.
      close(in[1]);
      setenv("TESSERA_WS_URL", wsURL.c_str(), 1);
      setenv("TESSERA_NOISE_ROOT_KEY", rootKey.c_str(), 1);
      execl(LINTAS_BIN, LINTAS_BIN, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    stdin_ = in[1];
  }
  // Covers a test that a failed ASSERT left early, with the gateway still running. Once status_
  // has been set the child is already reaped and its pid may belong to another process, so no
  // signal is sent then.
  ~Process() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0 && status_ == kRunning) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string Out() const { return slurp(out_); }
  std::string Err() const { return slurp(err_); }
  // Waits until standard error holds text.
  bool WaitErr(const std::string& text, std::chrono::seconds timeout = kWait) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Err().find(text) != std::string::npos) return true;
      // The text is looked for again because the gateway may have written it between the check
      // above and its end. A process that ended without it returns false at once instead of using
      // up the timeout. Exited() keeps the status, so Wait() still works afterwards.
      if (Exited()) return Err().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The line needs its own "\n". The negation is there because a plain cast to void does not
  // silence GCC's unused result warning for write.
  void Type(const std::string& line) { (void)!write(stdin_, line.data(), line.size()); }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status once the process ended, -1 when killed by a signal.
  int Wait(std::chrono::seconds timeout = kWait) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!Exited() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    // A gateway that hangs is a recorded failure, not a hung test run: it is killed and reaped,
    // and the -2 returned matches no real exit status. Setting status_ also keeps the destructor
    // from killing it a second time.
    if (!Exited()) {
      ADD_FAILURE() << "gateway did not end";
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status_ = -2;
    }
    return status_;
  }

 private:
  // Outside everything else status_ can hold: 0 to 255 for an exit, -1 for a signal, -2 for a
  // timeout.
  static constexpr int kRunning = -100;
  // A child can be reaped just once, so the first success is stored and later calls answer from
  // status_. WNOHANG makes waitpid return 0 while the child runs. An exit with 78 is stored as 78,
  // a death by SIGKILL as -1.
  bool Exited() {
    if (status_ != kRunning) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return true;
  }
  fs::path out_, err_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = kRunning;
};

// The lines of text in order, each found after the previous one.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& lines) {
  // The entries are substrings, not whole lines, and other output may stand between them. The
  // search goes on behind each match, so one piece of text cannot satisfy two entries: {"b", "a"}
  // fails on "a\nb\n".
  size_t pos = 0;
  for (const auto& l : lines) {
    size_t at = text.find(l, pos);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "missing (in order) \"" << l << "\" in:\n" << text;
    pos = at + l.size();
  }
  return ::testing::AssertionSuccess();
}

class WhatsappGateway : public ::testing::Test {
 protected:
  // Each test gets its own directory, database and fake server; only the MariaDB server is shared.
  // The helpers checked with ASSERT_FALSE return an error that is true on failure, so false means
  // success.
  void SetUp() override {
    char tmpl[] = "/tmp/lintas-wa-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string err;
    auto* db = testing::SharedMariaDb(&err);
    ASSERT_NE(db, nullptr) << err;
    std::string name = testing::UniqueDatabaseName("wa");
    ASSERT_FALSE(db->CreateIrsDatabase(name));
    Config c = DefaultConfig();
    c.AlamatIrs = db->Host();
    c.PortIrs = std::to_string(db->Port());
    c.PasswordIrs = db->Password();
    c.NamaIrs = name;
    ASSERT_FALSE(SaveConfig(c, dir_ / ".env"));
    auto srv = fakewa::Scripted::Start();
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    server_ = std::move(srv).value();
  }
  // The tests hold their Process in a local variable, so the gateway has ended before its server
  // and directory go.
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }
  std::unique_ptr<Process> Start() {
    return std::make_unique<Process>(dir_, server_->URL(), hex(server_->RootPub()));
  }
  // The QR drawing on standard output, read back to its text.
  std::string ShownCode(const std::string& out) {
    std::string drawing;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      // The search works on bytes: these are the UTF-8 bytes of the blocks U+2580, U+2584 and
      // U+2588, so a line passes if it holds nothing but blanks and blocks. Lines of all drawings
      // are joined, so call this while just one code has been shown.
      if (!line.empty() && line.find_first_not_of(" \xE2\x96\x80\x84\x88") == std::string::npos) drawing += line + "\n";
    }
    return testing::ReadQRDrawing(drawing, dir_ / "qr.pgm");
  }

  fs::path dir_;
  std::unique_ptr<fakewa::Scripted> server_;
};

const std::vector<std::string> kRefs = {"2@r1", "2@r2", "2@r3", "2@r4", "2@r5", "2@r6"};

TEST_F(WhatsappGateway, PairsByQRThenFindsThePairingOnTheNextStart) {
  fakewa::FakePhone phone(*server_);
  {
    server_->SetLoginReply(std::nullopt);  // a new device gets no login answer
    auto p = Start();
    ASSERT_TRUE(server_->WaitConnection(kWait)) << p->Err();
    ASSERT_FALSE(phone.OfferRefs(kRefs, kWait));
    // The drawing is read right after this line appears, so the gateway must have written it out
    // in full by then.
    ASSERT_TRUE(p->WaitErr("Scan QR Code Untuk Login")) << p->Err();
    std::string code = ShownCode(p->Out());
    ASSERT_FALSE(code.empty()) << "no readable QR code on standard output:\n" << p->Out();
    auto qr = fakewa::ParseQR(code);
    ASSERT_TRUE(qr.ok()) << code;
    EXPECT_EQ(qr->Ref, kRefs[0]) << "the first code is the one shown";

    // Set before Restart(), so that the login following the pairing is answered with success.
    server_->SetLoginReply(Node("success", {{"lid", phone.LID()}}));
    auto id = phone.Scan(code);
    ASSERT_TRUE(id.ok());
    auto answer = phone.WaitAnswer(*id, kWait);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(phone.CheckConfirmation(*answer, *qr));
    ASSERT_FALSE(phone.Restart());
    ASSERT_TRUE(p->WaitErr("Berhasil Menjalankan WhatsApp")) << p->Err();
    ASSERT_TRUE(p->WaitErr("ketik exit untuk keluar: "));
    p->Type("exit\n");
    EXPECT_EQ(p->Wait(), 0) << p->Err() << "\n--- stdout:\n" << p->Out();
    std::string err = p->Err();
    // "Store ID:" prints true on the fresh store and false on the paired one in the second start.
    // Standard error is read after Wait(), so the checks for absent text below see the complete
    // output.
    EXPECT_TRUE(InOrder(err, {"[Lintas] Koneksi Database Berhasil\n", "0x0\n", "evt:  code\n",
                              "[Lintas] Menjalankan Client...\n", "Store ID:  true\n",
                              "[Lintas] Login tidak ditemukan\n", "[Lintas] Scan QR Code Untuk Login\n",
                              "[Lintas] Login Berhasil\n", "[Lintas] Berhasil Menjalankan WhatsApp\n",
                              "ketik exit untuk keluar: ", "[Lintas] WhatsApp Terhenti\n"}));
    EXPECT_EQ(err.find("Client connected"), std::string::npos);
    EXPECT_EQ(err.find("Login Ditemukan"), std::string::npos);
  }
  ASSERT_TRUE(fs::exists(dir_ / "wa.db"));
  ASSERT_TRUE(fs::is_directory(dir_ / "media"));

  // Second start: the store holds the pairing; SIGTERM ends it like "exit".
  {
    // Taken before the start, since the logins of the first run are already counted.
    int loginsBefore = server_->Logins();
    auto p = Start();
    ASSERT_TRUE(p->WaitErr("ketik exit untuk keluar: ")) << p->Err();
    EXPECT_GT(server_->Logins(), loginsBefore);
    auto conn = server_->WaitConnection(kWait);
    ASSERT_TRUE(conn);
    // No code is scanned in this run, so the account and device number can only come from the
    // store the first run left.
    EXPECT_EQ(conn->Payload().username(), 6281200001111u);
    EXPECT_EQ(conn->Payload().device(), 7u);
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Err() << "\n--- stdout:\n" << p->Out();
    std::string err = p->Err();
    EXPECT_TRUE(InOrder(err, {"[Lintas] Koneksi Database Berhasil\n", "0x", "Client connected\n",
                              "[Lintas] Menjalankan Client...\n", "Store ID:  false\n",
                              "[Lintas] Login Ditemukan\n", "[Lintas] Berhasil Menjalankan WhatsApp\n",
                              "ketik exit untuk keluar: ", "[Lintas] WhatsApp Terhenti\n"}));
    EXPECT_EQ(err.find("0x0\n"), std::string::npos);
    EXPECT_EQ(p->Out().find("\u2588"), std::string::npos) << "no QR code on a paired start";
  }
}

TEST_F(WhatsappGateway, StopSignalWhileWaitingForTheScan) {
  // Both passes share one directory and database. The pairing is never completed, so the second
  // pass finds an unlinked store as well.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    server_->SetLoginReply(std::nullopt);
    fakewa::FakePhone phone(*server_);
    int before = server_->Logins();
    auto p = Start();
    // Waits up to 500 × 20 ms = 10 s for this pass's own login before the refs are offered.
    for (int i = 0; i < 500 && server_->Logins() == before; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(phone.OfferRefs(kRefs, kWait));
    ASSERT_TRUE(p->WaitErr("Scan QR Code Untuk Login")) << p->Err();
    p->Signal(sig);
    EXPECT_EQ(p->Wait(), 0);
    std::string err = p->Err();
    EXPECT_TRUE(InOrder(err, {"[Lintas] Scan QR Code Untuk Login\n", "[Lintas] WhatsApp Terhenti\n"}));
    EXPECT_EQ(err.find("Login Berhasil"), std::string::npos);
    EXPECT_EQ(err.find("ketik exit"), std::string::npos) << "no prompt after a stop during pairing";
  }
}

// The image of the code for a gateway without a terminal: written with each
// code shown (a broken attempt brings a new code on a new connection), the
// same code as the terminal's, and removed when the gateway stops unlinked.
TEST_F(WhatsappGateway, QRImageFollowsEachNewCodeAndGoesAtExit) {
  server_->SetLoginReply(std::nullopt);
  fakewa::FakePhone phone(*server_);
  auto p = Start();
  ASSERT_TRUE(server_->WaitConnection(kWait)) << p->Err();
  ASSERT_FALSE(phone.OfferRefs(kRefs, kWait));
  ASSERT_TRUE(p->WaitErr("Scan QR Code Untuk Login")) << p->Err();
  const std::string first = testing::DecodeQRImage(dir_ / "qr.png");
  EXPECT_EQ(first, ShownCode(p->Out()));
  auto qr = fakewa::ParseQR(first);
  ASSERT_TRUE(qr.ok()) << first;
  EXPECT_EQ(qr->Ref, kRefs[0]);

  // Read before the drop, so that the reconnect is sure to raise the count above it.
  const int logins = server_->Logins();
  server_->Drop();  // the attempt breaks: a new connection, new codes
  for (int i = 0; i < 1500 && server_->Logins() == logins; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GT(server_->Logins(), logins) << p->Err();
  // Refs different from kRefs, so an image left over from the first connection would be noticed.
  ASSERT_FALSE(phone.OfferRefs({"2@n1", "2@n2", "2@n3", "2@n4", "2@n5", "2@n6"}, kWait));
  // WaitErr would not do here: the line of the first code is already in the output, so the
  // occurrences are counted.
  auto codesShown = [&] {
    const std::string err = p->Err();
    int n = 0;
    for (size_t at = err.find("Scan QR Code Untuk Login"); at != std::string::npos;
         at = err.find("Scan QR Code Untuk Login", at + 1))
      ++n;
    return n;
  };
  for (int i = 0; i < 1500 && codesShown() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(codesShown(), 2) << p->Err();
  auto next = fakewa::ParseQR(testing::DecodeQRImage(dir_ / "qr.png"));
  ASSERT_TRUE(next.ok()) << p->Err();
  EXPECT_EQ(next->Ref, "2@n1");

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Err();
  EXPECT_FALSE(fs::exists(dir_ / "qr.png"));
  // rfind from position 0 tests for a prefix: a name such as "qr.png.x" would fail, "wa.db"
  // passes. No partly written image may remain beside the removed one.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().rfind("qr.png.", 0), std::string::npos) << "left: " << e.path();
}

TEST_F(WhatsappGateway, RefusedLoginIsNotReportedAsFound) {
  // The server refuses the new device as outdated: the QR channel closes
  // without a code. The gateway must not claim to be logged in; only the
  // operator can mend it, so it says how and ends with status 78 instead of
  // asking again and again.
  server_->RefuseLogin(405);
  auto p = Start();
  EXPECT_EQ(p->Wait(), 78) << p->Err();
  std::string err = p->Err();
  EXPECT_TRUE(InOrder(err, {"[Lintas] Server menolak versi client ", " (405: client is out of date). Isi "
                            "LINTAS_WA_VERSION di .env",
                            "[Lintas] WhatsApp Terhenti\n"}))
      << err;
  EXPECT_NE(p->Out().find("Login event: err-client-outdated"), std::string::npos) << p->Out();
  EXPECT_EQ(err.find("Login Ditemukan"), std::string::npos);
  EXPECT_EQ(err.find("Berhasil Menjalankan WhatsApp"), std::string::npos);
  EXPECT_EQ(err.find("ketik exit"), std::string::npos);
  // Checked after the process ended, so no later login can still arrive.
  EXPECT_EQ(server_->Logins(), 1) << "the refusal is not asked again";
}

}  // namespace
}  // namespace lintas
