#pragma once
// The program's command line. Nothing here touches the working directory:
// --version, --help and a wrong option end the program before start-up.
#include <string>

namespace lintas {

enum class RunMode {
  Console,  // no option: the exit prompt, as at a terminal
  Service,  // --service: no prompt, runs until SIGTERM/SIGINT
  Version,  // --version
  Help,     // --help
  Usage,    // a wrong option: the usage on standard error, exit 64
};

struct Options {
  RunMode mode = RunMode::Console;
  std::string bad;  // the option that was not understood
};

Options ParseOptions(int argc, const char* const* argv);

// "Lintas 1.4, client WhatsApp Web 2.3000.x\n".
std::string VersionText();
std::string UsageText();

// EX_USAGE of sysexits.h.
inline constexpr int kExitUsage = 64;

}  // namespace lintas
