#pragma once
// The gateway's console. Status lines ("[Lintas] " + text) and diagnostic
// lines go to standard error, each written whole under one process-wide lock
// so that lines of different threads never mix. Driver errors, the QR code
// and the client's log lines go to standard output without the lock.
#include <mutex>
#include <string_view>

namespace lintas {

// Held while writing one console line, possibly in several pieces.
std::unique_lock<std::mutex> LockConsole();

// One status line: "[Lintas] " + text + "\n" on standard error.
void PrintLog(std::string_view text);
// One unprefixed diagnostic line ("Store ID:  true") on standard error.
void PrintDiag(std::string_view line);
// Text without a line feed on standard error (the exit prompt).
void PrintPrompt(std::string_view text);
// One line on standard output, without the console lock.
void PrintOut(std::string_view line);

}  // namespace lintas
