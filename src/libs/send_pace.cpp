#include "libs/send_pace.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace lintas {

tessera::Result<double> ParseSendRate(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  // Digits and one point only: no sign, exponent, hexadecimal, "inf" or "nan".
  const bool plain = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
  if (!plain || end != begin + text.size() || errno != 0 || !std::isfinite(v) || v < 0.001) {
    return tessera::Error::Format(
        "LINTAS_SEND_RATE must be a positive number of texts per second (0.001 or more) such as 20 or 0.5, "
        "not \"{}\"",
        text);
  }
  return v;
}

SendPace::SendPace(double perSecond)
    : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond))) {}

bool SendPace::Wait(const tessera::Context& ctx) {
  const auto now = Clock::now();
  if (next_ < now) next_ = now;
  // Waits in full: a wake-up a moment early would let a text out ahead of
  // its turn.
  for (auto left = next_ - Clock::now(); left > Clock::duration::zero(); left = next_ - Clock::now()) {
    if (ctx.WaitFor(std::chrono::duration_cast<tessera::Duration>(left))) return false;
  }
  if (ctx.Done()) return false;
  next_ += interval_;
  return true;
}

}  // namespace lintas
