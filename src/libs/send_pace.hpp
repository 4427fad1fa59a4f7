#pragma once
// SendPace: spaces the outbox's texts at a fixed rate (LINTAS_SEND_RATE).
// Text k of a run of sends leaves no earlier than the first one plus k
// intervals; a pace that was idle lets the next text go at once. Used by the
// outbox's poller thread only (no lock of its own); the wait ends early when
// the outbox stops.
#include <chrono>
#include <string>

#include "tessera/util/context.hpp"
#include "tessera/util/result.hpp"

namespace lintas {

// The value of LINTAS_SEND_RATE: texts per second, a positive decimal
// number no smaller than one text in 1000 seconds.
tessera::Result<double> ParseSendRate(const std::string& text);

class SendPace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SendPace(double perSecond);

  // Waits for the next text's turn; false when ctx ended first (the turn is
  // not taken).
  bool Wait(const tessera::Context& ctx);

 private:
  const Clock::duration interval_;
  Clock::time_point next_{};  // the earliest time of the next text
};

}  // namespace lintas
