#pragma once
// Whether a client's handler queue moves, for a watchdog of the program that
// uses the client. Never blocks on the client: the queue loop records when
// it takes a node; a short lock of this registry only.
#include "tessera/util/context.hpp"

namespace tessera {

class Client;

// How long nodes have been waiting in client's handler queue while its loop
// took none: zero when the queue is empty or no loop runs (between
// connections).
Duration HandlerQueueStalledFor(const Client& client);

}  // namespace tessera
