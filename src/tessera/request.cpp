// Requests to the server and the delivery of their answers.
#include <fmt/format.h>

#include "tessera/client.hpp"
#include "tessera/socket/noisesocket.hpp"

namespace tessera {

using binary::Node;
using binary::Value;

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference. Its tag is one of the two that isDisconnectNode takes for the end of a connection.
const Node& xmlStreamEndNode() {
  static const Node n{"xmlstreamend", {}, {}};
  return n;
}

namespace {

bool isDisconnectNode(const Node& n) { return n.Tag == "xmlstreamend" || n.Tag == "stream:error"; }

}  // namespace

// A plain xmlstreamend gives false, so retryFrame goes on to wait for a reconnect. A stream:error
// with code 500 and no conflict child gives false too; with code 401 it gives true before the
// conflict is looked at.
bool isAuthErrorDisconnect(const Node& node) {
  if (node.Tag != "stream:error") return false;
  auto ag = node.AttrGetter();
  if (ag.OptionalString("code") == "401") return true;
  auto [conflict, found] = node.GetOptionalChildByTag("conflict");
  if (!found) return false;
  auto type = conflict.AttrGetter().OptionalString("type");
  return type == "replaced" || type == "device_removed";
}

// The counter is raised before it is read: at 6, the next id ends in 7.
std::string Client::generateRequestID() { return uniqueID + std::to_string(++idCounter); }

// Must run before the frame is sent, or a quick answer finds no waiter. Registering an id again
// replaces the earlier queue, which then gets no answer.
ResponseQueuePtr Client::waitResponse(const std::string& id) {
  auto q = std::make_shared<ResponseQueue>(1);
  std::lock_guard<std::mutex> l(responseWaitersLock);
  responseWaiters[id] = q;
  return q;
}

// The queue is closed even when the map no longer holds it, so an answer already on its way in
// receiveResponse is dropped.
void Client::cancelResponse(const std::string& id, const ResponseQueuePtr& queue) {
  std::lock_guard<std::mutex> l(responseWaitersLock);
  queue->Close();
  auto it = responseWaiters.find(id);
  // Only withdraw our own waiter; a resend may have registered a new one.
  if (it != responseWaiters.end() && it->second == queue) responseWaiters.erase(it);
}

bool Client::receiveResponse(const Node& node) {
  if (node.Tag != "iq" && node.Tag != "ack") return false;
  if (node.Tag == "ack") {
    // An ack the pipeline does not take falls through to the waiters below.
    if (auto* p = pipelinePtr_.load(std::memory_order_acquire); p && p->OnAck(node)) return true;
  }
  auto idIt = node.Attrs.find("id");
  if (idIt == node.Attrs.end() || !idIt->second.AsString()) return false;
  ResponseQueuePtr q;
  {
    std::lock_guard<std::mutex> l(responseWaitersLock);
    auto it = responseWaiters.find(*idIt->second.AsString());
    if (it == responseWaiters.end()) return false;
    // Taken out under the lock, so a second answer with the same id finds no waiter and returns
    // false. The push itself happens after the lock is released.
    q = std::move(it->second);
    responseWaiters.erase(it);
  }
  // Never blocks: a waiter has one slot and gets one answer. A waiter that
  // was withdrawn meanwhile is closed, and the answer is simply dropped.
  q->TryPush(node);
  return true;
}

void Client::connectionEnded(const Node& node, uint64_t epoch) {
  if (auto* p = pipelinePtr_.load(std::memory_order_acquire)) p->OnConnectionEnd(node, epoch);
}

// Each waiter gets the disconnect node as if it were its answer, which is how sendIQ learns that
// it may retry. Emptying the map lets retryFrame register the same id afresh.
void Client::clearResponseWaiters(const Node& node) {
  std::lock_guard<std::mutex> l(responseWaitersLock);
  for (auto& [id, q] : responseWaiters) {
    if (!q->TryPush(node)) q->Close();
  }
  responseWaiters.clear();
}

// A generated id is written back into the caller's query, and data receives the bytes sent:
// retryFrame needs both to repeat the request under the same id.
Error Client::sendIQAsyncAndGetData(infoQuery& query, ResponseQueuePtr& queue, std::vector<uint8_t>& data) {
  if (query.ID.empty()) query.ID = generateRequestID();
  queue = waitResponse(query.ID);
  Node n{"iq", {{"id", Value(query.ID)}, {"xmlns", Value(query.Namespace)}, {"type", Value(query.Type)}}, query.Content};
  if (!query.To.IsEmpty()) n.Attrs["to"] = Value(query.To);
  if (!query.Target.IsEmpty()) n.Attrs["target"] = Value(query.Target);
  auto sent = sendNodeAndGetData(n);
  if (!sent) {
    cancelResponse(query.ID, queue);
    return sent.error();
  }
  data = std::move(sent).value();
  return {};
}

// The sent bytes are dropped here, so there is no retry: a caller may pop a disconnect node from
// the queue and must tell it from an answer.
Result<ResponseQueuePtr> Client::sendIQAsync(infoQuery query) {
  ResponseQueuePtr q;
  std::vector<uint8_t> data;
  TRY(sendIQAsyncAndGetData(query, q, data));
  return q;
}

namespace {

// Waits for the answer, the time-out or the context, whichever is first.
Result<Node> awaitAnswer(const ResponseQueuePtr& q, const Context& ctx, Duration timeout) {
  Context waitCtx = ctx;
  Context::CancelFunc cancel;
  if (timeout > Duration::zero()) std::tie(waitCtx, cancel) = Context::WithTimeout(ctx, timeout);
  auto node = q->Pop(waitCtx);
  if (cancel) cancel();
  if (node) return std::move(*node);
  // Checked before the time-out, because waitCtx also ends when the caller's context does.
  if (auto err = ctx.Err()) return err;
  if (timeout > Duration::zero() && waitCtx.Done()) return ErrIQTimedOut;
  // The waiter was closed: the connection ended with a full slot.
  return NewDisconnectedError("info query", std::nullopt);
}

}  // namespace

Result<Node> Client::sendIQ(infoQuery query) {
  ResponseQueuePtr q;
  std::vector<uint8_t> data;
  TRY(sendIQAsyncAndGetData(query, q, data));
  // Zero means the default. A negative value passes through and sets no limit, as awaitAnswer
  // starts a timer just for values above zero.
  if (query.Timeout == Duration::zero()) query.Timeout = DefaultRequestTimeout;
  Context ctx = query.Ctx ? *query.Ctx : Context::Background();
  TRY_ASSIGN(Node res, awaitAnswer(q, ctx, query.Timeout));
  if (isDisconnectNode(res)) {
    if (query.NoRetry) return NewDisconnectedError("info query", res);
    // The retry gets the full time-out again, not what is left of the first.
    TRY_ASSIGN(res, retryFrame("info query", query.ID, data, res, ctx, query.Timeout));
  }
  auto type = res.AttrGetter().OptionalString("type");
  if (res.Tag == "iq" && type == "result") return res;
  if (res.Tag == "iq" && type == "error") return parseIQError(res);
  // Anything else that matched the id, such as an ack, becomes an error carrying just the raw
  // node.
  auto e = std::make_shared<IQError>();
  e->RawNode = res;
  return Error(std::shared_ptr<const ErrorDetail>(std::move(e)));
}

Result<Node> Client::retryFrame(const std::string& kind, const std::string& id, const std::vector<uint8_t>& data,
                                const Node& broke, const Context& ctx, Duration timeout) {
  if (isAuthErrorDisconnect(broke)) {
    Log->Debugf("{} ({}) was interrupted by websocket disconnection ({}), not retrying as it looks like an auth error",
                id, kind, broke.XMLString());
    return NewDisconnectedError(kind, broke);
  }
  Log->Debugf("{} ({}) was interrupted by websocket disconnection ({}), waiting for reconnect to retry...", id, kind,
              broke.XMLString());
  if (!WaitForConnection(Timing.RetryReconnectWait)) {
    Log->Debugf("Websocket didn't reconnect within 5 seconds of failed {} ({})", kind, id);
    return NewDisconnectedError(kind, broke);
  }
  // The connection may have dropped again since the wait ended.
  auto sock = currentSocket();
  if (!sock) return ErrNotConnected;
  // The first waiter left the map when the disconnect was delivered, so the id needs a new one
  // before the bytes go out.
  auto q = waitResponse(id);
  if (auto err = sock->SendFrame(data)) {
    cancelResponse(id, q);
    return err;
  }
  TRY_ASSIGN(Node res, awaitAnswer(q, ctx, timeout));
  // A second disconnect is final, which limits a request to two sends.
  if (isDisconnectNode(res)) {
    Log->Debugf("Retrying {} {} was interrupted by websocket disconnection ({}), not retrying anymore", kind, id,
                res.XMLString());
    return NewDisconnectedError(kind + " (retry)", res);
  }
  return res;
}

}  // namespace tessera

