// Pings the server while a connection lives, and forces a reconnect when it
// stops answering.
#include <algorithm>
#include <random>

#include "tessera/client.hpp"

namespace tessera {

// One ping round trip. An answer that arrives counts as success whatever it holds. The wait ends
// at the deadline or with the connection, and only the first is logged as a timeout.
bool Client::sendKeepAlive(const Context& connCtx) {
  infoQuery q;
  q.Namespace = "w:p";
  q.Type = iqGet;
  q.To = types::ServerJID;
  auto queue = sendIQAsync(std::move(q));
  if (!queue) {
    Log->Warnf("Failed to send keepalive: {}", format_as(queue.error()));
    return false;
  }
  auto [waitCtx, cancel] = Context::WithTimeout(connCtx, Timing.KeepAliveResponseDeadline);
  auto answer = (*queue)->Pop(waitCtx);
  cancel();
  if (answer) return true;
  if (!connCtx.Done()) Log->Warnf("Keepalive timed out");
  return false;
}

// Takes conn by value so that the context it refers to lives as long as the loop.
void Client::keepAliveLoop(std::shared_ptr<Connection> conn) {
  const Context& ctx = conn->ctx;
  SystemTime lastSuccess = now();
  int errorCount = 0;
  std::mt19937_64 rng(std::random_device{}());
  auto minMs = std::chrono::duration_cast<std::chrono::milliseconds>(Timing.KeepAliveIntervalMin).count();
  auto maxMs = std::chrono::duration_cast<std::chrono::milliseconds>(Timing.KeepAliveIntervalMax).count();
  while (true) {
    // At least 1, so equal bounds do not cause a division by zero. Bounds of 20000 and 30000 ms
    // give waits from 20000 to 29999 ms.
    auto spread = std::max<int64_t>(maxMs - minMs, 1);
    auto wait = std::chrono::milliseconds(minMs + static_cast<int64_t>(rng() % static_cast<uint64_t>(spread)));
    if (ctx.WaitFor(wait)) return;
    bool ok = sendKeepAlive(ctx);
    // A ping cut short by the connection's end is not counted as a failure.
    if (ctx.Done()) return;
    if (!ok) {
      ++errorCount;
      auto evt = std::make_shared<events::KeepAliveTimeout>();
      evt->ErrorCount = errorCount;
      evt->LastSuccess = lastSuccess;
      dispatchEventAsync(evt);
      // Measured from the last answer, or from the loop's start if none came yet.
      if (EnableAutoReconnect && now() - lastSuccess > Timing.KeepAliveMaxFailTime) {
        Log->Debugf("Forcing reconnect due to keepalive failure");
        Disconnect();
        go([this] { autoReconnect(); });
        return;
      }
    } else {
      if (errorCount > 0) {
        errorCount = 0;
        dispatchEventAsync(std::make_shared<events::KeepAliveRestored>());
      }
      lastSuccess = now();
    }
  }
}

}  // namespace tessera
