/*
 * Defines the one error value that Push returns once closed.
 */
#include "tessera/util/queue.hpp"

namespace tessera {
const Error ErrQueueClosed = Error::New("queue closed");
}
