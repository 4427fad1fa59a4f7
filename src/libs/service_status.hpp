#pragma once
// The one-line state the service manager shows (`systemctl status`, the
// STATUS= of sd_notify): what an operator needs at a glance.
#include <chrono>
#include <string>

#include "libs/gateway_stats.hpp"

namespace lintas {

// "terhubung sebagai 6281234567890 · 1.204 masuk, 1.198 keluar hari ini",
// "menunggu scan QR", "terputus sudah 4 menit, menyambung ulang: <reason>",
// "menunggu database IRS: <error>" and so on; " · database IRS tidak
// terhubung" is added while WhatsApp works but the database does not.
std::string ServiceStatusText(const StatusSnapshot& s);

// 1204 -> "1.204".
std::string GroupThousands(uint64_t n);
// A span as the operator reads it: "40 detik", "4 menit", "2 jam 5 menit".
std::string SpanText(std::chrono::seconds d);

}  // namespace lintas
