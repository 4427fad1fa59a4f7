// The gateway program run as a process in a scratch working directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/config.hpp"
#include "support/mariadb/mariadb_server.hpp"

namespace lintas {
namespace {

namespace fs = std::filesystem;

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lintas-app-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program in dir_ with input on standard input (closed after it).
  ProcessResult run(const std::string& input) {
    fs::path in = dir_ / "stdin.txt", out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
    std::ofstream(in, std::ios::binary) << input;
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
          e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (i < 0 || o < 0 || e < 0) _exit(126);
      dup2(i, 0);
      dup2(o, 1);
      dup2(e, 2);
      // No chat server answers here: the WhatsApp start fails at once
      // instead of reaching out to the real one.
      setenv("TESSERA_WS_URL", "ws://127.0.0.1:9/ws/chat", 1);
      execl(LINTAS_BIN, LINTAS_BIN, static_cast<char*>(nullptr));
      _exit(127);
    }
    ProcessResult r;
    int st = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        ADD_FAILURE() << "gateway did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.out = slurp(out);
    r.err = slurp(err);
    fs::remove(in);
    fs::remove(out);
    fs::remove(err);
    return r;
  }

  fs::path dir_;
};

const std::string kPrompt = "ketik exit untuk keluar: ";

int countOccurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(Gateway, FirstStartWithoutSettingsOrDatabase) {
  fs::create_directories(dir_ / "media" / "old" / "deep");
  std::ofstream(dir_ / "media" / "old" / "x.jpg") << "x";

  ProcessResult r = run("exit\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "[Lintas] VERSI: 1.4\n"
            "dburl:  irs:****@tcp(localhost:3307)/avr?timeout=30s\n"
            "[Lintas] Koneksi Database Gagal, Periksa Config\n" +
                kPrompt + "[Lintas] WhatsApp Terhenti\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(slurp(dir_ / ".env"),
            "LINTAS_USERTERMINAL=lintas\nLINTAS_PESANPROSES=Pesan anda sedang diproses...\n"
            "LINTAS_ALAMAT_IRS=localhost\nLINTAS_PORT_IRS=3307\nLINTAS_USERNAME_IRS=irs\n"
            "LINTAS_PASSWORD_IRS=\nLINTAS_NAMA_IRS=avr\n");
  struct stat st;
  ASSERT_EQ(stat((dir_ / ".env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_directory(dir_ / "media"));
  EXPECT_TRUE(fs::is_empty(dir_ / "media"));
}

TEST_F(Gateway, ExitPrompt) {
  // Settings that fail keep the run short and leave only the prompt.
  std::ofstream(dir_ / ".env") << "BAD-KEY=1\n";
  const std::string head =
      "[Lintas] VERSI: 1.4\n[Lintas] Gagal mengambil config\n"
      "[Lintas] unexpected character '-' in variable name near line 1\n";
  const std::string bye = "[Lintas] WhatsApp Terhenti\n";
  const std::string eof = "\n[Lintas] Input konsol berakhir\n";
  struct Case {
    const char* name;
    std::string input;
    int prompts;
    bool endOfInput;
  } cases[] = {
      {"exit", "exit\n", 1, false},
      {"words after exit, blanks around", "  exit now\nnever read\n", 1, false},
      {"CRLF", "exit\r\n", 1, false},
      {"EXIT, Exit, empty, other word", "EXIT\nExit\n\n   \nkeluar\nexit\n", 6, false},
      {"end of input", "EXIT\n", 2, true},
      {"no input at all", "", 1, true},
      {"last line without line feed", "\nexit", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run(c.input);
    EXPECT_EQ(r.status, 0);
    std::string want = head;
    for (int i = 0; i < c.prompts; ++i) want += kPrompt;
    if (c.endOfInput) want += eof;
    EXPECT_EQ(r.err, want + bye);
    EXPECT_EQ(r.out, "");
  }
}

class GatewayWithDatabase : public Gateway {
 protected:
  void SetUp() override {
    Gateway::SetUp();
    std::string err;
    srv_ = testing::SharedMariaDb(&err);
    ASSERT_NE(srv_, nullptr) << err;
    name_ = testing::UniqueDatabaseName("app");
    ASSERT_FALSE(srv_->CreateIrsDatabase(name_));
    Config c = DefaultConfig();
    c.AlamatIrs = srv_->Host();
    c.PortIrs = std::to_string(srv_->Port());
    c.PasswordIrs = srv_->Password();
    c.NamaIrs = name_;
    ASSERT_FALSE(SaveConfig(c, dir_ / ".env"));
    dburl_ = "dburl:  irs:****@tcp(127.0.0.1:" + c.PortIrs + ")/" + name_ + "?timeout=30s\n";
  }
  testing::MariaDbServer* srv_ = nullptr;
  std::string name_, dburl_;
};

// With the database up, start-up goes on to WhatsApp; a chat server that
// cannot be reached ends the program with its error and a non-zero status,
// without the prompt. (The WhatsApp start itself is tested in tests/libs.)
TEST_F(GatewayWithDatabase, ConnectsReadsPriceRouteThenStopsWhenWhatsappIsUnreachable) {
  ASSERT_FALSE(srv_->Exec(name_, "INSERT INTO info VALUES ('jalur-1')"));
  ProcessResult r = run("exit\n");
  EXPECT_EQ(r.status, 1);
  const std::string head = "[Lintas] VERSI: 1.4\n" + dburl_ + "[Lintas] Koneksi Database Berhasil\n0x0\n";
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  EXPECT_GT(r.err.size(), head.size()) << "the connection error is printed";
  EXPECT_EQ(r.err.find(kPrompt), std::string::npos);
  EXPECT_EQ(r.err.find(srv_->Password()), std::string::npos);
}

TEST_F(GatewayWithDatabase, PriceRouteFailureDoesNotStopStartUp) {
  ASSERT_FALSE(srv_->Exec(name_, "DROP TABLE info"));
  ProcessResult r = run("exit\n");
  EXPECT_EQ(r.status, 1);
  const std::string head = "[Lintas] VERSI: 1.4\n" + dburl_ +
                           "[Lintas] Koneksi Database Berhasil\n"
                           "[Lintas] Gagal mengambil jalur harga\n0x0\n";
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
  // The driver's own text, on standard output.
  EXPECT_NE(r.out.find("Error 1146 (42S02): Table '" + name_ + ".info' doesn't exist"), std::string::npos)
      << r.out;
}

// `status` at the prompt of a gateway whose database refused it: the block on
// standard output, the prompt again, and neither password in anything shown.
TEST_F(GatewayWithDatabase, StatusAtThePromptWhenTheDatabaseRefused) {
  Config c = DefaultConfig();
  c.AlamatIrs = srv_->Host();
  c.PortIrs = std::to_string(srv_->Port());
  c.PasswordIrs = "Rahasia-Salah-7391";
  c.NamaIrs = name_;
  ASSERT_FALSE(SaveConfig(c, dir_ / ".env"));
  ProcessResult r = run("status\nSTATUS\nstatus now\nexit\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "[Lintas] VERSI: 1.4\n" + dburl_ + "[Lintas] Koneksi Database Gagal, Periksa Config\n" + kPrompt + kPrompt +
                kPrompt + kPrompt + "[Lintas] WhatsApp Terhenti\n");
  // Two blocks: "status" and "status now"; "STATUS" is ignored like "EXIT".
  EXPECT_EQ(countOccurrences(r.out, "[Lintas] Status "), 2) << r.out;
  EXPECT_NE(r.out.find("  Versi          : 1.4\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  WhatsApp       : tidak dijalankan\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Database IRS   : tidak terhubung (dicek "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Access denied for user 'irs'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Hari ini       : 0 pesan masuk disimpan, 0 balasan otomatis terkirim, 0 pesan outbox terkirim\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  Error terakhir : "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Rahasia-Salah-7391"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(srv_->Password()), std::string::npos) << r.out;
}

}  // namespace
}  // namespace lintas
