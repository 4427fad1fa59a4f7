// The .env reader, GetConfig/SaveConfig and the console lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/config.hpp"
#include "libs/irs_connection.hpp"
#include "libs/console.hpp"
#include "libs/dotenv.hpp"

namespace lintas {
namespace {

namespace fs = std::filesystem;

// Each text is parsed in memory, with no file involved, and the whole map is compared, so an extra
// key fails as surely as a wrong value. In "only the last blank-hash cuts", A=a#b # c # d keeps
// "a#b # c": the first # has no blank before it, and of the other two only the last starts a
// comment. In the expansion case LATER is defined further down and PATH is not in the text at all,
// so both become empty and B is "host--"; the process environment is not consulted.
TEST(EnvReader, Rules) {
  struct Case {
    const char* name;
    std::string text;
    EnvMap want;
  } cases[] = {
      {"plain and CRLF", "A=1\r\nB=two words\r\n", {{"A", "1"}, {"B", "two words"}}},
      {"blank and comment lines", "\n  # c=1\n\t\nA=1\n#B=2", {{"A", "1"}}},
      {"colon, export, blanks around key", "export  A = 1\n B.c_d :x\nMY KEY =v", {{"A", "1"}, {"B.c_d", "x"}, {"MY KEY", "v"}}},
      {"port with comment", "LINTAS_PORT_IRS =  3307   # default port\n", {{"LINTAS_PORT_IRS", "3307"}}},
      {"only the last blank-hash cuts", "A=a#b # c # d\nB=x#y", {{"A", "a#b # c"}, {"B", "x#y"}}},
      {"single quotes literal", "A='  $B \\n # x'  # c\n", {{"A", "  $B \\n # x"}}},
      {"double quote escapes", R"(A="a\nb\rc\"d\\e\qf")", {{"A", "a\nb\rc\"d\\eqf"}}},
      {"quoted value spans lines", "A='x\ny'\nB=2", {{"A", "x\ny"}, {"B", "2"}}},
      {"expansion from earlier keys only",
       "H=host\nA=$H:${H}\nB=\"${H}-$LATER-$PATH\"\nC='$H'\nLATER=l",
       {{"H", "host"}, {"A", "host:host"}, {"B", "host--"}, {"C", "$H"}, {"LATER", "l"}}},
      {"escaped reference kept", "H=h\nA=\\$H\\n\nB=\"\\${H}\"", {{"H", "h"}, {"A", "$H\\n"}, {"B", "${H}"}}},
      {"not a reference", "A=$ $lower ${H cost$", {{"A", "$ $lower ${H cost$"}}},
      {"later value wins", "A=1\nA=2", {{"A", "2"}}},
      {"empty values", "A=\nB=''\nC=\"\"\nD=   # only comment", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseEnv(c.text);
    // Fatal on purpose: the next line dereferences the result, which holds a map only on success.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(EnvReader, ErrorsNameTheLineOrKeyButNeverTheValue) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"dash in key", "A=1\nLINTAS-PORT=secret1", "unexpected character '-' in variable name near line 2"},
      {"no separator", "A=1\n\njustsecret\n", "unexpected character '\\n' in variable name near line 3"},
      {"no separator at end", "secret", "unexpected character '\\n' in variable name near line 1"},
      {"unterminated single", "A=1\nLINTAS_PASSWORD_IRS='secret\n",
       "unterminated quoted value for key LINTAS_PASSWORD_IRS near line 2"},
      {"unterminated double, escaped quote", "P=\"secret\\\"", "unterminated quoted value for key P near line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseEnv(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
    // Every input carries the word "secret", so this still catches a leaked value if someone edits
    // the expected messages to include one.
    EXPECT_EQ(got.error().Message().find("secret"), std::string::npos);
  }
}

// Gives each test its own empty directory. The .env inside it does not exist until the test writes
// it or GetConfig or SaveConfig creates it, which is what lets the first start be tested.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/lintas-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ / ".env";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file that cannot be opened reads as an empty string. Tests that look for a key's absence
  // therefore first assert that the save or load before it succeeded.
  std::string read() {
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // GetConfig opens the file. Opening truncates, so each case in a loop replaces the one before.
  void write(const std::string& s) { std::ofstream(file_) << s; }
  fs::path dir_, file_;
};

TEST_F(ConfigFile, FirstStartCreatesDefaultsOwnerOnly) {
  auto c = GetConfig(file_);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(read(),
            "LINTAS_USERTERMINAL=lintas\nLINTAS_PESANPROSES=Pesan anda sedang diproses...\n"
            "LINTAS_ALAMAT_IRS=localhost\nLINTAS_PORT_IRS=3307\nLINTAS_USERNAME_IRS=irs\n"
            "LINTAS_PASSWORD_IRS=\nLINTAS_NAMA_IRS=avr\n");
  EXPECT_EQ(*c, DefaultConfig());
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others, as the file holds the database password.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The line break is stored as a backslash and an n, which keeps the entry on one line. ParseEnv
// leaves that pair alone in an unquoted value, so turning it back into a line break is up to
// GetConfig. The # in the password survives because no blank precedes it.
TEST_F(ConfigFile, SaveAndReadBackKeepsLineBreaksAndSpecialCharacters) {
  Config in = DefaultConfig();
  in.PesanProses = "Baris satu\nBaris dua";
  in.PasswordIrs = "p@ss:w=rd#1";
  // SaveConfig returns an error that tests true on failure, so false here means the file was
  // written.
  ASSERT_FALSE(SaveConfig(in, file_));
  EXPECT_NE(read().find("LINTAS_PESANPROSES=Baris satu\\nBaris dua\n"), std::string::npos);
  auto out = GetConfig(file_);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, in);
  // Saving over an existing file truncates it.
  in.PesanProses = "x";
  ASSERT_FALSE(SaveConfig(in, file_));
  EXPECT_EQ(GetConfig(file_)->PesanProses, "x");
}

TEST_F(ConfigFile, PartialFileAndUnknownKeys) {
  write("# operator's file\nLINTAS_PORT_IRS = 3306 # their port\nOTHER=1\nLINTAS_PESANPROSES=\"a\\nb\"\n");
  auto c = GetConfig(file_);
  ASSERT_TRUE(c.ok());
  // The expected value starts from a plain Config, not from DefaultConfig(), and sets just the two
  // known keys in the file; OTHER is ignored without an error.
  Config want;
  want.PortIrs = "3306";
  want.PesanProses = "a\nb";
  EXPECT_EQ(*c, want);
}

// The device store's optional key: read when present, written only when set,
// so a file without it keeps its seven lines.
TEST_F(ConfigFile, OptionalDeviceStoreKey) {
  // Single quotes keep the value literal, so the $ in the password is not taken as a reference.
  write("LINTAS_NAMA_IRS=avr\nLINTAS_DEVICE_STORE='postgres://lintas:p$w@db:5432/wa'\n");
  auto c = GetConfig(file_);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->DeviceStore, "postgres://lintas:p$w@db:5432/wa");
  EXPECT_EQ(c->NamaIrs, "avr");

  Config in = DefaultConfig();
  in.DeviceStore = "postgres://lintas:pw@db/wa";
  ASSERT_FALSE(SaveConfig(in, file_));
  EXPECT_EQ(GetConfig(file_)->DeviceStore, in.DeviceStore);
  // Saving with the field emptied must drop the line that the previous save wrote, not leave it or
  // write an empty value.
  in.DeviceStore.clear();
  ASSERT_FALSE(SaveConfig(in, file_));
  EXPECT_EQ(read().find("LINTAS_DEVICE_STORE"), std::string::npos);
}

// The log level and the client version: optional, checked at reading (a
// wrong value is an error naming the key, stopping the start like any
// settings error), written only when set.
TEST_F(ConfigFile, OptionalLogLevelAndVersionKeys) {
  // Levels are accepted in any case and read back in capitals, so debug gives "DEBUG". A version
  // part must fit in 32 bits: 4294967296 is one more than the largest value and is refused.
  struct Case {
    const char* name;
    std::string lines;
    std::string level, version;  // read back
    std::string error;           // start of the error; empty: none
  } cases[] = {
      {"absent", "", "", "", ""},
      {"empty values", "LINTAS_LOG_LEVEL=\nLINTAS_WA_VERSION=\n", "", "", ""},
      {"each level", "LINTAS_LOG_LEVEL=WARN\n", "WARN", "", ""},
      {"level in lower case", "LINTAS_LOG_LEVEL=debug\n", "DEBUG", "", ""},
      {"unknown level", "LINTAS_LOG_LEVEL=TRACE\n", "", "", "LINTAS_LOG_LEVEL must be DEBUG, INFO, WARN or ERROR"},
      {"level as a number", "LINTAS_LOG_LEVEL=3\n", "", "", "LINTAS_LOG_LEVEL must be"},
      {"version", "LINTAS_WA_VERSION=2.3000.1012345678\n", "", "2.3000.1012345678", ""},
      {"two numbers", "LINTAS_WA_VERSION=2.3000\n", "", "", "LINTAS_WA_VERSION must be three numbers"},
      {"four numbers", "LINTAS_WA_VERSION=2.3000.1.2\n", "", "", "LINTAS_WA_VERSION must be"},
      {"letters", "LINTAS_WA_VERSION=v2.3000.1\n", "", "", "LINTAS_WA_VERSION must be"},
      {"beyond 32 bits", "LINTAS_WA_VERSION=2.3000.4294967296\n", "", "", "LINTAS_WA_VERSION must be"},
      {"empty part", "LINTAS_WA_VERSION=2..1\n", "", "", "LINTAS_WA_VERSION must be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("LINTAS_NAMA_IRS=avr\n" + c.lines);
    auto got = GetConfig(file_);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the cases may give just the beginning of a message.
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->LogLevel, c.level);
    EXPECT_EQ(got->WAVersion, c.version);
    // The neighbouring key shows that the rest of the file was still read around the optional one.
    EXPECT_EQ(got->NamaIrs, "avr");
  }

  Config in = DefaultConfig();
  in.LogLevel = "INFO";
  in.WAVersion = "2.3000.1012345678";
  ASSERT_FALSE(SaveConfig(in, file_));
  auto back = GetConfig(file_);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, in);
  ASSERT_FALSE(SaveConfig(DefaultConfig(), file_));
  EXPECT_EQ(read().find("LINTAS_LOG_LEVEL"), std::string::npos);
  EXPECT_EQ(read().find("LINTAS_WA_VERSION"), std::string::npos);
}

TEST_F(ConfigFile, OptionalSendRateKey) {
  // The rate stays text, so "0.5" reads back exactly as written. The lower bound is inclusive:
  // 0.001 passes and 0.0001 does not. 2e1 and inf are refused for their form, although common
  // number parsers accept both.
  struct Case {
    const char* name;
    std::string lines;
    std::string rate;  // read back; "!" when the start must stop
  } cases[] = {
      {"absent", "", ""},
      {"empty", "LINTAS_SEND_RATE=\n", ""},
      {"whole number", "LINTAS_SEND_RATE=20\n", "20"},
      {"fraction", "LINTAS_SEND_RATE=0.5\n", "0.5"},
      {"slowest", "LINTAS_SEND_RATE=0.001\n", "0.001"},
      {"zero", "LINTAS_SEND_RATE=0\n", "!"},
      {"below the slowest", "LINTAS_SEND_RATE=0.0001\n", "!"},
      {"negative", "LINTAS_SEND_RATE=-5\n", "!"},
      {"unit", "LINTAS_SEND_RATE=20/s\n", "!"},
      {"exponent", "LINTAS_SEND_RATE=2e1\n", "!"},
      {"infinite", "LINTAS_SEND_RATE=inf\n", "!"},
      {"two points", "LINTAS_SEND_RATE=1.2.3\n", "!"},
      {"comma", "LINTAS_SEND_RATE=0,5\n", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("LINTAS_NAMA_IRS=avr\n" + c.lines);
    auto got = GetConfig(file_);
    if (c.rate == "!") {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message().rfind("LINTAS_SEND_RATE must be a positive number", 0), 0u)
          << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->SendRate, c.rate);
  }

  Config in = DefaultConfig();
  in.SendRate = "12.5";
  ASSERT_FALSE(SaveConfig(in, file_));
  auto back = GetConfig(file_);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, in);
  ASSERT_FALSE(SaveConfig(DefaultConfig(), file_));
  EXPECT_EQ(read().find("LINTAS_SEND_RATE"), std::string::npos);
}

TEST_F(ConfigFile, OptionalDatabaseTlsKeys) {
  // The path is needed before the table, which embeds it. One header line is enough content here,
  // since reading the settings requires a CA file that can be read, not a complete certificate.
  const std::string ca = (dir_ / "ca.pem").string();
  std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n";
  // "off" reads back as empty, the same as an absent key, so later code has one value for no TLS.
  // Other modes are lowered, so Verify becomes "verify", and that mode also demands a readable CA
  // file.
  struct Case {
    const char* name;
    std::string lines;
    std::string tls, tlsCa;  // read back
    std::string error;       // start of the error; empty: none
  } cases[] = {
      {"absent", "", "", "", ""},
      {"off", "LINTAS_DB_TLS=off\n", "", "", ""},
      {"on", "LINTAS_DB_TLS=on\n", "on", "", ""},
      {"verify, any case", "LINTAS_DB_TLS=Verify\nLINTAS_DB_TLS_CA=" + ca + "\n", "verify", ca, ""},
      {"unknown mode", "LINTAS_DB_TLS=yes\n", "", "", "LINTAS_DB_TLS must be off, on or verify, not \"yes\""},
      {"verify without CA", "LINTAS_DB_TLS=verify\n", "", "", "LINTAS_DB_TLS_CA must name the CA file"},
      {"verify with a CA that is not there", "LINTAS_DB_TLS=verify\nLINTAS_DB_TLS_CA=/nonexistent/ca.pem\n", "", "",
       "LINTAS_DB_TLS_CA: cannot read /nonexistent/ca.pem: No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("LINTAS_NAMA_IRS=avr\n" + c.lines);
    auto got = GetConfig(file_);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->DbTls, c.tls);
    EXPECT_EQ(got->DbTlsCa, c.tlsCa);
  }
  Config in = DefaultConfig();
  in.DbTls = "verify";
  in.DbTlsCa = ca;
  ASSERT_FALSE(SaveConfig(in, file_));
  auto back = GetConfig(file_);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, in);
  // The description masks the password and names the TLS mode only when one is set; the last check
  // shows the same text without it.
  EXPECT_EQ(DescribeConnection(*back), "irs:****@tcp(localhost:3307)/avr?timeout=30s&tls=verify");
  // The first start's file keeps its seven lines.
  fs::remove(file_);
  // With the file removed, GetConfig creates it again from the defaults; otherwise it would read
  // the one saved above, which has the TLS keys.
  ASSERT_TRUE(GetConfig(file_).ok());
  EXPECT_EQ(read().find("TLS"), std::string::npos);
  EXPECT_EQ(DescribeConnection(DefaultConfig()), "irs:****@tcp(localhost:3307)/avr?timeout=30s");
}

TEST_F(ConfigFile, Failures) {
  // The parser's message comes through GetConfig unchanged, with no file name added.
  write("LINTAS_USER-TERMINAL=x\n");
  auto bad = GetConfig(file_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unexpected character '-' in variable name near line 1");

  // A file that can be neither created nor read.
  auto missing = GetConfig(dir_ / "no-such-dir" / ".env");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("No such file or directory"), std::string::npos);
  // True means an error here: saving does not create the missing directory.
  EXPECT_TRUE(SaveConfig(DefaultConfig(), dir_ / "no-such-dir" / ".env"));
}

TEST(Console, LineShapes) {
  ::testing::internal::CaptureStderr();
  // Only PrintLog adds the [Lintas] prefix. PrintDiag writes the bare line, and PrintPrompt leaves
  // out the line break so that typed input follows on the same line. All three go to stderr, in
  // call order.
  PrintLog("VERSI: 1.4");
  PrintDiag("Store ID:  true");
  PrintPrompt("ketik exit untuk keluar: ");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Lintas] VERSI: 1.4\nStore ID:  true\nketik exit untuk keluar: ");
}

}  // namespace
}  // namespace lintas
