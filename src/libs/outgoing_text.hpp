#pragma once
// Texts handed to the WhatsApp client together, so that the Signal state of
// all of them, and what each must have recorded before it leaves, cost one
// commit of the device store.
#include <functional>
#include <string>
#include <vector>

#include "tessera/types/jid.hpp"
#include "tessera/util/context.hpp"
#include "tessera/util/error.hpp"

namespace lintas {

struct OutgoingText {
  tessera::types::JID to;
  std::string text;
  std::string messageID;  // empty: a new one
  // Runs in the device store's transaction that holds the text's
  // encryption, before it is written (null: nothing to record). An error
  // stops this text: nothing of it is written and done gets the error.
  std::function<tessera::Error(const tessera::Context& tx)> record;
  // Called exactly once, on the client's send thread, with the server's
  // acceptance or the error; must be quick.
  std::function<void(tessera::Error)> done;
};

// Sends texts in their order; gives per text the error when nothing of it
// was written (nil once written; its result comes to done).
using SendTextsFn = std::function<std::vector<tessera::Error>(std::vector<OutgoingText>)>;

}  // namespace lintas
