#pragma once
// What the operator is told when the server refuses the login, and whether
// the gateway must end for it. A refusal that may pass (a temporary ban, a
// reason the server does not explain) is tried again by the client itself;
// one that only the operator can mend (client out of date, user agent
// rejected) ends the program with kExitNeedsOperator, since every new
// attempt would be refused again.
#include <chrono>
#include <string>

#include "tessera/types/events/events.hpp"

namespace lintas {

struct RefusalNotice {
  std::string line;    // the status line; empty for events that are no refusal
  int exitStatus = 0;  // non-zero: the gateway must end with this status
};

// The notice for evt; now places the end of a ban on the clock.
RefusalNotice NoticeFor(const tessera::events::Event& evt, std::chrono::system_clock::time_point now);

// A wait as the operator reads it: "1 menit", "90 detik", "250 ms".
std::string WaitText(std::chrono::milliseconds d);

}  // namespace lintas
