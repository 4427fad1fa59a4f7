#pragma once
// The gateway's console. Status lines ("[Lintas] " + text) and diagnostic
// lines go to standard error, each written whole under one process-wide lock
// so that lines of different threads never mix. Driver errors, the QR code
// and the client's log lines go to standard output without the lock.
//
// Under systemd, when a stream is the journal (JOURNAL_STREAM names it),
// every line written to it starts with its syslog priority ("<3>" error,
// "<4>" warning, "<6>" info, "<7>" debug), so that `journalctl -p` can
// filter. Colour sequences are for terminals only.
#include <mutex>
#include <string_view>

namespace lintas {

// Held while writing one console line, possibly in several pieces.
std::unique_lock<std::mutex> LockConsole();

// Looks at standard output and error once: whether each is the journal,
// whether standard output is a terminal. Call before any thread starts;
// without it nothing is prefixed and nothing coloured.
void InitConsole();
bool JournalOnStdout();
bool ColourOnStdout();

// Syslog priorities as the journal reads them from a line's prefix.
enum class Priority { Error = 3, Warning = 4, Info = 6, Debug = 7 };
// The priority of a gateway line by its words: failures ("Gagal", "Error",
// "ditolak", a lost login, a taken-over session) are errors, a temporary
// ban or an expired code a warning, the rest info.
Priority PriorityOf(std::string_view text);
// "<3>" and so on.
std::string_view PriorityPrefix(Priority p);

// One status line: "[Lintas] " + text + "\n" on standard error.
void PrintLog(std::string_view text);
// The same at a priority of its own.
void PrintLogAt(Priority p, std::string_view text);
// One unprefixed diagnostic line ("Store ID:  true") on standard error.
void PrintDiag(std::string_view line);
// Text without a line feed on standard error (the exit prompt).
void PrintPrompt(std::string_view text);
// One line on standard output, without the console lock.
void PrintOut(std::string_view line);
// Lines (each ending with a line feed) on standard output in one write,
// under the console lock, each at priority p in the journal.
void PrintBlock(std::string_view lines, Priority p = Priority::Info);

}  // namespace lintas
