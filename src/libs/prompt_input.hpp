#pragma once
// The exit prompt's input: lines of standard input, read while also waiting
// for a shutdown request, so that the main thread (which owns the prompt)
// learns at once that the program must end. Reads the descriptor itself:
// a buffered stream could hold a line that poll() no longer reports.
#include <string>

namespace lintas {

class PromptInput {
 public:
  // in: the operator's input; wake: readable once the prompt must end.
  PromptInput(int in, int wake) : in_(in), wake_(wake) {}

  enum class Got { Line, End, Woken, Idle };
  // The next line, without its line feed (a last line without one counts);
  // End once the input is over or unreadable; Woken as soon as wake is
  // readable, before any further line; Idle when idleMs (unless negative)
  // passed without either.
  Got Next(std::string& line, int idleMs = -1);

 private:
  bool takeLine(std::string& line);

  int in_, wake_;
  std::string buf_;
  bool ended_ = false;
};

}  // namespace lintas
