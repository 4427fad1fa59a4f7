// Decoding snapshots and patches: key look-up, MAC checks, decryption of
// the records and storing what the next patch needs.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "tessera/appstate/cbc.hpp"
#include "tessera/appstate/processor.hpp"

namespace tessera::appstate {

namespace {

// The size test must come first, because CRYPTO_memcmp reads 32 bytes from both sides; a shorter
// or empty MAC in the message just counts as unequal. CRYPTO_memcmp takes the same time wherever
// the bytes differ.
bool sameMAC(const MAC32& want, const std::string& got) {
  return got.size() == want.size() && CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

// The record's index: a JSON array of texts.
Result<std::vector<std::string>> parseIndex(const std::string& raw) {
  // With exceptions off, bad JSON comes back as a discarded value, which the next line must test
  // before j is used.
  auto j = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  if (!j.is_array()) return Error::Format("index is a JSON {}, not an array", j.type_name());
  std::vector<std::string> out;
  out.reserve(j.size());
  for (auto& e : j) {
    if (!e.is_string()) return Error::Format("index entry is a JSON {}, not a string", e.type_name());
    // The strings are moved out of the local j, which is why the loop takes non-const references.
    out.push_back(std::move(e.get_ref<std::string&>()));
  }
  return out;
}

// The keyed MACs and the cipher of one expanded key, reused for every record
// of a list that uses it.
struct KeyContexts {
  // Copied from the key cache, so the contexts don't depend on the cache entry.
  ExpandedAppStateKeys keys;
  KeyedHMAC valueMAC;
  KeyedHMAC indexMAC;
};

// Unpadded standard Base64 of the key id.
std::string keyCacheID(std::span<const uint8_t> id) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. A 4-byte id needs 4 * 2 + 1 = 9; n is then 8, and stripping two '='
  // leaves 6 characters.
  std::string s(4 * ((id.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()), id.data(), static_cast<int>(id.size()));
  s.resize(static_cast<size_t>(n));
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Records the net effect of one mutation on the stored MAC pairs: a later
// mutation of the same index replaces what an earlier one left.
class MACRecorder {
 public:
  // Keeps a reference, so out must outlive the recorder, and nothing else may reorder out.Added
  // while positions into it are held.
  explicit MACRecorder(MACChanges& out) : out_(out) {}
  void Record(Operation op, const std::string& indexMAC, std::span<const uint8_t> valueMAC) {
    // For SET A, SET B, REMOVE A: Added gets A at 0 and B at 1, then the REMOVE puts position 0 in
    // dropped_ and A in Removed. A second SET of A instead would overwrite the value MAC at
    // position 0, keeping one pair per index.
    if (auto it = added_.find(indexMAC); it != added_.end()) {
      if (op == proto::SyncdMutation::SET) {
        out_.Added[it->second].ValueMAC.assign(valueMAC.begin(), valueMAC.end());
        return;
      }
      // The pair is only marked here; erasing it at once would shift the positions that added_
      // holds for later pairs.
      dropped_.push_back(it->second);
      added_.erase(it);
    }
    // Recorded even if the index was added in this same list, since the store may still hold a
    // pair from an earlier patch.
    if (op == proto::SyncdMutation::REMOVE) {
      out_.Removed.emplace_back(indexMAC.begin(), indexMAC.end());
      return;
    }
    added_.emplace(indexMAC, out_.Added.size());
    out_.Added.push_back({Bytes(indexMAC.begin(), indexMAC.end()), Bytes(valueMAC.begin(), valueMAC.end())});
  }
  // Drops the pairs that a later REMOVE took back.
  void Finish() {
    if (dropped_.empty()) return;
    std::vector<bool> gone(out_.Added.size());
    for (size_t i : dropped_) gone[i] = true;
    size_t w = 0;
    for (size_t r = 0; r < out_.Added.size(); ++r) {
      if (!gone[r]) out_.Added[w++] = std::move(out_.Added[r]);
    }
    out_.Added.resize(w);
  }

 private:
  MACChanges& out_;
  // Index MAC to the position of its live pair in out_.Added.
  std::unordered_map<std::string, size_t> added_;
  std::vector<size_t> dropped_;
};

// Joins the messages with single spaces inside brackets, so two warnings give "[a b]" and none
// gives "[]".
std::string formatWarnings(const std::vector<Error>& warnings) {
  std::string s = "[";
  for (size_t i = 0; i < warnings.size(); ++i) s += (i ? " " : "") + warnings[i].Message();
  return s + "]";
}

}  // namespace

// A null logger becomes a no-op one, so log_ is used without checks. The store gets no such
// fallback and must not be null.
Processor::Processor(std::shared_ptr<store::Device> store, log::LoggerPtr log)
    : store_(std::move(store)), log_(log ? std::move(log) : log::Noop()) {}

// Looks in the cache, then in the store, and expands and caches what the store returned. A missing
// key is not cached, so one that arrives later is found on the next call.
Result<ExpandedAppStateKeys> Processor::getAppStateKey(const Context& ctx, std::span<const uint8_t> keyID) {
  const std::string cacheID = keyCacheID(keyID);
  {
    std::lock_guard<std::mutex> l(keyCacheLock_);
    if (auto it = keyCache_.find(cacheID); it != keyCache_.end()) return it->second;
  }
  if (!store_->AppStateKeys) return ErrKeyNotFound;
  TRY_ASSIGN(auto key, store_->AppStateKeys->GetAppStateSyncKey(ctx, keyID));
  if (!key) return ErrKeyNotFound;
  TRY_ASSIGN(auto expanded, expandAppStateKeys(key->Data));
  // The lock is not held during the store call and the expansion, so two threads may derive the
  // same key; both write equal values, and the second write changes nothing.
  std::lock_guard<std::mutex> l(keyCacheLock_);
  keyCache_[cacheID] = expanded;
  return expanded;
}

// Wrapping keeps the cause, so callers can still recognise ErrKeyNotFound under the added text.
Result<ExpandedAppStateKeys> Processor::keysToVerify(const Context& ctx, const std::string& keyID, uint64_t version) {
  auto keys = getAppStateKey(ctx, BytesOf(keyID));
  if (!keys) {
    return Error::WrapF(keys.error(), "failed to get key {} to verify patch v{} MACs", HexUpper(BytesOf(keyID)), version);
  }
  return keys;
}

// Runs each record through key look-up, content MAC, decryption, parsing and index MAC, in list
// order. The first failure ends the call with out untouched, but macs may be partly filled by
// then, so callers pass a fresh one and drop it on error.
Error Processor::decodeMutations(const Context& ctx, std::span<const RecordRef> mutations, std::vector<Mutation>& out,
                                 MACChanges& macs, bool validateMACs) {
  std::unordered_map<std::string, std::unique_ptr<KeyContexts>> contexts;
  TRY_ASSIGN(auto cipher, CBCDecrypter::New());
  MACRecorder recorder(macs);
  std::vector<Mutation> decoded;
  decoded.reserve(mutations.size());
  for (size_t i = 0; i < mutations.size(); ++i) {
    const size_t n = i + 1;
    const auto& rec = *mutations[i].Record;
    const Operation op = mutations[i].Op;
    const std::string& keyID = rec.keyid().id();
    // The first record with a key id creates a null entry, which is filled below; later records
    // with that id reuse the keyed contexts. A failure to fill it leaves the function, so no null
    // entry is ever used.
    auto& kc = contexts[keyID];
    if (!kc) {
      auto keys = getAppStateKey(ctx, BytesOf(keyID));
      if (!keys) return Error::WrapF(keys.error(), "failed to get key {} to decode mutation", HexUpper(BytesOf(keyID)));
      auto valueMAC = KeyedHMAC::New(KeyedHMAC::Digest::SHA512, keys->ValueMAC);
      if (!valueMAC) return valueMAC.error();
      auto indexMAC = KeyedHMAC::New(KeyedHMAC::Digest::SHA256, keys->Index);
      if (!indexMAC) return indexMAC.error();
      kc = std::make_unique<KeyContexts>(KeyContexts{*keys, std::move(valueMAC).value(), std::move(indexMAC).value()});
    }

    const auto blob = BytesOf(rec.value().blob());
    // At least 16 + 32 = 48 bytes are needed, or the span cuts below would run out of range.
    // Exactly 48 passes and gives the cipher an empty ciphertext.
    if (blob.size() < ValueIVLength + ValueMACLength) {
      return Error::WrapF(Error::Format("value blob too short: {} bytes", blob.size()), "failed to decrypt mutation #{}",
                          n);
    }
    // The blob is IV, ciphertext, MAC: of 80 bytes, content is the first 48 (16 of IV, 32 of
    // ciphertext) and valueMAC the last 32.
    const auto content = blob.first(blob.size() - ValueMACLength);
    const auto valueMAC = blob.last(ValueMACLength);
    if (validateMACs) {
      // Checked before decryption, so with validation on, the unpadding and the protobuf parser
      // only see bytes whose MAC matched.
      TRY_ASSIGN(auto want, contentMACWith(kc->valueMAC, op, content, BytesOf(keyID)));
      if (CRYPTO_memcmp(want.data(), valueMAC.data(), want.size()) != 0) {
        return Error::WrapF(ErrMismatchingContentMAC, "failed to verify mutation #{}", n);
      }
    }
    auto plain = cipher.Decrypt(kc->keys.ValueEncryption, content.first<ValueIVLength>(),
                                content.subspan(ValueIVLength));
    if (!plain) return Error::WrapF(plain.error(), "failed to decrypt mutation #{}", n);

    proto::SyncActionData data;
    if (!data.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
      return Error::WrapF(Error::New("invalid SyncActionData record"), "failed to unmarshal mutation #{}", n);
    }
    if (validateMACs) {
      // This MAC covers the decrypted index, so it can't be checked any earlier. The lambda turns
      // Sum's output parameter into a Result.
      TRY_ASSIGN(auto want, [&]() -> Result<MAC32> {
        MAC32 mac{};
        TRY(kc->indexMAC.Sum({BytesOf(data.index())}, mac));
        return mac;
      }());
      if (!sameMAC(want, rec.index().blob())) return Error::WrapF(ErrMismatchingIndexMAC, "failed to verify mutation #{}", n);
    }
    auto index = parseIndex(data.index());
    if (!index) return Error::WrapF(index.error(), "failed to unmarshal index of mutation #{}", n);

    // Recorded only once every check on this mutation has passed.
    recorder.Record(op, rec.index().blob(), valueMAC);
    Mutation m;
    m.Operation = op;
    m.Action = std::move(*data.mutable_value());
    m.Index = std::move(index).value();
    m.IndexMAC.assign(rec.index().blob().begin(), rec.index().blob().end());
    m.ValueMAC.assign(valueMAC.begin(), valueMAC.end());
    decoded.push_back(std::move(m));
  }
  recorder.Finish();
  out.insert(out.end(), std::make_move_iterator(decoded.begin()), std::make_move_iterator(decoded.end()));
  return {};
}

// Failures are logged and not returned, so decoding goes on with the state in memory. Without an
// app state store nothing is saved.
void Processor::storeMACs(const Context& ctx, std::string_view name, const HashState& state, const MACChanges& macs) {
  auto* st = store_->AppState.get();
  if (!st) return;
  const std::string n(name);
  if (auto err = st->PutAppStateVersion(ctx, n, state.Version, state.Hash)) {
    log_->Errorf("Failed to update app state version in the database: {}", format_as(err));
  }
  // Deleting must precede inserting: an index that is removed and then set again in one list is in
  // both Removed and Added, and the other order would delete its new pair.
  if (auto err = st->DeleteAppStateMutationMACs(ctx, n, macs.Removed)) {
    log_->Errorf("Failed to remove deleted mutation MACs from the database: {}", format_as(err));
  }
  if (auto err = st->PutAppStateMutationMACs(ctx, n, state.Version, macs.Added)) {
    log_->Errorf("Failed to insert added mutation MACs to the database: {}", format_as(err));
  }
}

// Needs list.Snapshot to be set. The records are added onto the hash already in out.State, so the
// initial hash given to DecodePatches enters the MAC check.
Error Processor::decodeSnapshot(const Context& ctx, const PatchList& list, bool validateMACs, DecodedPatches& out) {
  const auto& snapshot = *list.Snapshot;
  HashState state{snapshot.version().version(), out.State.Hash};
  std::vector<RecordRef> refs;
  refs.reserve(snapshot.records_size());
  // Snapshot records carry no operation and count as SET. The refs point into the message, which
  // must outlive them.
  for (const auto& r : snapshot.records()) refs.push_back({proto::SyncdMutation::SET, &r});

  // With no lookup nothing is subtracted and no warnings arise, so only the error matters here.
  auto warnings = updateHash(state, refs, nullptr);
  if (!warnings) return Error::Wrap("failed to update state hash", warnings.error());
  if (validateMACs) {
    TRY_ASSIGN(auto keys, keysToVerify(ctx, snapshot.keyid().id(), state.Version));
    TRY_ASSIGN(auto mac, state.generateSnapshotMAC(list.Name, keys.SnapshotMAC));
    if (!sameMAC(mac, snapshot.mac())) return Error::WrapF(ErrMismatchingLTHash, "failed to verify patch v{}", state.Version);
  }
  MACChanges macs;
  std::vector<Mutation> decoded;
  if (auto err = decodeMutations(ctx, refs, decoded, macs, validateMACs)) {
    return Error::WrapF(err, "failed to decode snapshot of v{}", state.Version);
  }
  storeMACs(ctx, list.Name, state, macs);
  // Assigned last, so a snapshot that fails leaves out's state and mutations as they were.
  out.State = state;
  out.Mutations.insert(out.Mutations.end(), std::make_move_iterator(decoded.begin()),
                       std::make_move_iterator(decoded.end()));
  return {};
}

// Works on a copy of the state: update the hash, check both MACs, decode, store, and only then
// publish to out.
Error Processor::decodePatch(const Context& ctx, const std::string& name, const proto::SyncdPatch& patch,
                             bool validateMACs, DecodedPatches& out) {
  HashState state = out.State;
  state.Version = patch.version().version();
  std::vector<RecordRef> refs;
  refs.reserve(patch.mutations_size());
  for (const auto& m : patch.mutations()) refs.push_back({m.operation(), &m.record()});

  // Finds value MACs saved by storeMACs for earlier patches, so each patch must be stored before
  // the next one is hashed. Without a store, every index looks new.
  PrevValueLookup lookup = [&](std::span<const uint8_t> indexMAC) -> Result<std::optional<Bytes>> {
    if (!store_->AppState) return std::optional<Bytes>();
    return store_->AppState->GetAppStateMutationMAC(ctx, name, indexMAC);
  };
  auto warnings = updateHash(state, refs, &lookup);
  if (!warnings) return Error::Wrap("failed to update state hash", warnings.error());
  if (!warnings->empty()) log_->Warnf("Warnings while updating hash for {}: {}", name, formatWarnings(*warnings));
  if (validateMACs) {
    TRY_ASSIGN(auto keys, keysToVerify(ctx, patch.keyid().id(), state.Version));
    TRY_ASSIGN(auto snapshotMAC, state.generateSnapshotMAC(name, keys.SnapshotMAC));
    // Compares the hash as it stands after this patch, so a wrong starting state fails here too.
    if (!sameMAC(snapshotMAC, patch.snapshotmac())) {
      return Error::WrapF(ErrMismatchingLTHash, "failed to verify patch v{}", state.Version);
    }
    TRY_ASSIGN(auto patchMAC, generatePatchMAC(patch, name, keys.PatchMAC, state.Version));
    if (!sameMAC(patchMAC, patch.patchmac())) {
      return Error::WrapF(ErrMismatchingPatchMAC, "failed to verify patch v{}", state.Version);
    }
  }
  MACChanges macs;
  std::vector<Mutation> decoded;
  TRY(decodeMutations(ctx, refs, decoded, macs, validateMACs));
  storeMACs(ctx, name, state, macs);
  out.State = state;
  out.Mutations.insert(out.Mutations.end(), std::make_move_iterator(decoded.begin()),
                       std::make_move_iterator(decoded.end()));
  return {};
}

// Stops at the first error but keeps earlier results. If the snapshot is v5 and patch 7 fails
// after patch 6, State is at v6, Mutations holds everything up to it, and Err tells why it
// stopped.
DecodedPatches Processor::DecodePatches(const Context& ctx, const PatchList& list, HashState initial,
                                        bool validateMACs) {
  DecodedPatches out;
  out.State = initial;
  if (list.Snapshot) {
    out.Err = decodeSnapshot(ctx, list, validateMACs, out);
    if (out.Err) return out;
  }
  for (const auto& patch : list.Patches) {
    out.Err = decodePatch(ctx, list.Name, patch, validateMACs, out);
    if (out.Err) return out;
  }
  return out;
}

// Asks the store directly and not the key cache. For a snapshot the ids of its records count too;
// for a patch only its own key id is looked at.
std::vector<Bytes> Processor::GetMissingKeyIDs(const Context& ctx, const PatchList& list) {
  std::vector<Bytes> missing;
  std::unordered_map<std::string, bool> seen;
  auto check = [&](const std::string& id) {
    // Empty ids are skipped, and emplace reports false for an id already seen, so each is looked
    // up and listed at most once.
    if (id.empty() || !seen.emplace(id, true).second) return;
    if (!store_->AppStateKeys) {
      missing.emplace_back(id.begin(), id.end());
      return;
    }
    auto key = store_->AppStateKeys->GetAppStateSyncKey(ctx, BytesOf(id));
    if (!key) {
      // A failed look-up doesn't prove the key is absent, so the id is logged and left out of the
      // result.
      log_->Warnf("Error fetching key {} while checking if it's missing: {}", HexUpper(BytesOf(id)),
                  format_as(key.error()));
      return;
    }
    if (!*key) missing.emplace_back(id.begin(), id.end());
  };
  if (list.Snapshot) {
    check(list.Snapshot->keyid().id());
    for (const auto& r : list.Snapshot->records()) check(r.keyid().id());
  }
  for (const auto& p : list.Patches) check(p.keyid().id());
  return missing;
}

}  // namespace tessera::appstate
