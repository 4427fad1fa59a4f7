#include "app_console/options.hpp"

#include <fmt/format.h>

#include <string_view>

#include "libs/gateway_stats.hpp"
#include "tessera/store/clientpayload.hpp"

namespace lintas {

Options ParseOptions(int argc, const char* const* argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    RunMode m;
    if (a == "--service") m = RunMode::Service;
    else if (a == "--version" || a == "-V") m = RunMode::Version;
    else if (a == "--help" || a == "-h") m = RunMode::Help;
    else return Options{RunMode::Usage, std::string(a)};
    // --help and --version win over --service; two run modes are one.
    if (o.mode == RunMode::Console || m == RunMode::Help || (m == RunMode::Version && o.mode != RunMode::Help)) {
      o.mode = m;
    }
  }
  return o;
}

std::string VersionText() {
  // The built-in version: LINTAS_WA_VERSION in a .env may replace it when
  // the gateway runs, but the settings are not read here.
  return fmt::format("Lintas {}, client WhatsApp Web {}\n", kLintasVersion,
                     tessera::store::CurrentWAVersion().String());
}

std::string UsageText() {
  return "Pemakaian: lintas [--service | --version | --help]\n"
         "Tanpa opsi Lintas berjalan di konsol dengan prompt exit, di direktori kerja ini\n"
         "(.env, wa.db, media).\n"
         "  --service  berjalan sebagai layanan (systemd): tanpa prompt dan tanpa input,\n"
         "             berhenti dengan SIGTERM atau SIGINT; status dengan SIGUSR1\n"
         "  --version  menampilkan versi Lintas dan versi client WhatsApp, lalu keluar\n"
         "  --help     menampilkan bantuan ini, lalu keluar\n";
}

}  // namespace lintas
