// ConnectDatabase against a real server, a dead port and bad settings.
#include <gtest/gtest.h>

#include "libs/irs_connection.hpp"
#include "support/mariadb/mariadb_server.hpp"

namespace lintas {
namespace {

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
  ASSERT_NE(srv, nullptr) << err;
  Config c = configFor(*srv);

  std::shared_ptr<DB> db;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ConnectDatabase(db, c));
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "dburl:  irs:****@tcp(127.0.0.1:" + c.PortIrs + ")/avr?timeout=30s\n");
  ASSERT_NE(db, nullptr);

  // An open handle that answers is kept as it is, silently.
  auto same = db;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ConnectDatabase(db, c));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(db, same);

  // A closed handle is replaced.
  db->Close();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ConnectDatabase(db, c));
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(db, same);
}

TEST(ConnectDatabase, Failures) {
  std::string err;
  auto* srv = testing::SharedMariaDb(&err);
  ASSERT_NE(srv, nullptr) << err;
  struct Case {
    const char* name;
    void (*edit)(Config&);
    bool handle;  // whether a handle is left in the reference
    const char* secondLine;
  } cases[] = {
      {"wrong password", [](Config& c) { c.PasswordIrs = "wrong-secret"; }, true, nullptr},
      {"unknown database", [](Config& c) { c.NamaIrs = "nope"; }, true, nullptr},
      {"server down", [](Config& c) { c.PortIrs = "1"; }, true, nullptr},
      {"bad port", [](Config& c) { c.PortIrs = "33o7"; }, false,
       "Error connecting to database:  invalid port \"33o7\": must be a number from 1 to 65535\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Config c = configFor(*srv);
    k.edit(c);
    std::shared_ptr<DB> db;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ConnectDatabase(db, c));
    std::string out = ::testing::internal::GetCapturedStderr();
    std::string first = "dburl:  " + DescribeConnection(c) + "\n";
    EXPECT_EQ(out, first + (k.secondLine ? k.secondLine : ""));
    EXPECT_EQ(out.find(c.PasswordIrs.empty() ? "\x01" : c.PasswordIrs), std::string::npos);
    EXPECT_EQ(db != nullptr, k.handle);
  }
}

}  // namespace
}  // namespace lintas
