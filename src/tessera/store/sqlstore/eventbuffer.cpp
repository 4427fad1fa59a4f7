// The buffer of already decrypted messages, keyed by the SHA-256 of their
// ciphertext, and the decryption transaction around it.
#include "tessera/store/sqlstore/sqlstore.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tessera::store::sqlstore {

namespace {
Bytes HashBytes(const CiphertextHash& h) { return Bytes(h.begin(), h.end()); }
// Milliseconds since the epoch, the unit of insert_timestamp; server_timestamp is kept in seconds.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

namespace {
// EventFromRow reads these columns by position, so a change of order here must be made there too.
constexpr const char* kEventColumns = "plaintext, server_timestamp, insert_timestamp";

// first is the index of plaintext in the row: 0 when the query selects only kEventColumns, 1 when
// ciphertext_hash comes before them.
BufferedEvent EventFromRow(const Row& row, size_t first) {
  BufferedEvent ev;
  ev.Plaintext = row.Blob(first);  // a cleared plaintext reads as empty
  ev.ServerTime = TimePoint(std::chrono::seconds(row.Int(first + 1)));
  ev.InsertTime = TimePoint(std::chrono::milliseconds(row.Int(first + 2)));
  return ev;
}
}  // namespace

Result<std::optional<BufferedEvent>> SQLStore::GetBufferedEvent(const Context& ctx, const CiphertextHash& hash) {
  auto cache = TxRowsOf<EventRows>(ctx, kEventBuffer);
  // The outer optional says whether the cache knows the hash, the inner one whether a row exists.
  // A remembered absence is therefore a hit and returns nothing without a query.
  if (auto hit = cache ? cache->Find(hash) : std::nullopt) return *hit;
  TRY_ASSIGN(auto row, db_->QueryRow(ctx,
                                     fmt::format("SELECT {} FROM tessera_event_buffer "
                                                 "WHERE our_jid = $1 AND ciphertext_hash = $2",
                                                 kEventColumns),
                                     {jid_, HashBytes(hash)}));
  std::optional<BufferedEvent> out;
  if (row) out = EventFromRow(*row, 0);
  // An absent row is stored as well, so asking again through the same cache needs no second query.
  if (cache) cache->Put(hash, out);
  return out;
}

// Loads the rows of many hashes into the cache that GetBufferedEvent reads first. Without a cache
// there is nowhere to keep them, so it returns without a query.
Error SQLStore::PrefetchBufferedEvents(const Context& ctx, const std::vector<CiphertextHash>& hashes) {
  auto cache = TxRowsOf<EventRows>(ctx, kEventBuffer);
  if (!cache) return {};
  const std::vector<CiphertextHash> wanted = cache->Missing(hashes);
  const Dialect d = db_->dialect();
  for (size_t start = 0; start < wanted.size(); start += kPrefetchChunk) {
    const size_t end = std::min(wanted.size(), start + kPrefetchChunk);
    // The JID takes $1, so the hashes start at number 2, matching InList below. Three hashes make
    // four arguments, numbered 1 to 4.
    Args args{jid_};
    for (size_t i = start; i < end; ++i) args.emplace_back(HashBytes(wanted[i]));
    TRY_ASSIGN(auto rows, db_->Query(ctx,
                                     fmt::format("SELECT ciphertext_hash, {} FROM tessera_event_buffer "
                                                 "WHERE our_jid = $1 AND ciphertext_hash IN {}",
                                                 kEventColumns, InList(d, 2, end - start)),
                                     args));
    // Each hash of the chunk is first marked absent, then the rows found overwrite their marks.
    // The other order would erase what was just read.
    for (size_t i = start; i < end; ++i) cache->Put(wanted[i], std::nullopt);
    for (const Row& r : rows) {
      Bytes h = r.Blob(0);
      CiphertextHash key{};
      // The key has a fixed size; copying a longer blob into it would write past its end.
      if (h.size() != key.size()) continue;
      std::copy(h.begin(), h.end(), key.begin());
      cache->Put(key, EventFromRow(r, 1));
    }
  }
  return {};
}

Error SQLStore::PutBufferedEvent(const Context& ctx, const CiphertextHash& hash, std::span<const uint8_t> plaintext,
                                 TimePoint serverTimestamp) {
  // Fractions of a second are cut off. The cached event below is built from this same number, so
  // it equals what reading the row back would give: 12.9 s is 12 s in both.
  int64_t server = std::chrono::duration_cast<std::chrono::seconds>(serverTimestamp.time_since_epoch()).count();
  // Taken once, so that the row and the cached event carry the same insert time.
  const int64_t now = NowMillis();
  TRY(db_->Write(ctx,
                 "INSERT INTO tessera_event_buffer (our_jid, ciphertext_hash, plaintext, server_timestamp, "
                 "insert_timestamp) VALUES ($1, $2, $3, $4, $5)",
                 {jid_, HashBytes(hash), Bytes(plaintext.begin(), plaintext.end()), server, now}));
  // Write may only have queued the insert. If it fails later, the transaction is rolled back.
  if (auto cache = TxRowsOf<EventRows>(ctx, kEventBuffer)) {
    BufferedEvent ev;
    ev.Plaintext.assign(plaintext.begin(), plaintext.end());
    ev.ServerTime = TimePoint(std::chrono::seconds(server));
    ev.InsertTime = TimePoint(std::chrono::milliseconds(now));
    cache->Put(hash, std::move(ev));
  }
  return {};
}

// fn must pass the context it receives to its store calls, so that they join this transaction. If
// ctx already carries one, fn joins that and the outermost DoTx commits.
Error SQLStore::DoDecryptionTxn(const Context& ctx, const std::function<Error(const Context&)>& fn) {
  return db_->DoTx(ctx, fn);
}

// The row stays and only its plaintext goes, so a later GetBufferedEvent still finds the event,
// with an empty Plaintext, and the hash remains recognisable as seen. Arguments bind by number,
// which is why $3 may stand before $1 in the text.
Error SQLStore::ClearBufferedEventPlaintext(const Context& ctx, const CiphertextHash& hash) {
  TRY(db_->Write(ctx,
                 "UPDATE tessera_event_buffer SET plaintext = NULL, cleared_timestamp = $3 "
                 "WHERE our_jid = $1 AND ciphertext_hash = $2",
                 {jid_, HashBytes(hash), NowMillis()}));
  if (auto cache = TxRowsOf<EventRows>(ctx, kEventBuffer)) {
    // Only an event the cache holds needs changing. A hash it doesn't know is left out, and a
    // later read fetches the cleared row.
    if (auto known = cache->Find(hash); known && *known) {
      (*known)->Plaintext.clear();
      cache->Put(hash, std::move(*known));
    }
  }
  return {};
}

Error SQLStore::ProbeWrite(const Context& ctx) {
  // The row is written again as it is: a page to commit, nothing changed.
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    // Exec rather than Write, so that a failure is reported here and not by a later statement. The
    // row count is dropped: matching no row is no error.
    return db_->Exec(tx, "UPDATE tessera_device SET push_name = push_name WHERE jid = $1", {jid_}).error();
  });
}

Error SQLStore::DeleteOldBufferedHashes(const Context& ctx) {
  // Old rows of every device go, not only this one's.
  int64_t cutoff = NowMillis() - std::chrono::duration_cast<std::chrono::milliseconds>(kBufferedEventMaxAge).count();
  TRY(db_->Write(ctx, "DELETE FROM tessera_event_buffer WHERE insert_timestamp < $1", {cutoff}));
  // The cache may hold events that were just deleted, so it is emptied whole and later reads query
  // again.
  if (auto cache = TxRowsOf<EventRows>(ctx, kEventBuffer)) cache->Clear();
  return {};
}

}  // namespace tessera::store::sqlstore
