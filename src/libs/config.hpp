#pragma once
// The settings file .env: read at start-up, created with defaults when it is
// missing. Line breaks inside values are kept as backslash-n in the file.
#include <filesystem>
#include <string>
#include <string_view>

#include "models/config.hpp"
#include "tessera/util/result.hpp"

namespace lintas {

// Reads the settings; creates the file with DefaultConfig() first when it
// does not exist. Keys other than the seven and the optional
// LINTAS_DEVICE_STORE, LINTAS_LOG_LEVEL, LINTAS_WA_VERSION, LINTAS_DB_TLS and
// LINTAS_DB_TLS_CA are ignored,
// missing ones give empty fields. A log level other than DEBUG, INFO, WARN
// or ERROR (in any case; kept in upper case), a version that is not three
// numbers, a TLS mode other than off, on or verify, or verify without a
// readable CA file is an error naming the key.
tessera::Result<Config> GetConfig(const std::filesystem::path& file = ".env");

// Writes all seven settings, and each optional one that is set,
// replacing the file. A new file is readable by its owner only: it holds the
// database password.
tessera::Error SaveConfig(const Config& c, const std::filesystem::path& file = ".env");

// Line feed -> backslash n, and back.
std::string EscapeNewlines(std::string_view s);
std::string UnescapeNewlines(std::string_view s);

}  // namespace lintas
