#pragma once
// How the gateway is asked to end while it runs. SIGINT and SIGTERM end it
// with the same shutdown as "exit" (while the QR code waits for a scan the
// operator cannot type at the prompt, and service managers stop programs
// with SIGTERM); a logout and a refusal that only the operator can mend end
// it too, with exit statuses of their own. Every request only wakes the main
// thread, which owns the prompt and runs the one shutdown. SIGUSR1 shows
// the status block (`systemctl kill -s USR1 lintas` puts it in the journal).
#include <atomic>
#include <functional>

namespace lintas {

// Exit statuses besides 0 (exit, SIGINT/SIGTERM) and 1 (the WhatsApp side
// could not be started).
// The phone removed this device (or the server logged it out): the next
// start shows a QR code, so a supervisor restarts the program.
inline constexpr int kExitLoggedOut = 3;
// The server refuses this client until the operator acts (client out of
// date, user agent rejected): restarting would only be refused again, so a
// supervisor must not restart it (EX_CONFIG).
inline constexpr int kExitNeedsOperator = 78;

// Run as a service (--service): there is no operator at a prompt, so a
// state only the operator can mend (a session taken over by another copy)
// ends the program with kExitNeedsOperator instead of leaving it idle.
// Set once in main before any thread starts.
void SetServiceMode(bool on);
bool ServiceMode();

// Asks the main thread to shut down and end with status. The first request
// decides the status; later ones change nothing. Safe from any thread (not
// from a signal handler).
void RequestShutdown(int status);
// The status of the first request; 0 when none came.
int ShutdownStatus();
// Becomes readable once a shutdown was requested, and stays so: the prompt
// waits on it beside standard input.
int ShutdownFd();
// Set by the first request (start-up looks at it while it waits).
const std::atomic<bool>& StopRequested();

// Blocks SIGINT, SIGTERM and SIGUSR1 in this thread and every thread started
// after it, and starts the thread that turns SIGINT and SIGTERM into
// RequestShutdown(0), and a thread of its own that calls status on SIGUSR1
// (until shutdown begins), so that a stop signal never waits for a status.
// Call first thing in main.
void InstallStopSignals(std::function<void()> status = {});
// Start-up is over. Gives true when a shutdown was requested during
// start-up: the caller shuts down at once instead of prompting.
bool EnterPrompt();
// Shutdown began: a later signal changes nothing. Stops and joins the
// signal thread.
void LeavePrompt();

}  // namespace lintas
