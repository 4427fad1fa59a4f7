#pragma once
// The client's and the device store's console logger for the gateway: the
// client library's line format, with colour only on a terminal and, when
// standard output is the systemd journal, the line's syslog priority first
// ("<7>" debug, "<6>" info, "<4>" warning, "<3>" error).
#include <string>
#include <string_view>

#include "tessera/util/log/log.hpp"

namespace lintas {

// A logger for module mod printing minLevel (by name) and above, shaped for
// where standard output goes (InitConsole).
tessera::log::LoggerPtr ConsoleLogger(std::string mod, std::string_view minLevel);

// The same, with the choices given (for tests).
tessera::log::LoggerPtr ConsoleLogger(std::string mod, std::string_view minLevel, bool colour, bool journal);

}  // namespace lintas
