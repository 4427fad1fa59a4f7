#pragma once
// Start-up step 8 (the WhatsApp side) and its counterpart at shutdown, kept
// apart so that the client's start replaces this one file.

namespace lintas {

// Brings the WhatsApp side up and starts the outbox dispatcher.
void startWhatsapp();
// Disconnects the client and stops the dispatcher; safe when nothing runs.
void stopWhatsapp();

}  // namespace lintas
