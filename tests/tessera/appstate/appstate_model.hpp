#pragma once
// The phone's side of app state, built with OpenSSL called directly (HKDF,
// HMAC-SHA256/512, AES-256-CBC with PKCS#7 padding) and none of the
// client's own code: a collection's records are encrypted and MACed the way
// the phone does it, and its LT-hash is recomputed from scratch as the sum of
// the expansions of the value MACs that are set, so that the client's
// incremental hash is checked against an independent result.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tessera/proto/appstate.pb.h"

namespace appstatetest {

using Bytes = std::vector<uint8_t>;
using Hash = std::array<uint8_t, 128>;
namespace proto = tessera::proto;

inline void must(bool ok) {
  if (!ok) std::abort();
}

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline Bytes RandomBytes(size_t n) {
  Bytes b(n);
  if (n) must(RAND_bytes(b.data(), static_cast<int>(n)) == 1);
  return b;
}

inline Bytes HKDF(const Bytes& ikm, const std::string& info, size_t n) {
  static uint8_t none = 0;  // OpenSSL wants a pointer even for no key
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.empty() ? &none : const_cast<uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_END};
  Bytes out(n);
  must(EVP_KDF_derive(ctx, out.data(), n, params) == 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

inline Bytes Hmac(const EVP_MD* md, const Bytes& key, const Bytes& data) {
  uint8_t out[64];
  unsigned len = 0;
  must(HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len) != nullptr);
  return Bytes(out, out + len);
}

inline Bytes CBC(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  must(EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1);
  Bytes out(plain.size() + 16);
  int n1 = 0, n2 = 0;
  must(EVP_EncryptUpdate(c, out.data(), &n1, plain.data(), static_cast<int>(plain.size())) == 1);
  must(EVP_EncryptFinal_ex(c, out.data() + n1, &n2) == 1);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

inline void AppendBE64(Bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Keys {
  Bytes Index, ValueEncryption, ValueMAC, SnapshotMAC, PatchMAC;
};

inline Keys Expand(const Bytes& keyData) {
  Bytes k = HKDF(keyData, "WhatsApp Mutation Keys", 160);
  auto part = [&](int i) { return Bytes(k.begin() + i * 32, k.begin() + (i + 1) * 32); };
  return {part(0), part(1), part(2), part(3), part(4)};
}

// Word-wise sum of the HKDF expansions of the value MACs, from zero.
inline Hash LTHashOf(const std::vector<Bytes>& valueMACs) {
  std::array<uint16_t, 64> words{};
  for (const auto& mac : valueMACs) {
    Bytes e = HKDF(mac, "WhatsApp Patch Integrity", 128);
    for (size_t i = 0; i < 64; ++i) words[i] = static_cast<uint16_t>(words[i] + (e[2 * i] | (e[2 * i + 1] << 8)));
  }
  Hash h{};
  for (size_t i = 0; i < 64; ++i) {
    h[2 * i] = static_cast<uint8_t>(words[i] & 0xff);
    h[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
  }
  return h;
}

inline Bytes ContentMAC(const Keys& k, proto::SyncdMutation::SyncdOperation op, const Bytes& keyID,
                        const Bytes& ivAndCiphertext) {
  Bytes data{static_cast<uint8_t>(op == proto::SyncdMutation::REMOVE ? 2 : 1)};
  data.insert(data.end(), keyID.begin(), keyID.end());
  data.insert(data.end(), ivAndCiphertext.begin(), ivAndCiphertext.end());
  AppendBE64(data, keyID.size() + 1);
  Bytes mac = Hmac(EVP_sha512(), k.ValueMAC, data);
  mac.resize(32);
  return mac;
}

inline Bytes SnapshotMAC(const Keys& k, const Hash& hash, uint64_t version, const std::string& name) {
  Bytes data(hash.begin(), hash.end());
  AppendBE64(data, version);
  data.insert(data.end(), name.begin(), name.end());
  return Hmac(EVP_sha256(), k.SnapshotMAC, data);
}

// One collection as the phone keeps it: the records that are set, the
// version and the hash, and the snapshots and patches that lead there.
class Collection {
 public:
  Collection(std::string name, Bytes keyID, Bytes keyData)
      : name_(std::move(name)), keyID_(std::move(keyID)), keys_(Expand(keyData)) {}

  const std::string& Name() const { return name_; }
  uint64_t Version() const { return version_; }
  Hash CurrentHash() const {
    std::vector<Bytes> macs;
    for (const auto& [idx, rec] : live_) macs.push_back(ValueMACOf(rec));
    return LTHashOf(macs);
  }
  // Index MAC -> value MAC of every record that is set.
  std::map<Bytes, Bytes> LiveMACs() const {
    std::map<Bytes, Bytes> out;
    for (const auto& [idx, rec] : live_) out[idx] = ValueMACOf(rec);
    return out;
  }
  const Keys& keys() const { return keys_; }
  const Bytes& KeyID() const { return keyID_; }

  static Bytes ValueMACOf(const proto::SyncdRecord& r) {
    const auto& blob = r.value().blob();
    // A hostile record may be shorter than a MAC; the client refuses it.
    return blob.size() < 32 ? B(blob) : Bytes(blob.end() - 32, blob.end());
  }
  Bytes IndexMAC(const std::vector<std::string>& index) const {
    return Hmac(EVP_sha256(), keys_.Index, B(nlohmann::json(index).dump()));
  }

  // A record whose value blob is made of the given plaintext (an encoded
  // SyncActionData, or anything), with a correct content MAC.
  proto::SyncdMutation RawMutation(proto::SyncdMutation::SyncdOperation op, const Bytes& indexMAC,
                                   const Bytes& ivAndCiphertext, const Bytes* keyID = nullptr) const {
    const Bytes& kid = keyID ? *keyID : keyID_;
    proto::SyncdMutation m;
    m.set_operation(op);
    auto* r = m.mutable_record();
    r->mutable_index()->set_blob(S(indexMAC));
    Bytes blob = ivAndCiphertext;
    Bytes mac = ContentMAC(keys_, op, kid, ivAndCiphertext);
    blob.insert(blob.end(), mac.begin(), mac.end());
    r->mutable_value()->set_blob(S(blob));
    r->mutable_keyid()->set_id(S(kid));
    return m;
  }
  Bytes Encrypt(const Bytes& plain) const {
    Bytes iv = RandomBytes(16);
    Bytes out = iv;
    Bytes ct = CBC(keys_.ValueEncryption, iv, plain);
    out.insert(out.end(), ct.begin(), ct.end());
    return out;
  }
  proto::SyncdMutation Mutation(proto::SyncdMutation::SyncdOperation op, const std::vector<std::string>& index,
                                const proto::SyncActionValue& value) const {
    proto::SyncActionData data;
    const std::string json = nlohmann::json(index).dump();
    data.set_index(json);
    *data.mutable_value() = value;
    data.set_padding(std::string(1 + index.size(), '\0'));
    data.set_version(2);
    return RawMutation(op, IndexMAC(index), Encrypt(B(data.SerializeAsString())));
  }
  proto::SyncdMutation Set(const std::vector<std::string>& index, const proto::SyncActionValue& value) const {
    return Mutation(proto::SyncdMutation::SET, index, value);
  }
  proto::SyncdMutation Remove(const std::vector<std::string>& index) const {
    return Mutation(proto::SyncdMutation::REMOVE, index, proto::SyncActionValue());
  }

  // Applies the mutations as the next version and gives its patch, with
  // its snapshot MAC and patch MAC.
  proto::SyncdPatch Apply(const std::vector<proto::SyncdMutation>& muts) {
    ++version_;
    for (const auto& m : muts) {
      const Bytes idx = B(m.record().index().blob());
      if (m.operation() == proto::SyncdMutation::SET) live_[idx] = m.record();
      else live_.erase(idx);
    }
    proto::SyncdPatch p;
    p.mutable_version()->set_version(version_);
    for (const auto& m : muts) *p.add_mutations() = m;
    p.set_snapshotmac(S(SnapshotMAC(keys_, CurrentHash(), version_, name_)));
    Bytes data = B(p.snapshotmac());
    for (const auto& m : muts) {
      Bytes v = ValueMACOf(m.record());
      data.insert(data.end(), v.begin(), v.end());
    }
    AppendBE64(data, version_);
    data.insert(data.end(), name_.begin(), name_.end());
    p.set_patchmac(S(Hmac(EVP_sha256(), keys_.PatchMAC, data)));
    p.mutable_keyid()->set_id(S(keyID_));
    return p;
  }

  // The snapshot of the current version.
  proto::SyncdSnapshot Snapshot() const {
    proto::SyncdSnapshot s;
    s.mutable_version()->set_version(version_);
    for (const auto& [idx, rec] : live_) *s.add_records() = rec;
    s.set_mac(S(SnapshotMAC(keys_, CurrentHash(), version_, name_)));
    s.mutable_keyid()->set_id(S(keyID_));
    return s;
  }

 private:
  std::string name_;
  Bytes keyID_;
  Keys keys_;
  uint64_t version_ = 0;
  std::map<Bytes, proto::SyncdRecord> live_;
};

inline proto::SyncActionValue Value(int64_t ts) {
  proto::SyncActionValue v;
  v.set_timestamp(ts);
  return v;
}

}  // namespace appstatetest
