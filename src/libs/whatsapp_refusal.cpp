/*
 * Turns a refused or failed login event into one Indonesian status line for the operator, paired
 * with a code. NoticeFor picks the case and builds the line, using WaitText for durations,
 * clockText for the end of a ban and printable for text sent by the server. The code is
 * kExitNeedsOperator where the line says Lintas stops, and 0 otherwise.
 */
#include "libs/whatsapp_refusal.hpp"

#include <ctime>

#include <fmt/format.h>

#include "libs/whatsapp_stop.hpp"
#include "tessera/store/clientpayload.hpp"

namespace lintas {

namespace ev = tessera::events;

namespace {

// Gives local time, not UTC; localtime_r fills the caller's tm, so concurrent calls share no
// buffer.
std::string clockText(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// The server's own words, kept to one short printable line.
std::string printable(const std::string& s) {
  std::string out;
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
  // would turn into question marks.
  for (char c : s.substr(0, 200)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return out;
}

}  // namespace

// Uses the largest unit that divides d exactly, so nothing is rounded: 120000 ms gives "2 menit",
// 90000 ms "90 detik", 1500 ms "1500 ms".
std::string WaitText(std::chrono::milliseconds d) {
  using namespace std::chrono;
  if (d >= minutes(1) && d % minutes(1) == milliseconds(0)) return fmt::format("{} menit", duration_cast<minutes>(d).count());
  if (d >= seconds(1) && d % seconds(1) == milliseconds(0)) return fmt::format("{} detik", duration_cast<seconds>(d).count());
  return fmt::format("{} ms", d.count());
}

RefusalNotice NoticeFor(const ev::Event& evt, std::chrono::system_clock::time_point now) {
  if (ev::As<ev::ClientOutdated>(evt)) {
    return {fmt::format("Server menolak versi client {} (405: client is out of date). Isi LINTAS_WA_VERSION di .env "
                        "dengan versi WhatsApp Web terbaru (contoh 2.3000.1012345678) atau perbarui Lintas, lalu "
                        "jalankan lagi; Lintas berhenti",
                        tessera::store::CurrentWAVersion().String()),
            kExitNeedsOperator};
  }
  if (auto* b = ev::As<ev::TemporaryBan>(evt)) {
    std::string line = "Akun diblokir sementara: " + ev::String(b->Code);
    // A zero Expire means no end is given, so only the reconnect delay, if positive, is told.
    if (b->Expire.count() > 0) {
      line += fmt::format("; blokir berakhir dalam {} (pukul {})", WaitText(b->Expire), clockText(now + b->Expire));
      if (b->ReconnectIn.count() > 0) line += ", lalu Lintas tersambung lagi";
    } else if (b->ReconnectIn.count() > 0) {
      line += "; mencoba tersambung lagi dalam " + WaitText(b->ReconnectIn);
    }
    return {line, 0};
  }
  if (auto* f = ev::As<ev::ConnectFailure>(evt)) {
    if (f->Reason == ev::ConnectFailureReason::BadUserAgent) {
      return {"Server menolak user agent Lintas (409: client user agent was rejected). Perbarui Lintas, lalu "
              "jalankan lagi; Lintas berhenti",
              kExitNeedsOperator};
    }
    std::string line = "Koneksi ditolak server: " + ev::String(f->Reason);
    if (!f->Message.empty()) line += " (" + printable(f->Message) + ")";
    if (f->ReconnectIn.count() > 0) line += "; mencoba lagi dalam " + WaitText(f->ReconnectIn);
    return {line, 0};
  }
  // Any other event gives an empty notice.
  return {};
}

}  // namespace lintas
