#pragma once
// GatewayProcess: one run of the real `lintas` program as a child process in
// a working directory, with a pipe on its standard input and its standard
// output and error written to files in that directory (stdout.txt,
// stderr.txt), so tests can wait for lines and read /proc of the child.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace lintas::testing {

class GatewayProcess {
 public:
  // Starts the program at bin in dir with env added to the environment and
  // args on its command line.
  GatewayProcess(const std::filesystem::path& bin, const std::filesystem::path& dir,
                 const std::map<std::string, std::string>& env, const std::vector<std::string>& args = {});
  ~GatewayProcess();  // kills a child still running
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }
  std::string Out() const;
  std::string Err() const;
  // Waits until standard error (or output) holds text at least times
  // times; false on timeout or when the program ended without it.
  bool WaitErr(const std::string& text, std::chrono::milliseconds timeout, int times = 1);
  bool WaitOut(const std::string& text, std::chrono::milliseconds timeout, int times = 1);
  // Writes to standard input ("exit\n" stops the program).
  void Type(const std::string& text);
  void Signal(int sig);
  // Whether the program has ended (reaps it).
  bool Exited();
  // The exit status once the program ended: its code, -1 when a signal
  // ended it, -2 when it had to be killed after timeout.
  int Wait(std::chrono::milliseconds timeout);

  // From /proc/<pid>/status while it runs: "Threads" and "VmRSS" (kB);
  // -1 when unreadable.
  long Threads() const;
  long RssKB() const;

 private:
  bool waitText(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds timeout,
                int times);
  long statusField(const char* name) const;

  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_;
};

// Number of occurrences of needle in text.
int CountOf(const std::string& text, const std::string& needle);

}  // namespace lintas::testing
