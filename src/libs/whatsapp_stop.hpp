#pragma once
// SIGINT and SIGTERM end the gateway with the same shutdown as "exit". While
// the QR code waits for a scan the operator cannot type at the prompt, and
// service managers stop programs with SIGTERM. SIGUSR1 shows the status
// block (`systemctl kill -s USR1 lintas` puts it in the journal).
#include <atomic>
#include <functional>

namespace lintas {

// Set by the first SIGINT or SIGTERM.
const std::atomic<bool>& StopRequested();

// Blocks the three signals in this thread and every thread started after it,
// and starts the thread that waits for them. Call first thing in main. Before
// EnterPrompt a stop signal only sets StopRequested (start-up notices it);
// from EnterPrompt on, the watcher runs shutdown itself and ends the process
// with status 0. SIGUSR1 calls status on the watcher's thread at any time
// until the watcher ends (at shutdown; later ones are ignored).
void InstallStopSignals(std::function<void()> shutdown, std::function<void()> status = {});
// Start-up is over. Gives true when a stop came during start-up: the caller
// shuts down at once instead of prompting.
bool EnterPrompt();
// The prompt's own shutdown began: a later signal changes nothing. Stops and
// joins the watcher.
void LeavePrompt();

}  // namespace lintas
