// Mute, pin and archive settings of chats, one column per operation.
#include "tessera/store/sqlstore/sqlstore.hpp"

namespace tessera::store::sqlstore {

namespace {
// Truncates to whole seconds, so a time 90.9 seconds past the epoch is stored as 90 and reads back
// slightly earlier than it was given.
int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

// The upsert names only muted_until, so an existing row keeps its pin and archive state. Together
// jid_ and the chat form the conflict key, which keeps the settings of different devices apart.
Error SQLStore::PutMutedUntil(const Context& ctx, const types::JID& chat, TimePoint mutedUntil) {
  // The zero time (not muted) is stored as 0.
  int64_t v = mutedUntil == TimePoint{} ? 0 : UnixSeconds(mutedUntil);
  return db_
      ->Exec(ctx,
             "INSERT INTO tessera_chat_settings (our_jid, chat_jid, muted_until) VALUES ($1, $2, $3) "
             "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET muted_until=excluded.muted_until",
             {jid_, chat.String(), v})
      .error();
}

Error SQLStore::PutPinned(const Context& ctx, const types::JID& chat, bool pinned) {
  return db_
      ->Exec(ctx,
             "INSERT INTO tessera_chat_settings (our_jid, chat_jid, pinned) VALUES ($1, $2, $3) "
             "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET pinned=excluded.pinned",
             {jid_, chat.String(), pinned})
      .error();
}

Error SQLStore::PutArchived(const Context& ctx, const types::JID& chat, bool archived) {
  return db_
      ->Exec(ctx,
             "INSERT INTO tessera_chat_settings (our_jid, chat_jid, archived) VALUES ($1, $2, $3) "
             "ON CONFLICT (our_jid, chat_jid) DO UPDATE SET archived=excluded.archived",
             {jid_, chat.String(), archived})
      .error();
}

// A chat without a row is not an error: the result then holds the defaults of LocalChatSettings,
// and Found is what tells the two cases apart.
Result<LocalChatSettings> SQLStore::GetChatSettings(const Context& ctx, const types::JID& chat) {
  TRY_ASSIGN(auto row, db_->QueryRow(ctx,
                                     "SELECT muted_until, pinned, archived FROM tessera_chat_settings "
                                     "WHERE our_jid=$1 AND chat_jid=$2",
                                     {jid_, chat.String()}));
  LocalChatSettings s;
  if (!row) return s;
  s.Found = true;
  // A stored 0 leaves MutedUntil at its default, the reverse of the mapping in PutMutedUntil. A
  // stored 90 becomes the epoch plus 90 seconds.
  if (int64_t m = row->Int(0); m != 0) s.MutedUntil = TimePoint(std::chrono::seconds(m));
  s.Pinned = row->Int(1) != 0;
  s.Archived = row->Int(2) != 0;
  return s;
}

}  // namespace tessera::store::sqlstore
