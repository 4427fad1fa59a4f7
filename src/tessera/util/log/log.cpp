/*
 * Formats log messages as console lines and writes those at or above a minimum level to standard
 * output. Stdout turns a level name into that minimum once; a console logger's Sub passes it on
 * with the colour setting and extends the module path. The no-op logger refuses every level, so
 * Logger's templates skip formatting for it.
 */
#include "tessera/util/log/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tessera::log {
namespace {

class noopLogger final : public Logger {
 public:
  LoggerPtr Sub(std::string_view) override { return Noop(); }
  bool Enabled(Level) const override { return false; }
  void Write(Level, std::string_view) override {}
};

const char* LevelColor(Level lvl) {
  switch (lvl) {
    case Level::Info: return "\x1b[36m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    default: return "";
  }
}

}  // namespace

LoggerPtr Noop() {
  static LoggerPtr n = std::make_shared<noopLogger>();
  return n;
}

int LevelNumber(std::string_view name) {
  // -1 lies below Debug, so an empty name lets every level through, as does the 0 of an unknown
  // name.
  if (name.empty()) return -1;
  std::string up(name);
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "DEBUG") return 0;
  if (up == "INFO") return 1;
  if (up == "WARN") return 2;
  if (up == "ERROR") return 3;
  return 0;
}

const char* LevelName(Level lvl) {
  switch (lvl) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "DEBUG";
}

LoggerPtr stdoutLogger::Sub(std::string_view name) {
  return std::make_shared<stdoutLogger>(mod_ + "/" + std::string(name), color_, min_);
}

std::string stdoutLogger::FormatLine(Level lvl, std::string_view msg) const {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Milliseconds within the current second: 61007 ms since the epoch gives 7, printed as 007.
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string ts = fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return fmt::format("{}{} [{} {}] {}{}\n", ts, color_ ? LevelColor(lvl) : "", mod_, LevelName(lvl), msg,
                     color_ ? "\x1b[0m" : "");
}

void stdoutLogger::Write(Level lvl, std::string_view msg) {
  // Emit has already checked the level, but Write can also be called directly.
  if (!Enabled(lvl)) return;
  std::string line = FormatLine(lvl, msg);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushing shows the line at once even when stdout is a pipe or file.
  std::fflush(stdout);
}

LoggerPtr Stdout(std::string mod, std::string_view minLevel, bool color) {
  return std::make_shared<stdoutLogger>(std::move(mod), color, LevelNumber(minLevel));
}

}  // namespace tessera::log
