/*
 * Next loops over poll, one read of at most 4096 bytes and takeLine; bytes after the first line
 * feed stay in buf_ for later calls.
 */
#include "libs/prompt_input.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace lintas {

bool PromptInput::takeLine(std::string& line) {
  size_t nl = buf_.find('\n');
  if (nl == std::string::npos) {
    if (!ended_ || buf_.empty()) return false;
    nl = buf_.size();
  }
  line.assign(buf_, 0, nl);
  // Drops the line feed too: "ab\ncd" leaves "cd". Without one, nl is the size and buf_ ends
  // empty.
  buf_.erase(0, nl < buf_.size() ? nl + 1 : nl);
  return true;
}

PromptInput::Got PromptInput::Next(std::string& line, int idleMs) {
  for (;;) {
    const bool buffered = buf_.find('\n') != std::string::npos || (ended_ && !buf_.empty());
    pollfd fds[2] = {{wake_, POLLIN, 0}, {in_, POLLIN, 0}};
    // With a line at hand (or no more input) only the wake is looked at,
    // without waiting.
    const bool waitInput = !buffered && !ended_;
    // Each round waits the full idleMs again, so a partial line or a signal prolongs the wait.
    int r = poll(fds, waitInput ? 2 : 1, waitInput ? idleMs : 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Got::End;
    }
    if (r == 0 && waitInput) return Got::Idle;
    if (fds[0].revents != 0) return Got::Woken;
    if (takeLine(line)) return Got::Line;
    if (ended_) return Got::End;
    if (fds[1].revents == 0) continue;
    char chunk[4096];
    ssize_t got = read(in_, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      // A read error counts as end of input; the next round still delivers an unfinished last
      // line.
      ended_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace lintas
