#pragma once
// The operator's status block: on the prompt's `status` and on SIGUSR1.
#include "tessera/client.hpp"

namespace lintas {

// Writes the status block to standard output, whole, under the console lock.
void printStatus();

// Feeds the status from client: its connection events, and the linked
// number, push name and sends in flight when the block is made. Undone by
// untrackClient, which must run before the client goes.
void trackClient(tessera::Client& client);
void untrackClient();

}  // namespace lintas
