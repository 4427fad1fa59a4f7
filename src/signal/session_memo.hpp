#pragma once
// Session records recently written or read, by address, kept beside their
// stored bytes in the library's own serialisation. Every copy of every
// message loads its session and stores it again; reading the stored form
// back is most of that cost. A record whose stored bytes are the ones kept
// here is rebuilt from the kept serialisation instead. The stored bytes are
// always what decides: whatever the store now holds (a rollback, another
// writer, a record removed) is read from those bytes when they differ.
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "signal/record_codec.hpp"

namespace tessera::libsignal {

class SessionMemo {
 public:
  // One record per device talked to: room for a reseller list of a few
  // thousand contacts (most have one device) without a contact's record
  // being pushed out before its next message. A record of an established
  // session keeps both forms, a few kilobytes together.
  static constexpr size_t kDefaultCapacity = 4096;
  explicit SessionMemo(size_t capacity = kDefaultCapacity);
  ~SessionMemo();
  SessionMemo(const SessionMemo&) = delete;
  SessionMemo& operator=(const SessionMemo&) = delete;

  // The record of address whose stored bytes are stored (what the store
  // holds now); DecodeSessionRecord's result and errors.
  Result<SessionRecordPtr> Decode(const std::string& address, std::span<const uint8_t> stored);
  // EncodeSessionRecord of rec, kept for address: the caller stores the
  // bytes it gets. Until they are stored, Decode only serves them if the
  // store gives the same bytes back.
  Result<std::vector<uint8_t>> Encode(const std::string& address, const session_record* rec);

  // Records kept now (at most the capacity).
  size_t Size() const;

 private:
  struct Entry {
    std::vector<uint8_t> stored;
    std::vector<uint8_t> native;
    std::list<std::string>::iterator use;
  };
  // Under mu_.
  void keep(const std::string& address, std::vector<uint8_t> stored, std::vector<uint8_t> native);
  static void wipe(Entry& e);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> uses_;  // most recent first
};

}  // namespace tessera::libsignal
