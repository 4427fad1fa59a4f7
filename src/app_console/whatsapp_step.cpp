#include "app_console/whatsapp_step.hpp"

#include "libs/console.hpp"

namespace lintas {

// Stand-in until the WhatsApp client is linked in: no connection is made, no
// message is received or sent, and the console says so.
void startWhatsapp() { PrintLog("WhatsApp client belum tersedia di build ini; pesan tidak diproses"); }

void stopWhatsapp() {}

}  // namespace lintas
