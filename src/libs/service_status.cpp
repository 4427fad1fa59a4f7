#include "libs/service_status.hpp"

#include <fmt/format.h>

namespace lintas {

std::string GroupThousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

std::string SpanText(std::chrono::seconds d) {
  const long long s = std::max<long long>(0, d.count());
  if (s < 60) return fmt::format("{} detik", s);
  if (s < 3600) return fmt::format("{} menit", s / 60);
  if (s % 3600 < 60) return fmt::format("{} jam", s / 3600);
  return fmt::format("{} jam {} menit", s / 3600, s % 3600 / 60);
}

std::string ServiceStatusText(const StatusSnapshot& s) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(s.now - s.waSince);
  std::string out;
  switch (s.wa) {
    case WaState::NotStarted:
      if (s.irsReachable && !*s.irsReachable) {
        out = "menunggu database IRS: " + s.irsError;
      } else {
        out = "memulai";
      }
      return out;
    case WaState::Connecting:
      out = "menghubungkan ke WhatsApp";
      break;
    case WaState::WaitingForScan:
      out = "menunggu scan QR";
      break;
    case WaState::Connected:
      out = fmt::format("terhubung sebagai {} · {} masuk, {} keluar hari ini",
                        s.account.empty() ? std::string("?") : s.account, GroupThousands(s.today.inboxStored),
                        GroupThousands(s.today.outboxSent));
      break;
    case WaState::Reconnecting: {
      // The reason is the last WhatsApp error shown, when there is one.
      std::string why = "koneksi terputus";
      if (s.lastError.rfind("WhatsApp: ", 0) == 0) why = s.lastError.substr(10);
      out = fmt::format("terputus sudah {}, menyambung ulang: {}", SpanText(since), why);
      break;
    }
    case WaState::LoggedOut:
      out = "logout: perangkat dilepas dari HP, scan QR baru setelah restart";
      break;
  }
  if (s.irsReachable && !*s.irsReachable) out += " · database IRS tidak terhubung";
  return out;
}

}  // namespace lintas
