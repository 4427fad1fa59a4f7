#pragma once
// The client's logger: four levels, printf-like formatting ({} placeholders,
// fmt syntax), named sub-loggers. Messages below the logger's minimum level
// are not even formatted.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace tessera::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

class Logger {
 public:
  virtual ~Logger() = default;

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... a) { Emit(Level::Debug, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... a) { Emit(Level::Info, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... a) { Emit(Level::Warn, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... a) { Emit(Level::Error, f, std::forward<Args>(a)...); }

  // A child logger whose module is this one's plus "/" plus name.
  virtual std::shared_ptr<Logger> Sub(std::string_view name) = 0;
  // Whether a message at this level would be written at all.
  virtual bool Enabled(Level lvl) const = 0;
  // Writes one already formatted message.
  virtual void Write(Level lvl, std::string_view msg) = 0;

 private:
  template <typename... Args>
  void Emit(Level lvl, fmt::format_string<Args...> f, Args&&... a) {
    if (!Enabled(lvl)) return;
    Write(lvl, fmt::format(f, std::forward<Args>(a)...));
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

// Discards everything.
LoggerPtr Noop();

// Level name -> number: "DEBUG" 0, "INFO" 1, "WARN" 2, "ERROR" 3; unknown 0;
// the empty name -1. Looked up in upper case.
int LevelNumber(std::string_view name);
const char* LevelName(Level lvl);

// Console logger writing "%s%s [%s %s] %s%s\n" (time with milliseconds,
// colour, module, level, message, reset) to standard output in one write.
class stdoutLogger final : public Logger, public std::enable_shared_from_this<stdoutLogger> {
 public:
  stdoutLogger(std::string mod, bool color, int min) : mod_(std::move(mod)), color_(color), min_(min) {}
  LoggerPtr Sub(std::string_view name) override;
  bool Enabled(Level lvl) const override { return static_cast<int>(lvl) >= min_; }
  void Write(Level lvl, std::string_view msg) override;
  // The full line as it would be written (for tests and other sinks).
  std::string FormatLine(Level lvl, std::string_view msg) const;

  const std::string mod_;
  const bool color_;
  const int min_;
};

// A console logger for module mod printing minLevel (by name) and above.
LoggerPtr Stdout(std::string mod, std::string_view minLevel, bool color);

}  // namespace tessera::log
