/*
 * Remembers recently used session records so that reading one back can skip parsing its stored
 * form. Decode and Encode both end in keep, which maintains two structures in step under mu_:
 * entries_ by address, and uses_, a list in order of last use whose iterators sit in the entries.
 * Key material is cleansed before an entry is replaced, evicted or destroyed.
 */
#include "signal/session_memo.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace tessera::libsignal {

SessionMemo::SessionMemo(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

SessionMemo::~SessionMemo() {
  for (auto& [address, e] : entries_) wipe(e);
}

void SessionMemo::wipe(Entry& e) {
  // Both forms hold the session's keys.
  OPENSSL_cleanse(e.stored.data(), e.stored.size());
  OPENSSL_cleanse(e.native.data(), e.native.size());
}

Result<SessionRecordPtr> SessionMemo::Decode(const std::string& address, std::span<const uint8_t> stored) {
  std::vector<uint8_t> native;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(address);
    // A hit copies the native form out so that the rebuild runs without mu_ held; the copy is
    // cleansed afterwards.
    if (it != entries_.end() && std::ranges::equal(it->second.stored, stored)) {
      uses_.splice(uses_.begin(), uses_, it->second.use);
      native = it->second.native;
    }
  }
  if (!native.empty()) {
    auto rec = SessionRecordFromNative(native);
    OPENSSL_cleanse(native.data(), native.size());
    if (rec) return rec;
    // Not expected: the kept form came from the library itself. The stored
    // bytes still tell.
  }
  auto rec = DecodeSessionRecord(stored, &native);
  if (!rec) return rec;
  std::lock_guard<std::mutex> l(mu_);
  keep(address, std::vector<uint8_t>(stored.begin(), stored.end()), std::move(native));
  return rec;
}

Result<std::vector<uint8_t>> SessionMemo::Encode(const std::string& address, const session_record* rec) {
  TRY_ASSIGN(SessionRecordForms forms, EncodeSessionRecordForms(rec));
  std::vector<uint8_t> stored = forms.stored;
  std::lock_guard<std::mutex> l(mu_);
  keep(address, std::move(forms.stored), std::move(forms.native));
  return stored;
}

size_t SessionMemo::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_.size();
}

void SessionMemo::keep(const std::string& address, std::vector<uint8_t> stored, std::vector<uint8_t> native) {
  auto it = entries_.find(address);
  if (it != entries_.end()) {
    // Cleansed first, since move assignment would release the old buffers with the keys still in
    // them.
    wipe(it->second);
    it->second.stored = std::move(stored);
    it->second.native = std::move(native);
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return;
  }
  if (entries_.size() >= capacity_) {
    // The capacity is at least 1, so uses_ is not empty here. With capacity 2 and uses_ {b, a},
    // adding c drops a.
    auto last = entries_.find(uses_.back());
    wipe(last->second);
    entries_.erase(last);
    uses_.pop_back();
  }
  uses_.push_front(address);
  entries_.emplace(address, Entry{std::move(stored), std::move(native), uses_.begin()});
}

}  // namespace tessera::libsignal
