// The buffer of already decrypted messages, keyed by the SHA-256 of their
// ciphertext, and the decryption transaction around it.
#include "tessera/store/sqlstore/sqlstore.hpp"

namespace tessera::store::sqlstore {

namespace {
Bytes HashBytes(const CiphertextHash& h) { return Bytes(h.begin(), h.end()); }
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Result<std::optional<BufferedEvent>> SQLStore::GetBufferedEvent(const Context& ctx, const CiphertextHash& hash) {
  TRY_ASSIGN(auto row, db_->QueryRow(ctx,
                                     "SELECT plaintext, server_timestamp, insert_timestamp FROM tessera_event_buffer "
                                     "WHERE our_jid = $1 AND ciphertext_hash = $2",
                                     {jid_, HashBytes(hash)}));
  if (!row) return std::optional<BufferedEvent>();
  BufferedEvent ev;
  ev.Plaintext = row->Blob(0);  // a cleared plaintext reads as empty
  ev.ServerTime = TimePoint(std::chrono::seconds(row->Int(1)));
  ev.InsertTime = TimePoint(std::chrono::milliseconds(row->Int(2)));
  return std::optional<BufferedEvent>(std::move(ev));
}

Error SQLStore::PutBufferedEvent(const Context& ctx, const CiphertextHash& hash, std::span<const uint8_t> plaintext,
                                 TimePoint serverTimestamp) {
  int64_t server = std::chrono::duration_cast<std::chrono::seconds>(serverTimestamp.time_since_epoch()).count();
  return db_
      ->Exec(ctx,
             "INSERT INTO tessera_event_buffer (our_jid, ciphertext_hash, plaintext, server_timestamp, "
             "insert_timestamp) VALUES ($1, $2, $3, $4, $5)",
             {jid_, HashBytes(hash), Bytes(plaintext.begin(), plaintext.end()), server, NowMillis()})
      .error();
}

Error SQLStore::DoDecryptionTxn(const Context& ctx, const std::function<Error(const Context&)>& fn) {
  return db_->DoTx(ctx, fn);
}

Error SQLStore::ClearBufferedEventPlaintext(const Context& ctx, const CiphertextHash& hash) {
  return db_
      ->Exec(ctx,
             "UPDATE tessera_event_buffer SET plaintext = NULL, cleared_timestamp = $3 "
             "WHERE our_jid = $1 AND ciphertext_hash = $2",
             {jid_, HashBytes(hash), NowMillis()})
      .error();
}

Error SQLStore::DeleteOldBufferedHashes(const Context& ctx) {
  // Old rows of every device go, not only this one's.
  int64_t cutoff = NowMillis() - std::chrono::duration_cast<std::chrono::milliseconds>(kBufferedEventMaxAge).count();
  return db_->Exec(ctx, "DELETE FROM tessera_event_buffer WHERE insert_timestamp < $1", {cutoff}).error();
}

}  // namespace tessera::store::sqlstore
