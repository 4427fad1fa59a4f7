/*
 * Starts a program with fork and exec, then follows it through its output files and process id.
 * The constructor does the whole setup; the other methods share pid_, the pipe end in stdin_ and
 * status_. status_ stays kRunning until the child is reaped, and from then on Signal and the
 * destructor leave the pid alone. The text waits poll the files and ask Exited whether to stop
 * early.
 */
#include "support/gateway/gateway_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace lintas::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Outside the values an ended program can leave in status_: exit codes 0 to 255, -1 and -2.
constexpr int kRunning = -100;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int CountOf(const std::string& text, const std::string& needle) {
  // An empty needle matches everywhere and would never move the search on. Matches don't overlap:
  // "aa" in "aaaa" counts 2.
  if (needle.empty()) return 0;
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

GatewayProcess::GatewayProcess(const fs::path& bin, const fs::path& dir, const std::map<std::string, std::string>& env,
                               const std::vector<std::string>& args)
    : out_(dir / "stdout.txt"), err_(dir / "stderr.txt"), status_(kRunning) {
  std::vector<std::string> argv = {bin.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // A previous run's output must not be mistaken for this one's.
  fs::remove(out_);
  fs::remove(err_);
  int in[2];
  if (pipe(in) != 0) return;
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test
    // The parent may have died before prctl took effect, and then no signal would come; a changed
    // parent pid shows that.
    if (getppid() != parent) _exit(127);
    if (chdir(dir.c_str()) != 0) _exit(126);
    int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0) _exit(126);
    dup2(in[0], 0);
    dup2(o, 1);
    dup2(e, 2);
    // With its own copy of the write end open, the child would not see end of input when the
    // parent closes stdin_.
    close(in[1]);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    execv(bin.c_str(), cargv.data());
    _exit(127);
  }
  close(in[0]);
  if (pid_ < 0) {
    close(in[1]);
    return;
  }
  stdin_ = in[1];
}

GatewayProcess::~GatewayProcess() {
  if (stdin_ >= 0) close(stdin_);
  if (pid_ > 0 && status_ == kRunning) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string GatewayProcess::Out() const { return slurp(out_); }
std::string GatewayProcess::Err() const { return slurp(err_); }

bool GatewayProcess::waitText(const fs::path& file, const std::string& text, std::chrono::milliseconds timeout,
                              int times) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (CountOf(slurp(file), text) >= times) return true;
    // The program may have written the text and ended after the count above, so the finished file
    // is counted once more.
    if (Exited()) return CountOf(slurp(file), text) >= times;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool GatewayProcess::WaitErr(const std::string& text, std::chrono::milliseconds timeout, int times) {
  return waitText(err_, text, timeout, times);
}

bool GatewayProcess::WaitOut(const std::string& text, std::chrono::milliseconds timeout, int times) {
  return waitText(out_, text, timeout, times);
}

void GatewayProcess::Type(const std::string& text) {
  if (stdin_ >= 0) (void)!write(stdin_, text.data(), text.size());
}

void GatewayProcess::Signal(int sig) {
  // Until the child is reaped its pid can't be reused, so the signal can't reach another process.
  if (pid_ > 0 && status_ == kRunning) kill(pid_, sig);
}

bool GatewayProcess::Exited() {
  if (pid_ <= 0) return true;
  if (status_ != kRunning) return true;
  int st = 0;
  // A child can be reaped only once, so the result is kept: exit code 3 gives 3, death by a signal
  // gives -1.
  if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return true;
}

int GatewayProcess::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!Exited() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  if (!Exited()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    status_ = -2;
  }
  return status_;
}

long GatewayProcess::statusField(const char* name) const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  const std::string key = std::string(name) + ":";
  for (std::string line; std::getline(in, line);) {
    // For "VmRSS:  5120 kB", stol skips the blanks and stops before the unit, giving 5120.
    if (line.rfind(key, 0) == 0) {
      try {
        return std::stol(line.substr(key.size()));
      } catch (...) {
        return -1;
      }
    }
  }
  return -1;
}

long GatewayProcess::Threads() const { return statusField("Threads"); }
long GatewayProcess::RssKB() const { return statusField("VmRSS"); }

}  // namespace lintas::testing
