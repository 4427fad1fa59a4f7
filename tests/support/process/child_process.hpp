#pragma once
// What the private database servers of the tests share: a free loopback
// port, random names, reading a log, and starting a server process that dies
// with the test.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace lintas::testing {

// A port on 127.0.0.1 that nothing listens on now; 0 when none was found.
int FreeLoopbackPort();
// bytes random bytes as lower-case hex digits.
std::string RandomHex(size_t bytes);
// The whole file, empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The user a child runs as; drop false: the caller's own.
struct RunAs {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Runs argv (as the given user) with standard output and error appended to
// logPath; gives the pid. The child dies with the thread that started it, so
// a crashed test leaves no server behind.
pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& logPath, const RunAs& as = {});

}  // namespace lintas::testing
