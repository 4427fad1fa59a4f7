// The gateway program run as a process in a scratch working directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <vector>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "libs/config.hpp"
#include "support/mariadb/mariadb_server.hpp"
#include "support/process/child_process.hpp"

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

  // Starts the program in dir_ with args, env added to its environment and
  // input on standard input (closed after it). A JOURNAL_STREAM of "stderr"
  // or "stdout" becomes the device and inode of that stream's file.
  pid_t start(const std::string& input, const std::vector<std::string>& args = {},
              std::map<std::string, std::string> env = {}) {
    fs::path in = dir_ / "stdin.txt", out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
    std::ofstream(in, std::ios::binary) << input;
    std::ofstream(out, std::ios::binary).close();
    std::ofstream(err, std::ios::binary).close();
    if (auto js = env.find("JOURNAL_STREAM"); js != env.end() && (js->second == "stderr" || js->second == "stdout")) {
      struct stat st;
      if (stat((js->second == "stderr" ? err : out).c_str(), &st) == 0) {
        js->second = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      }
    }
    std::vector<std::string> argv = {LINTAS_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      // Opened without O_TRUNC's new inode: the files made above are kept.
      int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_TRUNC),
          e = open(err.c_str(), O_WRONLY | O_TRUNC);
      if (i < 0 || o < 0 || e < 0) _exit(126);
      dup2(i, 0);
      dup2(o, 1);
      dup2(e, 2);
      // No chat server answers here: the WhatsApp start fails at once
      // instead of reaching out to the real one.
      setenv("TESSERA_WS_URL", "ws://127.0.0.1:9/ws/chat", 1);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(LINTAS_BIN, cargv.data());
      _exit(127);
    }
    return pid;
  }

  std::string errSoFar() { return slurp(dir_ / "stderr.txt"); }

  // Waits for the program started by start; kills it after timeout.
  ProcessResult finish(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    ProcessResult r;
    int st = 0;
    auto until = std::chrono::steady_clock::now() + timeout;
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
    r.out = slurp(dir_ / "stdout.txt");
    r.err = slurp(dir_ / "stderr.txt");
    fs::remove(dir_ / "stdin.txt");
    fs::remove(dir_ / "stdout.txt");
    fs::remove(dir_ / "stderr.txt");
    return r;
  }

  ProcessResult run(const std::string& input, const std::vector<std::string>& args = {},
                    std::map<std::string, std::string> env = {}) {
    return finish(start(input, args, std::move(env)));
  }

  // Waits until standard error holds text (or the program ended).
  bool waitErr(pid_t pid, const std::string& text, std::chrono::seconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (errSoFar().find(text) != std::string::npos) return true;
      siginfo_t info{};
      if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return errSoFar().find(text) != std::string::npos;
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

// --version, --help and a wrong option answer without starting: nothing is
// read or written in the working directory.
TEST_F(Gateway, CommandLineAnswersWithoutTouchingTheWorkingDirectory) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // what each must hold ("" for nothing at all)
  } cases[] = {
      {{"--version"}, 0, "Lintas 1.4, client WhatsApp Web 2.", ""},
      {{"--help"}, 0, "Pemakaian: lintas [--service | --version | --help]\n", ""},
      {{"--service", "--version"}, 0, "Lintas 1.4, client WhatsApp Web ", ""},
      {{"--bogus"}, 64, "", "lintas: opsi tidak dikenal: --bogus\nPemakaian: lintas "},
      {{"--service", "exit"}, 64, "", "lintas: opsi tidak dikenal: exit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    ProcessResult r = run("exit\n", c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.out.empty()) EXPECT_EQ(r.out, "");
    else EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (c.err.empty()) EXPECT_EQ(r.err, "");
    else EXPECT_EQ(r.err.find(c.err), 0u) << r.err;
    EXPECT_TRUE(fs::is_empty(dir_)) << "the working directory was touched";
  }
}

// As a service, settings that cannot be read end the program with 78 after
// the usual lines and one saying what to mend; nothing is read from
// standard input and no prompt is shown.
TEST_F(Gateway, ServiceWithUnreadableSettingsEndsWith78) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"bad key", [&] { std::ofstream(dir_ / ".env") << "BAD-KEY=1\n"; },
       "[Lintas] unexpected character '-' in variable name near line 1\n"},
      {".env is a directory", [&] { fs::create_directory(dir_ / ".env"); }, "Is a directory"},
      {"bad TLS mode", [&] { std::ofstream(dir_ / ".env") << "LINTAS_DB_TLS=maybe\n"; },
       "[Lintas] LINTAS_DB_TLS must be off, on or verify, not \"maybe\"\n"},
      {"verify without CA", [&] { std::ofstream(dir_ / ".env") << "LINTAS_DB_TLS=verify\n"; },
       "[Lintas] LINTAS_DB_TLS_CA must name the CA file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / ".env");
    c.make();
    ProcessResult r = run("exit\n", {"--service"});
    EXPECT_EQ(r.status, 78);
    EXPECT_EQ(r.err.find("[Lintas] VERSI: 1.4\n[Lintas] Gagal mengambil config\n[Lintas] "), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[Lintas] Perbaiki " + (dir_ / ".env").string() + ", lalu jalankan lagi; Lintas berhenti\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(kPrompt), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("dburl:"), std::string::npos) << r.err;
  }
  fs::remove_all(dir_ / ".env");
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

namespace lintas {
namespace {

// As a service, a database that refuses the login or does not know the
// database name ends the program with 78, naming the keys to check; under
// the journal each line carries its priority.
TEST_F(GatewayWithDatabase, ServiceRefusedByTheDatabaseEndsWith78) {
  struct Case {
    const char* name;
    std::string password, database, driver;
  } cases[] = {
      {"wrong password", "Rahasia-Salah-7391", "", "Access denied for user 'irs'"},
      {"unknown database", "", "tidak_ada", "Unknown database 'tidak_ada'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    cfg.AlamatIrs = srv_->Host();
    cfg.PortIrs = std::to_string(srv_->Port());
    cfg.PasswordIrs = c.password.empty() ? srv_->Password() : c.password;
    cfg.NamaIrs = c.database.empty() ? name_ : c.database;
    ASSERT_FALSE(SaveConfig(cfg, dir_ / ".env"));
    ProcessResult r = run("", {"--service"}, {{"JOURNAL_STREAM", "stderr"}});
    EXPECT_EQ(r.status, 78);
    const std::string head = "<6>[Lintas] VERSI: 1.4\n<6>dburl:  irs:****@tcp(127.0.0.1:" + cfg.PortIrs + ")/" +
                             cfg.NamaIrs + "?timeout=30s\n<3>[Lintas] Koneksi Database Gagal, Periksa Config\n"
                             "<3>[Lintas] Database IRS menolak login atau nama database (";
    EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
    EXPECT_NE(r.err.find(c.driver), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("periksa LINTAS_USERNAME_IRS, LINTAS_PASSWORD_IRS dan LINTAS_NAMA_IRS di " +
                         (dir_ / ".env").string() + ", lalu jalankan lagi; Lintas berhenti\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("<6>[Lintas] WhatsApp Terhenti\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kPrompt), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Rahasia-Salah-7391"), std::string::npos);
    // Every line of the journal stream has a priority; standard output is
    // no journal.
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.substr(0, 1), "<") << line;
    EXPECT_EQ(r.out.find("<"), std::string::npos) << r.out;
  }
}

// At a terminal the same refusal keeps today's prompt, without prefixes
// (JOURNAL_STREAM names another stream: a child whose output was redirected).
TEST_F(GatewayWithDatabase, ConsoleKeepsThePromptAndPrefixesOnlyTheJournal) {
  Config cfg = DefaultConfig();
  cfg.AlamatIrs = srv_->Host();
  cfg.PortIrs = std::to_string(srv_->Port());
  cfg.PasswordIrs = "Rahasia-Salah-7391";
  cfg.NamaIrs = name_;
  ASSERT_FALSE(SaveConfig(cfg, dir_ / ".env"));
  ProcessResult r = run("exit\n", {}, {{"JOURNAL_STREAM", "stdout"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "[Lintas] VERSI: 1.4\n" + dburl_ + "[Lintas] Koneksi Database Gagal, Periksa Config\n" + kPrompt +
                       "[Lintas] WhatsApp Terhenti\n");
}

// As a service, a database that is not up yet is asked again after 2 s,
// 4 s, ... with a line each time; once it answers, start-up goes on by
// itself (here to WhatsApp, which cannot be reached: status 1).
TEST(GatewayService, WaitsForADatabaseThatComesUpLater) {
  auto started = testing::MariaDbServer::Start();
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& srv = **started;
  char tmpl[] = "/tmp/lintas-app-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  Config cfg = DefaultConfig();
  cfg.AlamatIrs = srv.Host();
  cfg.PortIrs = std::to_string(srv.Port());
  cfg.PasswordIrs = srv.Password();
  ASSERT_FALSE(SaveConfig(cfg, dir / ".env"));
  srv.Stop();

  struct Runner : Gateway {
    void TestBody() override {}
    using Gateway::dir_;
    using Gateway::errSoFar;
    using Gateway::finish;
    using Gateway::start;
    using Gateway::waitErr;
  } g;
  g.dir_ = dir;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = g.start("", {"--service"});
  ASSERT_TRUE(g.waitErr(pid, "mencoba lagi dalam 4 detik\n", std::chrono::seconds(30))) << g.errSoFar();
  // Brought up about 5 s after the start; the attempt after the 4 s wait
  // (6 s after the start) or the one after it finds it.
  std::this_thread::sleep_until(t0 + std::chrono::seconds(5));
  ASSERT_FALSE(srv.Restart());
  ProcessResult r = g.finish(pid, std::chrono::seconds(90));
  EXPECT_EQ(r.status, 1) << r.err;
  // Refused (2002) or not answering (2003), as the client library words it.
  const std::string retry = "[Lintas] Database IRS belum bisa dihubungi (Error 200";
  EXPECT_EQ(r.err.find("[Lintas] VERSI: 1.4\ndburl:  irs:****@tcp(127.0.0.1:" + cfg.PortIrs + ")/avr?timeout=30s\n" +
                       retry),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("); mencoba lagi dalam 2 detik\n" + retry), std::string::npos) << r.err;
  const size_t up = r.err.find("[Lintas] Koneksi Database Berhasil\n");
  ASSERT_NE(up, std::string::npos) << r.err;
  EXPECT_GT(up, r.err.find("mencoba lagi dalam 4 detik\n")) << r.err;
  EXPECT_NE(r.err.find("[Lintas] Menghubungkan ke server WhatsApp", up), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kPrompt), std::string::npos) << r.err;
  fs::remove_all(dir);
}

// SIGTERM while the service waits for its database: the usual shutdown,
// status 0, at once rather than after the wait.
TEST_F(Gateway, ServiceStopsOnSigtermWhileWaitingForTheDatabase) {
  Config cfg = DefaultConfig();
  cfg.AlamatIrs = "127.0.0.1";
  cfg.PortIrs = std::to_string(testing::FreeLoopbackPort());
  ASSERT_FALSE(SaveConfig(cfg, dir_ / ".env"));
  pid_t pid = start("", {"--service"});
  ASSERT_TRUE(waitErr(pid, "mencoba lagi dalam 2 detik\n", std::chrono::seconds(30))) << errSoFar();
  ASSERT_TRUE(waitErr(pid, "mencoba lagi dalam 4 detik\n", std::chrono::seconds(30))) << errSoFar();
  kill(pid, SIGTERM);
  ProcessResult r = finish(pid, std::chrono::seconds(3));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - 27), "[Lintas] WhatsApp Terhenti\n") << r.err;
  EXPECT_EQ(r.err.find("mencoba lagi dalam 8 detik"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace lintas
