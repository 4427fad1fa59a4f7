/*
 * Derives the working keys of a sync key with HKDF and computes the content, snapshot, patch and
 * index MACs from them. Every MAC hashes its parts in a fixed order without separators, with
 * numbers as 8 big-endian bytes, so changing an order or a width breaks the match with received
 * MACs. The functions keep no state of their own; contentMACWith borrows a context its caller has
 * keyed, while the others key a new one on each call.
 */
#include "tessera/appstate/keys.hpp"

#include <algorithm>

#include <openssl/crypto.h>

#include "tessera/appstate/lthash/hkdf.hpp"

namespace tessera::appstate {

namespace {

// Fills from the last byte back, so 258 becomes six zero bytes, then 1 and 2.
std::array<uint8_t, 8> bigEndian64(uint64_t v) {
  std::array<uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
  return out;
}

std::span<const uint8_t> textBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<ExpandedAppStateKeys> expandAppStateKeys(std::span<const uint8_t> keyData) {
  static constexpr std::string_view info = "WhatsApp Mutation Keys";
  TRY_ASSIGN(auto hkdf, HKDFSHA256::New());
  std::array<uint8_t, 160> out{};
  TRY(hkdf.Expand(keyData, textBytes(info), out));
  ExpandedAppStateKeys k;
  // The order here decides which slice each key gets: ValueMAC is entry 2 and takes bytes 64 to
  // 95.
  Key32* parts[] = {&k.Index, &k.ValueEncryption, &k.ValueMAC, &k.SnapshotMAC, &k.PatchMAC};
  for (size_t i = 0; i < 5; ++i) std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(i * 32), 32, parts[i]->begin());
  // This buffer holds all the keys; a plain clear just before it goes out of scope could be
  // optimised away.
  OPENSSL_cleanse(out.data(), out.size());
  return k;
}

Result<MAC32> contentMACWith(KeyedHMAC& valueMAC512, proto::SyncdMutation::SyncdOperation op,
                             std::span<const uint8_t> data, std::span<const uint8_t> keyID) {
  const uint8_t opByte = op == proto::SyncdMutation::REMOVE ? 2 : 1;
  // The extra one matches the operation byte hashed before the key id: a 6-byte id gives seven
  // zero bytes and a 7.
  const auto keyLen = bigEndian64(static_cast<uint64_t>(keyID.size()) + 1);
  // Sum refuses a buffer smaller than the full 64-byte digest, so the cut to 32 happens
  // afterwards.
  std::array<uint8_t, 64> sum{};
  TRY(valueMAC512.Sum({std::span<const uint8_t>(&opByte, 1), keyID, data, keyLen}, sum));
  MAC32 out{};
  std::copy_n(sum.begin(), 32, out.begin());
  return out;
}

Result<MAC32> generateContentMAC(proto::SyncdMutation::SyncdOperation op, std::span<const uint8_t> data,
                                 std::span<const uint8_t> keyID, const Key32& key) {
  TRY_ASSIGN(auto h, KeyedHMAC::New(KeyedHMAC::Digest::SHA512, key));
  return contentMACWith(h, op, data, keyID);
}

Result<MAC32> generateSnapshotMAC(std::span<const uint8_t> ltHash, uint64_t version, std::string_view name,
                                  const Key32& key) {
  const auto v = bigEndian64(version);
  TRY_ASSIGN(auto h, KeyedHMAC::New(KeyedHMAC::Digest::SHA256, key));
  MAC32 out{};
  TRY(h.Sum({ltHash, v, textBytes(name)}, out));
  return out;
}

// Hashes the snapshot MAC carried in the patch, not a computed one; decodePatch compares the two
// before it calls this.
Result<MAC32> generatePatchMAC(const proto::SyncdPatch& patch, std::string_view name, const Key32& key,
                               uint64_t version) {
  TRY_ASSIGN(auto h, KeyedHMAC::New(KeyedHMAC::Digest::SHA256, key));
  // The parts are many, so they are gathered into one buffer.
  Bytes data(patch.snapshotmac().begin(), patch.snapshotmac().end());
  data.reserve(data.size() + patch.mutations_size() * ValueMACLength + 8 + name.size());
  int n = 0;
  for (const auto& m : patch.mutations()) {
    ++n;
    const std::string& blob = m.record().value().blob();
    // Guards the step back of 32 bytes from the blob's end below.
    if (blob.size() < ValueMACLength) {
      return Error::Format("value blob of mutation #{} is too short for a value MAC: {} bytes", n, blob.size());
    }
    data.insert(data.end(), blob.end() - ValueMACLength, blob.end());
  }
  const auto v = bigEndian64(version);
  data.insert(data.end(), v.begin(), v.end());
  data.insert(data.end(), name.begin(), name.end());
  MAC32 out{};
  TRY(h.Sum({data}, out));
  return out;
}

Result<MAC32> generateIndexMAC(std::span<const uint8_t> index, const Key32& key) {
  TRY_ASSIGN(auto h, KeyedHMAC::New(KeyedHMAC::Digest::SHA256, key));
  MAC32 out{};
  TRY(h.Sum({index}, out));
  return out;
}

std::string HexUpper(std::span<const uint8_t> b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    // High half first: 0x0F gives "0F", so each byte takes two characters.
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 0xf]);
  }
  return s;
}

}  // namespace tessera::appstate
