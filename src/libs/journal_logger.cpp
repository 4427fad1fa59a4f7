/*
 * Builds a console logger that writes plain lines or, for the journal, the same lines behind a
 * priority prefix. The plain logger is created either way; JournalLogger wraps it, leaving the
 * level threshold and line format to it and doing the output itself.
 */
#include "libs/journal_logger.hpp"

#include <cstdio>
#include <memory>

#include "libs/console.hpp"

namespace lintas {

namespace {

using tessera::log::Level;
using tessera::log::LoggerPtr;

Priority priorityOf(Level lvl) {
  switch (lvl) {
    case Level::Debug: return Priority::Debug;
    case Level::Info: return Priority::Info;
    case Level::Warn: return Priority::Warning;
    case Level::Error: return Priority::Error;
  }
  return Priority::Info;
}

class JournalLogger final : public tessera::log::Logger {
 public:
  explicit JournalLogger(std::shared_ptr<tessera::log::stdoutLogger> inner) : inner_(std::move(inner)) {}
  LoggerPtr Sub(std::string_view name) override {
    // Wrapped again so that a sub-logger's lines keep the prefix; the cast restores the concrete
    // type inner_ holds.
    return std::make_shared<JournalLogger>(std::dynamic_pointer_cast<tessera::log::stdoutLogger>(inner_->Sub(name)));
  }
  bool Enabled(Level lvl) const override { return inner_->Enabled(lvl); }
  void Write(Level lvl, std::string_view msg) override {
    // Checked here because the line is written directly, not through the inner logger's Write.
    if (!Enabled(lvl)) return;
    std::string line(PriorityPrefix(priorityOf(lvl)));
    line += inner_->FormatLine(lvl, msg);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Standard output is normally fully buffered off a terminal; without the flush lines would
    // appear late.
    std::fflush(stdout);
  }

 private:
  std::shared_ptr<tessera::log::stdoutLogger> inner_;
};

}  // namespace

LoggerPtr ConsoleLogger(std::string mod, std::string_view minLevel, bool colour, bool journal) {
  auto plain = std::make_shared<tessera::log::stdoutLogger>(std::move(mod), colour,
                                                            tessera::log::LevelNumber(minLevel));
  if (!journal) return plain;
  return std::make_shared<JournalLogger>(std::move(plain));
}

LoggerPtr ConsoleLogger(std::string mod, std::string_view minLevel) {
  return ConsoleLogger(std::move(mod), minLevel, ColourOnStdout(), JournalOnStdout());
}

}  // namespace lintas
