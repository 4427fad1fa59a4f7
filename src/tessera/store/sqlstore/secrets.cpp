// Message secrets and privacy tokens. Both key their rows by JIDs without
// agent and device.
#include <algorithm>

#include "tessera/store/sqlstore/sqlstore.hpp"

namespace tessera::store::sqlstore {

namespace {
constexpr const char* kInsertSecret =
    "INSERT INTO tessera_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) "
    "VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) DO NOTHING";
// Rows per privacy token statement, well below SQLite's variable limit.
constexpr size_t kPrivacyTokenChunkSize = 1000;
}  // namespace

Error SQLStore::PutMessageSecrets(const Context& ctx, const std::vector<MessageSecretInsert>& inserts) {
  if (inserts.empty()) return {};
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    for (const auto& in : inserts) {
      TRY(db_->Write(tx, kInsertSecret,
                     {jid_, in.Chat.ToNonAD().String(), in.Sender.ToNonAD().String(), in.ID, in.Secret}));
    }
    return {};
  });
}

Error SQLStore::PutMessageSecret(const Context& ctx, const types::JID& chat, const types::JID& sender,
                                 const std::string& id, std::span<const uint8_t> secret) {
  return db_->Write(
      ctx, kInsertSecret,
      {jid_, chat.ToNonAD().String(), sender.ToNonAD().String(), id, Bytes(secret.begin(), secret.end())});
}

Result<std::optional<Bytes>> SQLStore::GetMessageSecret(const Context& ctx, const types::JID& chat,
                                                        const types::JID& sender, const std::string& id) {
  TRY_ASSIGN(auto row, db_->QueryRow(ctx,
                                     "SELECT key FROM tessera_message_secrets "
                                     "WHERE our_jid=$1 AND chat_jid=$2 AND sender_jid=$3 AND message_id=$4",
                                     {jid_, chat.ToNonAD().String(), sender.ToNonAD().String(), id}));
  if (!row) return std::optional<Bytes>();
  return std::optional<Bytes>(row->Blob(0));
}

Error SQLStore::PutPrivacyTokens(const Context& ctx, const std::vector<PrivacyToken>& tokens) {
  if (tokens.empty()) return {};
  const Dialect d = db_->dialect();
  return db_->DoTx(ctx, [&](const Context& tx) -> Error {
    for (size_t start = 0; start < tokens.size(); start += kPrivacyTokenChunkSize) {
      size_t end = std::min(tokens.size(), start + kPrivacyTokenChunkSize);
      std::string sql = "INSERT INTO tessera_privacy_tokens (our_jid, their_jid, token, timestamp) VALUES ";
      Args args = {jid_};
      for (size_t i = start; i < end; ++i) {
        const auto& t = tokens[i];
        int n = static_cast<int>(args.size());
        if (i > start) sql += ", ";
        sql += fmt::format("({}, {}, {}, {})", Placeholder(d, 1), Placeholder(d, n + 1), Placeholder(d, n + 2),
                           Placeholder(d, n + 3));
        args.emplace_back(t.User.ToNonAD().String());
        args.emplace_back(t.Token);
        args.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(t.Timestamp.time_since_epoch()).count());
      }
      sql += " ON CONFLICT (our_jid, their_jid) DO UPDATE SET token=excluded.token, timestamp=excluded.timestamp";
      TRY(db_->Write(tx, sql, args));
    }
    return {};
  });
}

Result<std::optional<PrivacyToken>> SQLStore::GetPrivacyToken(const Context& ctx, const types::JID& user) {
  types::JID bare = user.ToNonAD();
  TRY_ASSIGN(auto row, db_->QueryRow(ctx,
                                     "SELECT token, timestamp FROM tessera_privacy_tokens "
                                     "WHERE our_jid=$1 AND their_jid=$2",
                                     {jid_, bare.String()}));
  if (!row) return std::optional<PrivacyToken>();
  return std::optional<PrivacyToken>(PrivacyToken{bare, row->Blob(0), TimePoint(std::chrono::seconds(row->Int(1)))});
}

}  // namespace tessera::store::sqlstore
