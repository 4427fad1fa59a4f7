/*
 * Writes the process's console text and, on a stream that is the systemd journal, puts a syslog
 * priority in front. InitConsole fills the shared sinks record, which the print functions read
 * without a lock. Standard error goes through writeLocked under the console mutex; on standard
 * output PrintBlock takes the same mutex and PrintOut takes none. PrintLog and PrintDiag get their
 * priority from PriorityOf, which looks for known words in the text.
 */
#include "libs/console.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace lintas {
namespace {

// The mutex is built on first use, so a line printed from another file's static initialiser
// already finds it.
std::mutex& consoleMutex() {
  static std::mutex mu;
  return mu;
}

// Written once by InitConsole, before any thread starts; read only after.
struct Sinks {
  bool journalOut = false;
  bool journalErr = false;
  bool colourOut = false;
};
Sinks sinks;

// JOURNAL_STREAM is "device:inode" of the stream systemd connected to the
// journal; a descriptor is the journal only when it is that very stream
// (a child whose output was redirected inherits the variable too).
bool isJournal(int fd, const char* var) {
  if (!var || !*var) return false;
  unsigned long long dev = 0, ino = 0;
  char tail = 0;
  // Exactly two conversions must succeed: "8:4711" gives 2, while "8:4711x" also fills tail, gives
  // 3 and is refused.
  if (std::sscanf(var, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

bool journalFor(std::FILE* f) { return f == stderr ? sinks.journalErr : sinks.journalOut; }

void writeLocked(std::FILE* f, Priority p, std::string_view a, std::string_view b, std::string_view c) {
  auto l = LockConsole();
  if (journalFor(f)) {
    std::string_view pre = PriorityPrefix(p);
    std::fwrite(pre.data(), 1, pre.size(), f);
  }
  std::fwrite(a.data(), 1, a.size(), f);
  std::fwrite(b.data(), 1, b.size(), f);
  std::fwrite(c.data(), 1, c.size(), f);
  std::fflush(f);
}

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

// The mutex is not recursive: a thread that still holds this lock must not call PrintLog or
// PrintBlock, which take it again.
std::unique_lock<std::mutex> LockConsole() { return std::unique_lock<std::mutex>(consoleMutex()); }

void InitConsole() {
  const char* js = std::getenv("JOURNAL_STREAM");
  sinks.journalOut = isJournal(STDOUT_FILENO, js);
  sinks.journalErr = isJournal(STDERR_FILENO, js);
  sinks.colourOut = isatty(STDOUT_FILENO) == 1;
}

bool JournalOnStdout() { return sinks.journalOut; }
bool ColourOnStdout() { return sinks.colourOut; }

// Matching is by case-sensitive substring, and the error words are tried first: a text with both
// "gagal" and "diblokir" is an Error, not a Warning.
Priority PriorityOf(std::string_view t) {
  if (has(t, "Gagal") || has(t, "gagal") || has(t, "Error") || has(t, "error") || has(t, "ditolak") ||
      has(t, "menolak") || has(t, "Login Hilang") || has(t, "diambil alih") || has(t, "macet")) {
    return Priority::Error;
  }
  if (has(t, "diblokir") || has(t, "kedaluwarsa") || has(t, "belum bisa") || has(t, "dilewati")) {
    return Priority::Warning;
  }
  return Priority::Info;
}

std::string_view PriorityPrefix(Priority p) {
  switch (p) {
    case Priority::Error: return "<3>";
    case Priority::Warning: return "<4>";
    case Priority::Info: return "<6>";
    case Priority::Debug: return "<7>";
  }
  return "<6>";
}

void PrintLog(std::string_view text) { writeLocked(stderr, PriorityOf(text), "[Lintas] ", text, "\n"); }

void PrintLogAt(Priority p, std::string_view text) { writeLocked(stderr, p, "[Lintas] ", text, "\n"); }

void PrintDiag(std::string_view line) { writeLocked(stderr, PriorityOf(line), "", line, "\n"); }

void PrintPrompt(std::string_view text) { writeLocked(stderr, Priority::Info, "", text, ""); }

// The line is put together first and handed to stdio in a single fwrite, because no console lock
// holds separate pieces together here.
void PrintOut(std::string_view line) {
  std::string s;
  // What goes here is mostly the database's and the number check's own
  // error texts; the login events are the exception.
  if (sinks.journalOut) s = PriorityPrefix(line.rfind("Login event:", 0) == 0 ? Priority::Info : Priority::Error);
  s += line;
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void PrintBlock(std::string_view lines, Priority p) {
  std::string s;
  if (sinks.journalOut) {
    for (size_t at = 0; at < lines.size();) {
      size_t nl = lines.find('\n', at);
      // A last line without a line feed runs to the end of the text and still gets its prefix: at
      // Info, "a\nb" becomes "<6>a\n<6>b".
      size_t end = nl == std::string_view::npos ? lines.size() : nl + 1;
      s += PriorityPrefix(p);
      s += lines.substr(at, end - at);
      at = end;
    }
  } else {
    s = lines;
  }
  auto l = LockConsole();
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace lintas
