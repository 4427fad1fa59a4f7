#pragma once
// The gateway's entry module: start-up, the exit prompt and shutdown.
#include <chrono>
#include <memory>
#include <string>

#include "database/db.hpp"
#include "models/config.hpp"

namespace lintas {

// Process-wide values, written by start-up on the main thread before any
// task that reads them is started.
extern std::shared_ptr<DB> db;  // absent until the IRS database is opened
extern Config config;           // all empty when loading the settings failed
extern std::string jalurharga;  // price route; empty when it could not be read

// Start-up steps 1 to 8; returns in every case, having printed why it
// stopped early. Ends the process (non-zero) when the WhatsApp side cannot
// be started.
void startApp();

// The exit prompt on descriptor in, then shutdown. Ends at "exit", at the
// end of the input, or when a shutdown is requested (RequestShutdown);
// returns the exit status: 0, or the status of the request.
int waitforExit(int in);

// The service's run loop (--service): no prompt and no read of standard
// input; feeds the service manager until a shutdown is requested (SIGTERM,
// SIGINT, a logout, a refusal only the operator can mend), then shuts down.
// Returns the exit status.
int runService();

// How long shutdown waits for what is in flight (rows being written, sends
// waiting for their acknowledgements) before the program ends regardless.
inline constexpr std::chrono::seconds kShutdownLimit{20};

// Stops what start-up started, writes what is queued, closes the database,
// prints the last status line; ends the process at once, with status, when
// that takes longer than kShutdownLimit. Runs once, on the main thread.
void shutdown(int status);

}  // namespace lintas
