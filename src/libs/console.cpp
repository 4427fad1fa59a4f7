#include "libs/console.hpp"

#include <cstdio>
#include <string>

namespace lintas {
namespace {

std::mutex& consoleMutex() {
  static std::mutex mu;
  return mu;
}

void writeLocked(std::FILE* f, std::string_view a, std::string_view b, std::string_view c) {
  auto l = LockConsole();
  std::fwrite(a.data(), 1, a.size(), f);
  std::fwrite(b.data(), 1, b.size(), f);
  std::fwrite(c.data(), 1, c.size(), f);
  std::fflush(f);
}

}  // namespace

std::unique_lock<std::mutex> LockConsole() { return std::unique_lock<std::mutex>(consoleMutex()); }

void PrintLog(std::string_view text) { writeLocked(stderr, "[Lintas] ", text, "\n"); }

void PrintDiag(std::string_view line) { writeLocked(stderr, "", line, "\n"); }

void PrintPrompt(std::string_view text) { writeLocked(stderr, "", text, ""); }

void PrintOut(std::string_view line) {
  std::string s(line);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace lintas
