// The media connection: which hosts serve media and for how long that
// answer holds. One cached answer per client, renewed when its TTL is over.
#include "tessera/client.hpp"

namespace tessera {

using binary::Node;
using binary::Value;

// Callers share ownership of the answer, so one they still hold stays valid after a renewal. The
// mutex is not recursive: nothing called from the query may come back here.
Result<std::shared_ptr<const MediaConn>> Client::refreshMediaConn(const Context& ctx, bool force) {
  // Held across the query, so concurrent downloads share one.
  std::lock_guard<std::mutex> l(mediaConnLock);
  if (mediaConnCache && !force && Timing.Now() <= mediaConnCache->Expiry()) return mediaConnCache;
  // Dropped before the query, so after a failure no stale answer remains and the next call asks
  // again.
  mediaConnCache.reset();
  auto fresh = queryMediaConn(ctx);
  if (!fresh) return fresh.error();
  mediaConnCache = *fresh;
  return mediaConnCache;
}

Result<std::shared_ptr<const MediaConn>> Client::queryMediaConn(const Context& ctx) {
  infoQuery q;
  q.Namespace = "w:m";
  q.Type = iqSet;
  q.To = types::ServerJID;
  q.Content = Value(Value::Nodes{Node{"media_conn", {}, {}}});
  q.Ctx = ctx;
  auto resp = sendIQ(std::move(q));
  if (!resp) return Error::Wrap("failed to query media connections", resp.error());
  const auto& children = resp->GetChildren();
  // Only the first child is looked at.
  if (children.empty() || children.front().Tag != "media_conn") {
    return Error::New("failed to query media connections: unexpected child tag");
  }
  const Node& mc = children.front();
  auto conn = std::make_shared<MediaConn>();
  auto ag = mc.AttrGetter();
  conn->Auth = ag.String("auth");
  conn->TTL = ag.Int("ttl");
  conn->AuthTTL = ag.Int("auth_ttl");
  conn->MaxBuckets = ag.Int("max_buckets");
  // The getter gathers failures, so one check covers the four reads above.
  if (!ag.OK()) return Error::Wrap("failed to parse media connections", ag.Error());
  // Taken once the answer is in; the cache's age counts from here.
  conn->FetchedAt = Timing.Now();
  for (const auto& child : mc.GetChildren()) {
    // Unknown children are skipped with a warning, but a host without a hostname fails the whole
    // answer, and the cache stays empty.
    if (child.Tag != "host") {
      Log->Warnf("Unexpected child in media_conn element: {}", child.XMLString());
      continue;
    }
    auto hag = child.AttrGetter();
    std::string hostname = hag.String("hostname");
    if (!hag.OK()) return Error::Wrap("failed to parse media connection host", hag.Error());
    conn->Hosts.push_back(MediaConnHost{std::move(hostname)});
  }
  return std::shared_ptr<const MediaConn>(std::move(conn));
}

}  // namespace tessera
