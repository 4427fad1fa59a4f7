// History sync: the phone uploads the account's recent history for a newly
// linked device and announces it in protocol messages. One task downloads,
// inflates and decodes each announced blob in order, stores the push names,
// message secrets and privacy tokens it carries and raises it as an event.
#include "tessera/historysync.hpp"

#include <zlib.h>

#include "tessera/client.hpp"
#include "tessera/download.hpp"
#include "tessera/types/events/historysync.hpp"

namespace tessera {

// Tells a blob that is not zlib from one damaged further in, before any inflating starts. The low
// four bits of the first byte must be 8 and the high four at most 7, and the two bytes read as one
// big-endian number must divide by 31. For example 0x78 0x9c gives 30876 = 31 * 996 and passes.
Error CheckZlibHeader(std::span<const uint8_t> data) {
  if (data.size() < 2) return Error::New("unexpected EOF");
  const unsigned cmf = data[0], flg = data[1];
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) return Error::New("zlib: invalid header");
  if (flg & 0x20) return Error::New("zlib: invalid dictionary");
  return {};
}

// Inflates in rounds through a 64 KiB buffer and appends each round's output, so the size limit is
// tested against bytes really produced and not against a size the stream claims. Errors leave
// through the break, so that inflateEnd runs on every path after a successful inflateInit.
Result<std::string> InflateHistorySync(std::span<const uint8_t> data, size_t maxSize) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Error::New("zlib: cannot initialise");
  std::string out;
  // Typical history blobs inflate five- to tenfold.
  out.reserve(std::min(maxSize, data.size() * 4 + 1024));
  zs.next_in = const_cast<Bytef*>(data.data());
  // avail_in is a 32-bit count, so a blob longer than UINT32_MAX bytes is fed in slices; fedTotal
  // counts the bytes handed to zlib so far.
  zs.avail_in = static_cast<uInt>(std::min<size_t>(data.size(), UINT32_MAX));
  size_t fedTotal = zs.avail_in;
  char buf[64 * 1024];
  int rc = Z_OK;
  Error err;
  while (true) {
    if (zs.avail_in == 0 && fedTotal < data.size()) {
      size_t n = std::min<size_t>(data.size() - fedTotal, UINT32_MAX);
      zs.next_in = const_cast<Bytef*>(data.data() + fedTotal);
      zs.avail_in = static_cast<uInt>(n);
      fedTotal += n;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof buf - zs.avail_out;
    // Tested before the append, so out never grows past maxSize. With a limit of 100000, a first
    // full round of 65536 bytes is kept and a second one fails, as 131072 is over. The test also
    // comes before the end-of-stream check, so a last round that crosses the limit fails too.
    if (out.size() + produced > maxSize) {
      err = Error::Wrap(fmt::format("more than {} bytes", maxSize), ErrHistorySyncTooLarge);
      break;
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT) { err = Error::New("zlib: invalid dictionary"); break; }
    if (rc == Z_DATA_ERROR) { err = Error::Format("zlib: invalid data: {}", zs.msg ? zs.msg : "corrupt stream"); break; }
    if (rc == Z_MEM_ERROR) { err = Error::New("zlib: out of memory"); break; }
    // The input ran out before the end marker. Z_BUF_ERROR means that zlib could make no progress,
    // as with empty input; the second test catches a call that swallowed the last input and gave
    // no output, such as a blob of nothing but the header.
    if (rc == Z_BUF_ERROR || (zs.avail_in == 0 && fedTotal == data.size() && produced == 0)) {
      err = Error::New("unexpected EOF");
      break;
    }
  }
  inflateEnd(&zs);
  if (err) return err;
  return out;
}

// Works on its arguments alone and touches no store. Entries that cannot be attributed are left
// out one by one, so a bad conversation or message does not cost the others.
HistorySecrets CollectHistorySecrets(const proto::HistorySync& hs, const types::JID& own) {
  HistorySecrets out;
  size_t messages = 0;
  // A first pass only counts messages. The sum is an upper bound for Secrets, since messages
  // without a secret or a sender are skipped below, so the vector does not reallocate while it
  // fills.
  for (const auto& conv : hs.conversations()) messages += static_cast<size_t>(conv.messages_size());
  out.Secrets.reserve(messages);
  for (const auto& conv : hs.conversations()) {
    auto chat = types::ParseJID(conv.id());
    if (!chat.ok() || chat->Server.empty()) continue;
    const bool userChat = chat->Server == types::DefaultUserServer;
    if (userChat && !conv.tctoken().empty()) {
      // The sender timestamp wins when it is set; zero counts as absent. With a sender timestamp
      // of 0 and a token timestamp of 1700, the token is stored with 1700.
      const uint64_t ts = conv.tctokensendertimestamp() != 0 ? conv.tctokensendertimestamp() : conv.tctokentimestamp();
      out.Tokens.push_back(store::PrivacyToken{
          *chat, store::Bytes(conv.tctoken().begin(), conv.tctoken().end()),
          store::TimePoint(std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(ts, INT64_MAX / 2))))});
    }
    for (const auto& hm : conv.messages()) {
      if (!hm.has_message()) continue;
      const auto& wmi = hm.message();
      if (wmi.messagesecret().empty()) continue;
      const auto& key = wmi.key();
      // The order of the cases matters: own messages come first, because in a user chat the chat
      // JID names the other side. Elsewhere the key's participant is preferred to the one on the
      // message itself. A JID that fails to parse becomes an empty one, which the check below
      // drops.
      types::JID sender;
      if (key.fromme()) {
        sender = own;
      } else if (userChat) {
        sender = *chat;
      } else if (!key.participant().empty()) {
        sender = types::ParseJID(key.participant()).value_or(types::JID{});
      } else if (!wmi.participant().empty()) {
        sender = types::ParseJID(wmi.participant()).value_or(types::JID{});
      }
      if (sender.Server.empty() || key.id().empty()) continue;
      out.Secrets.push_back(store::MessageSecretInsert{
          *chat, sender, key.id(), store::Bytes(wmi.messagesecret().begin(), wmi.messagesecret().end())});
    }
  }
  return out;
}

void StoreHistoricalMessageSecrets(const Context& ctx, log::Logger& log, store::Device& device,
                                   const proto::HistorySync& hs) {
  auto own = device.GetID();
  // Without an own JID the messages sent by this account could not be attributed, so nothing is
  // stored, not even the tokens.
  if (!own) return;
  HistorySecrets found = CollectHistorySecrets(hs, *own);
  if (!found.Secrets.empty() && device.MsgSecrets) {
    log.Debugf("Storing {} message secret keys in history sync", found.Secrets.size());
    if (auto err = device.MsgSecrets->PutMessageSecrets(ctx, found.Secrets)) {
      log.Errorf("Failed to store message secret keys in history sync: {}", format_as(err));
    } else {
      log.Infof("Stored {} message secret keys from history sync", found.Secrets.size());
    }
  }
  // Independent of the secrets above: a failure there is logged and the tokens are still tried.
  if (!found.Tokens.empty() && device.PrivacyTokens) {
    log.Debugf("Storing {} privacy tokens in history sync", found.Tokens.size());
    if (auto err = device.PrivacyTokens->PutPrivacyTokens(ctx, found.Tokens)) {
      log.Errorf("Failed to store privacy tokens in history sync: {}", format_as(err));
    } else {
      log.Infof("Stored {} privacy tokens from history sync", found.Tokens.size());
    }
  }
}

void StoreHistoricalPushNames(const Context& ctx, log::Logger& log, store::Device& device,
                              const proto::HistorySync& hs) {
  if (!device.Contacts) return;
  // The count is taken before filtering, so it includes the entries skipped below.
  log.Infof("Updating contact store with {} push names from history sync", hs.pushnames_size());
  for (const auto& pn : hs.pushnames()) {
    // A bare "-" does not reach the contact store, so it cannot replace a name already there.
    if (pn.pushname() == "-") continue;
    auto user = types::ParseJID(pn.id());
    if (!user.ok()) {
      log.Warnf("Failed to parse user ID '{}' in push name history sync: {}", pn.id(), format_as(user.error()));
      continue;
    }
    auto changed = device.Contacts->PutPushName(ctx, *user, pn.pushname());
    if (!changed.ok()) {
      log.Warnf("Failed to store push name of {} from history sync: {}", user->String(), format_as(changed.error()));
    } else if (changed->Changed) {
      log.Debugf("Got push name {} for {} in history sync", pn.pushname(), user->String());
    }
  }
}

// ---- the client's history-sync task ----------------------------------------

void Client::queueHistorySyncNotification(proto::HistorySyncNotification notif) {
  // Never waits: the node handler (and every inbound text behind it) must
  // not stall while a download holds the task.
  if (!historySyncNotifications.TryPush(std::move(notif))) {
    Log->Errorf("History sync notification queue is full ({} waiting), dropping a notification",
                historySyncNotifications.Capacity());
    return;
  }
  // The push comes before this exchange, so a newly started loop finds the notification waiting.
  // Only the caller that turns the flag from false to true starts a loop, which keeps the blobs in
  // order. If the task cannot be started the flag is put back, and the next notification tries
  // again.
  bool expected = false;
  if (historySyncHandlerStarted.compare_exchange_strong(expected, true)) {
    if (!go([this] { handleHistorySyncNotificationLoop(); })) historySyncHandlerStarted = false;
  }
}

// Pop waits for work and comes back empty when the lifetime context ends. An exception ends the
// loop and loses the notification being handled, which is already off the queue; the ones behind
// it stay queued for the restart below.
void Client::handleHistorySyncNotificationLoop() {
  // The client's lifetime: downloads end when the client is destroyed.
  const Context ctx = lifetimeContext();
  std::string failure;
  try {
    while (auto notif = historySyncNotifications.Pop(ctx)) handleHistorySyncNotification(ctx, *notif);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // Cleared before the queue size is read. A notification pushed at this moment either finds the
  // flag false and starts a loop itself, or is counted below; the exchange lets just one side win.
  historySyncHandlerStarted = false;
  if (failure.empty()) return;  // the client is shutting down
  Log->Errorf("History sync handler panicked: {}\n{}", failure, "(no stack trace)");
  bool expected = false;
  if (historySyncNotifications.Size() > 0 && historySyncHandlerStarted.compare_exchange_strong(expected, true)) {
    Log->Warnf("New history sync notifications appeared after loop stopped, restarting loop...");
    if (!go([this] { handleHistorySyncNotificationLoop(); })) historySyncHandlerStarted = false;
  }
}

// Each step that fails logs and returns, so a bad blob is dropped with no event and the loop goes
// on to the next one.
void Client::handleHistorySyncNotification(const Context& ctx, const proto::HistorySyncNotification& notif) {
  auto data = Download(ctx, AsDownloadable(notif));
  if (!data.ok()) {
    Log->Errorf("Failed to download history sync data: {}", format_as(data.error()));
    return;
  }
  if (auto err = CheckZlibHeader(*data)) {
    Log->Errorf("Failed to create zlib reader for history sync data: {}", format_as(err));
    return;
  }
  auto raw = InflateHistorySync(*data, Media.MaxHistorySyncInflated);
  data = MediaBytes{};  // the compressed copy is no longer needed
  if (!raw.ok()) {
    Log->Errorf("Failed to decompress history sync data: {}", format_as(raw.error()));
    return;
  }
  auto hs = std::make_shared<proto::HistorySync>();
  if (!hs->ParseFromString(*raw)) {
    Log->Errorf("Failed to unmarshal history sync data: {}", "invalid or incomplete HistorySync record");
    return;
  }
  // Frees the inflated bytes as well; from here on only the parsed record is held.
  raw = std::string();
  Log->Debugf("Received history sync (type {}, chunk {})", proto::HistorySync_HistorySyncType_Name(hs->synctype()),
              hs->chunkorder());
  std::shared_ptr<const proto::HistorySync> record = hs;
  // The stores run apart and are not ended with the caller's context.
  if (hs->synctype() == proto::HistorySync::PUSH_NAME) {
    // The lambda holds its own reference to the record, which therefore outlives this call. The
    // stores and the event share it, so it is const.
    goShort([this, record] { StoreHistoricalPushNames(Context::Background(), *Log, *Store, *record); });
  } else if (hs->conversations_size() > 0) {
    goShort([this, record] { StoreHistoricalMessageSecrets(Context::Background(), *Log, *Store, *record); });
  }
  auto evt = std::make_shared<events::HistorySync>();
  evt->Data = record;
  // Raised for every decoded record, whatever its type. The stores may still be running, so a
  // handler must not count on finding the names or secrets already saved.
  dispatchEvent(evt);
}

}  // namespace tessera
