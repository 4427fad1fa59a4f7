// ConnectDatabase against a real server, a dead port and bad settings, and
// TLS against a server with a certificate of a test CA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "libs/irs_connection.hpp"
#include "support/mariadb/mariadb_server.hpp"

namespace lintas {
namespace {

// Only the address, port and password come from the server. User and database name stay at the
// defaults, which must fit what the test server offers. The port is text in Config, which lets a
// test below set one that is not a number.
Config configFor(const testing::MariaDbServer& s) {
  Config c = DefaultConfig();
  c.AlamatIrs = s.Host();
  c.PortIrs = std::to_string(s.Port());
  c.PasswordIrs = s.Password();
  return c;
}

TEST(ConnectDatabase, OpensPingsAndNeverShowsThePassword) {
  std::string err;
  auto* srv = testing::SharedMariaDb(&err);
  // The server is shared between tests, so they vary their own Config copy and leave the server's
  // setup alone. When it cannot be had, err carries the reason into the failure message.
  ASSERT_NE(srv, nullptr) << err;
  Config c = configFor(*srv);

  std::shared_ptr<DB> db;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ConnectDatabase(db, c));
  std::string out = ::testing::internal::GetCapturedStderr();
  // The complete output is compared, so an additional line fails the test just as an unmasked
  // password does.
  EXPECT_EQ(out, "dburl:  irs:****@tcp(127.0.0.1:" + c.PortIrs + ")/avr?timeout=30s\n");
  ASSERT_NE(db, nullptr);

  // An open handle that answers is kept as it is, silently.
  auto same = db;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ConnectDatabase(db, c));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Comparing shared pointers compares addresses: the call must leave the very same handle in
  // place, not an equal new one.
  EXPECT_EQ(db, same);

  // A closed handle is replaced.
  db->Close();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ConnectDatabase(db, c));
  ::testing::internal::GetCapturedStderr();
  // The copy in same keeps the closed handle alive, so its address cannot be reused for the new
  // one. Without that copy, the two addresses could be equal by chance.
  EXPECT_NE(db, same);
}

TEST(ConnectDatabase, Failures) {
  std::string err;
  auto* srv = testing::SharedMariaDb(&err);
  ASSERT_NE(srv, nullptr) << err;
  // A row changes one setting of a working configuration, so the failure can come only from that
  // setting. The lambdas capture nothing and therefore convert to the plain function pointer in
  // edit. A handle is left behind when the attempt fails at the server, but not when the port is
  // rejected as a setting.
  struct Case {
    const char* name;
    void (*edit)(Config&);
    bool handle;  // whether a handle is left in the reference
    const char* secondLine;
    DbFailure kind;  // what a service makes of it
  } cases[] = {
      {"wrong password", [](Config& c) { c.PasswordIrs = "wrong-secret"; }, true, nullptr, DbFailure::Refused},
      {"unknown database", [](Config& c) { c.NamaIrs = "nope"; }, true, nullptr, DbFailure::Refused},
      {"server down", [](Config& c) { c.PortIrs = "1"; }, true, nullptr, DbFailure::Unreachable},
      {"bad port", [](Config& c) { c.PortIrs = "33o7"; }, false,
       "Error connecting to database:  invalid port \"33o7\": must be a number from 1 to 65535\n",
       DbFailure::Settings},
      // The client library would fall back to plain text here.
      {"TLS asked of a server without it", [](Config& c) { c.DbTls = "on"; }, true, nullptr, DbFailure::Settings},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Config c = configFor(*srv);
    k.edit(c);
    // A fresh null handle for every row, so that a handle found afterwards comes from this attempt
    // and not from the row before.
    std::shared_ptr<DB> db;
    ::testing::internal::CaptureStderr();
    tessera::Error e = OpenDatabase(db, c);
    std::string out = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e);
    EXPECT_EQ(ClassifyDbFailure(e), k.kind) << e.Message();
    // The expected line is built from the edited configuration, so it follows a changed port or
    // database name.
    std::string first = "dburl:  " + DescribeConnection(c) + "\n";
    EXPECT_EQ(out, first + (k.secondLine ? k.secondLine : ""));
    // An empty string is found at position 0 of any text, so an empty password would fail this
    // check for no reason. A control character that the output does not contain takes its place.
    EXPECT_EQ(out.find(c.PasswordIrs.empty() ? "\x01" : c.PasswordIrs), std::string::npos);
    EXPECT_EQ(db != nullptr, k.handle);
  }
}

// TLS to a server whose certificate a test CA signed: verify against that
// CA works, against another CA it fails with the reason, on encrypts
// without checking, off stays plain.
TEST(ConnectDatabase, Tls) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/lintas-tls-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string d = tmpl;
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it. It puts the server's IP address into the certificate, the name a verifying
  // client compares with the address it dialled.
  std::ofstream(d + "/san.ext") << "subjectAltName=IP:127.0.0.1\n";
  // The commands are joined with &&, so the first failure stops the script. The CA must come
  // before the server certificate it signs; other.pem is a second CA that signed nothing here.
  const std::string script =
      "cd " + d + " && openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Lintas Test CA' && "
      "openssl req -x509 " + ec + " -keyout other.key -out other.pem -days 2 -subj '/CN=Another CA' && "
      "openssl req " + ec + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile san.ext";
  ASSERT_EQ(std::system((script + " >/dev/null 2>&1").c_str()), 0) << script;
  auto started = testing::MariaDbServer::Start(false, {d + "/server.pem", d + "/server.key", d + "/ca.pem"});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  auto& srv = **started;

  // The second column holds the value of the status variable, and it is empty on a session without
  // encryption.
  auto cipher = [](DB& db) {
    auto rows = db.Query("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    return rows.ok() && !rows->rows.empty() && rows->rows[0].size() > 1 && rows->rows[0][1] ? *rows->rows[0][1]
                                                                                             : std::string("?");
  };
  // The field encrypted is looked at only when the connection succeeds, error only when it fails.
  struct Case {
    const char* name;
    std::string tls, ca;
    bool ok, encrypted;
    std::string error;  // part of the error when not ok
  } cases[] = {
      {"verify", "verify", d + "/ca.pem", true, true, ""},
      {"verify against another CA", "verify", d + "/other.pem", false, false, "Error 2026 (HY000): "},
      {"on", "on", "", true, true, ""},
      {"off", "", "", true, false, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Config c = configFor(srv);
    c.DbTls = k.tls;
    c.DbTlsCa = k.ca;
    std::shared_ptr<DB> db;
    ::testing::internal::CaptureStderr();
    tessera::Error e = OpenDatabase(db, c);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "dburl:  " + DescribeConnection(c) + "\n");
    if (!k.ok) {
      ASSERT_TRUE(e);
      EXPECT_NE(e.Message().find(k.error), std::string::npos) << e.Message();
      // A certificate that cannot be verified counts as a settings problem, not as an unreachable
      // server.
      EXPECT_EQ(ClassifyDbFailure(e), DbFailure::Settings);
      std::cout << k.name << ": " << e.Message() << "\n";
      continue;
    }
    ASSERT_FALSE(e) << e.Message();
    ASSERT_NE(db, nullptr);
    if (k.encrypted) EXPECT_NE(cipher(*db), "") << "an encrypted session has a cipher";
    else EXPECT_EQ(cipher(*db), "");
  }
  std::filesystem::remove_all(d);
}

}  // namespace
}  // namespace lintas
