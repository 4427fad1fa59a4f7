// Records are stored as JSON objects: field names of the session and
// sender-key structures, byte strings in standard Base64 with padding, absent
// records and empty lists as null, public keys in the library's 33-byte form.
// The library itself serialises records as protobuf; this file converts
// between the two without losing a field.
#include "signal/record_codec.hpp"

#include <hkdf.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "signal/context.hpp"
#include "tessera/proto/signal_storage.pb.h"

namespace tessera::libsignal {
namespace {

using json = nlohmann::ordered_json;
namespace pb = tessera::proto;

// ---- Base64 (standard alphabet, padded) ----

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 | static_cast<uint8_t>(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (size_t rest = in.size() - i) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool Unbase64(std::string_view in, std::string* out) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kB64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  if (in.size() % 4 != 0) return false;
  out->clear();
  out->reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return false;  // data after padding
      v[k] = table[static_cast<uint8_t>(c)];
      if (v[k] < 0) return false;
    }
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out->push_back(static_cast<char>(n >> 16));
    if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(n & 0xff));
  }
  return true;
}

// ---- library record -> JSON ----

json B(bool has, const std::string& v) { return has ? json(Base64(v)) : json(nullptr); }

json ChainJSON(const pb::SessionStructure::Chain& c) {
  json j = json::object();
  j["SenderRatchetKeyPublic"] = B(c.has_senderratchetkey(), c.senderratchetkey());
  j["SenderRatchetKeyPrivate"] = B(c.has_senderratchetkeyprivate(), c.senderratchetkeyprivate());
  if (c.has_chainkey()) {
    json ck = json::object();
    ck["Key"] = B(c.chainkey().has_key(), c.chainkey().key());
    ck["Index"] = c.chainkey().index();
    j["ChainKey"] = std::move(ck);
  } else {
    j["ChainKey"] = nullptr;
  }
  if (c.messagekeys_size() == 0) {
    j["MessageKeys"] = nullptr;
  } else {
    json keys = json::array();
    for (const auto& k : c.messagekeys()) {
      json mk = json::object();
      mk["CipherKey"] = B(k.has_cipherkey(), k.cipherkey());
      mk["MacKey"] = B(k.has_mackey(), k.mackey());
      mk["IV"] = B(k.has_iv(), k.iv());
      mk["Index"] = k.index();
      keys.push_back(std::move(mk));
    }
    j["MessageKeys"] = std::move(keys);
  }
  return j;
}

json StateJSON(const pb::SessionStructure& s) {
  json j = json::object();
  j["LocalIdentityPublic"] = B(s.has_localidentitypublic(), s.localidentitypublic());
  j["LocalRegistrationID"] = s.localregistrationid();
  j["NeedsRefresh"] = s.needsrefresh();
  if (s.has_pendingkeyexchange()) {
    const auto& p = s.pendingkeyexchange();
    json x = json::object();
    x["Sequence"] = p.sequence();
    x["LocalBaseKeyPublic"] = B(p.has_localbasekey(), p.localbasekey());
    x["LocalBaseKeyPrivate"] = B(p.has_localbasekeyprivate(), p.localbasekeyprivate());
    x["LocalRatchetKeyPublic"] = B(p.has_localratchetkey(), p.localratchetkey());
    x["LocalRatchetKeyPrivate"] = B(p.has_localratchetkeyprivate(), p.localratchetkeyprivate());
    x["LocalIdentityKeyPublic"] = B(p.has_localidentitykey(), p.localidentitykey());
    x["LocalIdentityKeyPrivate"] = B(p.has_localidentitykeyprivate(), p.localidentitykeyprivate());
    j["PendingKeyExchange"] = std::move(x);
  } else {
    j["PendingKeyExchange"] = nullptr;
  }
  if (s.has_pendingprekey()) {
    const auto& p = s.pendingprekey();
    json x = json::object();
    if (p.has_prekeyid()) {
      json id = json::object();
      id["Value"] = p.prekeyid();
      id["IsEmpty"] = false;
      x["PreKeyID"] = std::move(id);
    } else {
      x["PreKeyID"] = nullptr;
    }
    x["SignedPreKeyID"] = static_cast<uint32_t>(p.signedprekeyid());
    x["BaseKey"] = B(p.has_basekey(), p.basekey());
    j["PendingPreKey"] = std::move(x);
  } else {
    j["PendingPreKey"] = nullptr;
  }
  j["PreviousCounter"] = s.previouscounter();
  if (s.receiverchains_size() == 0) {
    j["ReceiverChains"] = nullptr;
  } else {
    json chains = json::array();
    for (const auto& c : s.receiverchains()) chains.push_back(ChainJSON(c));
    j["ReceiverChains"] = std::move(chains);
  }
  j["RemoteIdentityPublic"] = B(s.has_remoteidentitypublic(), s.remoteidentitypublic());
  j["RemoteRegistrationID"] = s.remoteregistrationid();
  j["RootKey"] = B(s.has_rootkey(), s.rootkey());
  j["SenderBaseKey"] = B(s.has_alicebasekey(), s.alicebasekey());
  j["SenderChain"] = s.has_senderchain() ? ChainJSON(s.senderchain()) : json(nullptr);
  j["SessionVersion"] = s.sessionversion();
  return j;
}

// ---- JSON -> library record ----

// Reads one JSON object field by field; the first problem is kept with the
// path to the field.
class Reader {
 public:
  explicit Reader(std::string what) : what_(std::move(what)) {}

  bool Failed() const { return !err_.empty(); }
  Error Err() const { return Error::Format("invalid {}: {}", what_, err_); }

  // A nested object, or nullptr when the field is missing or null.
  const json* Object(const json& o, const char* key, const std::string& path) {
    const json* v = Field(o, key);
    if (!v) return nullptr;
    if (!v->is_object()) return Fail(path, key, "not an object");
    return v;
  }
  const json* Array(const json& o, const char* key, const std::string& path) {
    const json* v = Field(o, key);
    if (!v) return nullptr;
    if (!v->is_array()) return Fail(path, key, "not a list");
    return v;
  }
  // Bytes: calls set only when present.
  template <typename Set>
  void Bytes(const json& o, const char* key, const std::string& path, Set set) {
    const json* v = Field(o, key);
    if (!v) return;
    if (!v->is_string()) return (void)Fail(path, key, "not a Base64 text");
    std::string raw;
    if (!Unbase64(v->get_ref<const std::string&>(), &raw)) return (void)Fail(path, key, "invalid Base64");
    set(raw);
  }
  uint32_t U32(const json& o, const char* key, const std::string& path) {
    const json* v = Field(o, key);
    if (!v) return 0;
    if (!v->is_number_unsigned() || v->get<uint64_t>() > UINT32_MAX) {
      // Some writers give non-negative numbers as signed JSON numbers.
      if (v->is_number_integer() && v->get<int64_t>() >= 0 && v->get<int64_t>() <= UINT32_MAX)
        return static_cast<uint32_t>(v->get<int64_t>());
      Fail(path, key, "not an unsigned 32-bit number");
      return 0;
    }
    return static_cast<uint32_t>(v->get<uint64_t>());
  }
  bool Bool(const json& o, const char* key, const std::string& path) {
    const json* v = Field(o, key);
    if (!v) return false;
    if (!v->is_boolean()) {
      Fail(path, key, "not a boolean");
      return false;
    }
    return v->get<bool>();
  }
  const json* Fail(const std::string& path, const char* key, const char* problem) {
    if (!err_.empty()) return nullptr;
    err_ = path;
    if (*key) err_ += (path.empty() ? "" : ".") + std::string(key);
    err_ += std::string(": ") + problem;
    return nullptr;
  }

 private:
  static const json* Field(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
  }

  std::string what_;
  std::string err_;
};

void ReadChain(Reader& r, const json& j, const std::string& path, pb::SessionStructure::Chain* c) {
  r.Bytes(j, "SenderRatchetKeyPublic", path, [&](const std::string& v) { c->set_senderratchetkey(v); });
  r.Bytes(j, "SenderRatchetKeyPrivate", path, [&](const std::string& v) { c->set_senderratchetkeyprivate(v); });
  if (const json* ck = r.Object(j, "ChainKey", path)) {
    auto* out = c->mutable_chainkey();
    std::string p = path + ".ChainKey";
    r.Bytes(*ck, "Key", p, [&](const std::string& v) { out->set_key(v); });
    out->set_index(r.U32(*ck, "Index", p));
  }
  if (const json* keys = r.Array(j, "MessageKeys", path)) {
    for (size_t i = 0; i < keys->size(); ++i) {
      const json& k = (*keys)[i];
      std::string p = path + ".MessageKeys[" + std::to_string(i) + "]";
      if (!k.is_object()) return (void)r.Fail(p, "", "not an object");
      auto* mk = c->add_messagekeys();
      r.Bytes(k, "CipherKey", p, [&](const std::string& v) { mk->set_cipherkey(v); });
      r.Bytes(k, "MacKey", p, [&](const std::string& v) { mk->set_mackey(v); });
      r.Bytes(k, "IV", p, [&](const std::string& v) { mk->set_iv(v); });
      mk->set_index(r.U32(k, "Index", p));
    }
  }
}

void ReadState(Reader& r, const json& j, const std::string& path, pb::SessionStructure* s) {
  r.Bytes(j, "LocalIdentityPublic", path, [&](const std::string& v) { s->set_localidentitypublic(v); });
  s->set_localregistrationid(r.U32(j, "LocalRegistrationID", path));
  s->set_needsrefresh(r.Bool(j, "NeedsRefresh", path));
  if (const json* x = r.Object(j, "PendingKeyExchange", path)) {
    auto* p = s->mutable_pendingkeyexchange();
    std::string pp = path + ".PendingKeyExchange";
    p->set_sequence(r.U32(*x, "Sequence", pp));
    r.Bytes(*x, "LocalBaseKeyPublic", pp, [&](const std::string& v) { p->set_localbasekey(v); });
    r.Bytes(*x, "LocalBaseKeyPrivate", pp, [&](const std::string& v) { p->set_localbasekeyprivate(v); });
    r.Bytes(*x, "LocalRatchetKeyPublic", pp, [&](const std::string& v) { p->set_localratchetkey(v); });
    r.Bytes(*x, "LocalRatchetKeyPrivate", pp, [&](const std::string& v) { p->set_localratchetkeyprivate(v); });
    r.Bytes(*x, "LocalIdentityKeyPublic", pp, [&](const std::string& v) { p->set_localidentitykey(v); });
    r.Bytes(*x, "LocalIdentityKeyPrivate", pp, [&](const std::string& v) { p->set_localidentitykeyprivate(v); });
  }
  if (const json* x = r.Object(j, "PendingPreKey", path)) {
    auto* p = s->mutable_pendingprekey();
    std::string pp = path + ".PendingPreKey";
    if (const json* id = r.Object(*x, "PreKeyID", pp)) {
      uint32_t value = r.U32(*id, "Value", pp + ".PreKeyID");
      if (!r.Bool(*id, "IsEmpty", pp + ".PreKeyID")) p->set_prekeyid(value);
    }
    p->set_signedprekeyid(static_cast<int32_t>(r.U32(*x, "SignedPreKeyID", pp)));
    r.Bytes(*x, "BaseKey", pp, [&](const std::string& v) { p->set_basekey(v); });
  }
  s->set_previouscounter(r.U32(j, "PreviousCounter", path));
  if (const json* chains = r.Array(j, "ReceiverChains", path)) {
    for (size_t i = 0; i < chains->size(); ++i) {
      std::string p = path + ".ReceiverChains[" + std::to_string(i) + "]";
      if (!(*chains)[i].is_object()) return (void)r.Fail(p, "", "not an object");
      ReadChain(r, (*chains)[i], p, s->add_receiverchains());
    }
  }
  r.Bytes(j, "RemoteIdentityPublic", path, [&](const std::string& v) { s->set_remoteidentitypublic(v); });
  s->set_remoteregistrationid(r.U32(j, "RemoteRegistrationID", path));
  r.Bytes(j, "RootKey", path, [&](const std::string& v) { s->set_rootkey(v); });
  r.Bytes(j, "SenderBaseKey", path, [&](const std::string& v) { s->set_alicebasekey(v); });
  if (const json* c = r.Object(j, "SenderChain", path)) ReadChain(r, *c, path + ".SenderChain", s->mutable_senderchain());
  s->set_sessionversion(r.U32(j, "SessionVersion", path));
}

// A parsed JSON object, or an error naming the record kind.
Result<json> ParseObject(std::span<const uint8_t> stored, const char* what) {
  json j = json::parse(stored.begin(), stored.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::Format("invalid {}: not valid JSON", what);
  if (!j.is_object()) return Error::Format("invalid {}: not a JSON object", what);
  return j;
}

// Whether the library wrote, anywhere in a record, a field that the JSON form
// has no place for (the parser keeps such fields as unknown fields).
bool HasUnknown(const proto::SessionStructure::Chain& c) {
  if (!c.unknown_fields().empty() || !c.chainkey().unknown_fields().empty()) return true;
  for (const auto& k : c.messagekeys()) {
    if (!k.unknown_fields().empty()) return true;
  }
  return false;
}
bool HasUnknown(const proto::SessionStructure& s) {
  if (!s.unknown_fields().empty() || !s.pendingkeyexchange().unknown_fields().empty() ||
      !s.pendingprekey().unknown_fields().empty() || HasUnknown(s.senderchain()))
    return true;
  for (const auto& c : s.receiverchains()) {
    if (HasUnknown(c)) return true;
  }
  return false;
}
bool HasUnknown(const proto::RecordStructure& r) {
  if (!r.unknown_fields().empty() || HasUnknown(r.currentsession())) return true;
  for (const auto& s : r.previoussessions()) {
    if (HasUnknown(s)) return true;
  }
  return false;
}
bool HasUnknown(const proto::SenderKeyStateStructure& s) {
  if (!s.unknown_fields().empty() || !s.senderchainkey().unknown_fields().empty() ||
      !s.sendersigningkey().unknown_fields().empty())
    return true;
  for (const auto& k : s.sendermessagekeys()) {
    if (!k.unknown_fields().empty()) return true;
  }
  return false;
}
bool HasUnknown(const proto::SenderKeyRecordStructure& r) {
  if (!r.unknown_fields().empty()) return true;
  for (const auto& s : r.senderkeystates()) {
    if (HasUnknown(s)) return true;
  }
  return false;
}

// Fails when the library wrote fields that the JSON form has no place for.
template <typename Msg>
Error CheckAllFieldsKnown(const Msg& m, const char* what) {
  if (HasUnknown(m)) return Error::Format("{} holds fields that cannot be stored", what);
  return {};
}

// ---- sender keys ----

// A sender message key's IV (16 bytes) and cipher key (32 bytes) follow from
// its seed: HKDF with a zero salt and the info "WhisperGroup".
Result<std::pair<std::string, std::string>> SenderMessageKeyMaterial(const std::string& seed) {
  hkdf_context* kdf = nullptr;
  if (int rc = hkdf_create(&kdf, 3, GlobalContext()); rc != SG_SUCCESS) return CodeError(rc);
  static const uint8_t salt[32] = {};
  static const char info[] = "WhisperGroup";
  uint8_t* out = nullptr;
  ssize_t n = hkdf_derive_secrets(kdf, &out, reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), salt,
                                  sizeof(salt), reinterpret_cast<const uint8_t*>(info), sizeof(info) - 1, 48);
  SIGNAL_UNREF(kdf);
  if (n != 48) {
    std::free(out);
    return n < 0 ? CodeError(static_cast<int>(n)) : Error::New("key derivation gave a short result");
  }
  std::pair<std::string, std::string> r{std::string(reinterpret_cast<char*>(out), 16),
                                        std::string(reinterpret_cast<char*>(out) + 16, 32)};
  std::memset(out, 0, 48);
  std::free(out);
  return r;
}

Result<json> SenderKeyStateJSON(const pb::SenderKeyStateStructure& s) {
  json j = json::object();
  if (s.sendermessagekeys_size() == 0) {
    j["Keys"] = nullptr;
  } else {
    json keys = json::array();
    for (const auto& k : s.sendermessagekeys()) {
      json x = json::object();
      x["Iteration"] = k.iteration();
      if (k.has_seed()) {
        TRY_ASSIGN(auto material, SenderMessageKeyMaterial(k.seed()));
        x["IV"] = Base64(material.first);
        x["CipherKey"] = Base64(material.second);
      } else {
        x["IV"] = nullptr;
        x["CipherKey"] = nullptr;
      }
      x["Seed"] = B(k.has_seed(), k.seed());
      keys.push_back(std::move(x));
    }
    j["Keys"] = std::move(keys);
  }
  j["KeyID"] = s.senderkeyid();
  if (s.has_senderchainkey()) {
    json ck = json::object();
    ck["Iteration"] = s.senderchainkey().iteration();
    ck["ChainKey"] = B(s.senderchainkey().has_seed(), s.senderchainkey().seed());
    j["SenderChainKey"] = std::move(ck);
  } else {
    j["SenderChainKey"] = nullptr;
  }
  const bool hasSigning = s.has_sendersigningkey();
  j["SigningKeyPrivate"] = B(hasSigning && s.sendersigningkey().has_private_(), s.sendersigningkey().private_());
  j["SigningKeyPublic"] = B(hasSigning && s.sendersigningkey().has_public_(), s.sendersigningkey().public_());
  return j;
}

Error ReadSenderKeyState(Reader& r, const json& j, const std::string& path, pb::SenderKeyStateStructure* s) {
  if (const json* keys = r.Array(j, "Keys", path)) {
    for (size_t i = 0; i < keys->size() && !r.Failed(); ++i) {
      const json& k = (*keys)[i];
      std::string p = path + ".Keys[" + std::to_string(i) + "]";
      if (!k.is_object()) {
        r.Fail(p, "", "not an object");
        break;
      }
      auto* mk = s->add_sendermessagekeys();
      mk->set_iteration(r.U32(k, "Iteration", p));
      std::optional<std::string> iv, cipherKey;
      r.Bytes(k, "Seed", p, [&](const std::string& v) { mk->set_seed(v); });
      r.Bytes(k, "IV", p, [&](const std::string& v) { iv = v; });
      r.Bytes(k, "CipherKey", p, [&](const std::string& v) { cipherKey = v; });
      if (r.Failed()) break;
      // Only the seed is kept by the library; the derived keys must agree
      // with it or the record is damaged.
      if (!mk->has_seed()) {
        r.Fail(p, "Seed", "missing");
        break;
      }
      TRY_ASSIGN(auto material, SenderMessageKeyMaterial(mk->seed()));
      if ((iv && *iv != material.first) || (cipherKey && *cipherKey != material.second)) {
        r.Fail(p, "IV", "IV and CipherKey do not match the seed");
        break;
      }
    }
  }
  s->set_senderkeyid(r.U32(j, "KeyID", path));
  if (const json* ck = r.Object(j, "SenderChainKey", path)) {
    auto* out = s->mutable_senderchainkey();
    out->set_iteration(r.U32(*ck, "Iteration", path + ".SenderChainKey"));
    r.Bytes(*ck, "ChainKey", path + ".SenderChainKey", [&](const std::string& v) { out->set_seed(v); });
  }
  r.Bytes(j, "SigningKeyPrivate", path, [&](const std::string& v) { s->mutable_sendersigningkey()->set_private_(v); });
  r.Bytes(j, "SigningKeyPublic", path, [&](const std::string& v) { s->mutable_sendersigningkey()->set_public_(v); });
  return {};
}

std::vector<uint8_t> Dump(const json& j) {
  std::string s = j.dump();
  return {s.begin(), s.end()};
}

}  // namespace

Result<std::vector<uint8_t>> EncodeSessionRecord(const session_record* rec) {
  Buffer buf;
  if (int rc = session_record_serialize(buf.out(), rec); rc != SG_SUCCESS)
    return Error::Wrap("failed to serialize session record", CodeError(rc));
  pb::RecordStructure r;
  auto raw = buf.span();
  if (!r.ParseFromArray(raw.data(), static_cast<int>(raw.size())))
    return Error::New("failed to serialize session record: unreadable library record");
  TRY_WRAP(CheckAllFieldsKnown(r, "session record"), "failed to serialize session record");
  json j = json::object();
  j["SessionState"] = r.has_currentsession() ? StateJSON(r.currentsession()) : json(nullptr);
  if (r.previoussessions_size() == 0) {
    j["PreviousStates"] = nullptr;
  } else {
    json prev = json::array();
    for (const auto& s : r.previoussessions()) prev.push_back(StateJSON(s));
    j["PreviousStates"] = std::move(prev);
  }
  return Dump(j);
}

Result<SessionRecordPtr> DecodeSessionRecord(std::span<const uint8_t> stored) {
  TRY_ASSIGN(json j, ParseObject(stored, "session record"));
  Reader r("session record");
  pb::RecordStructure rec;
  if (const json* s = r.Object(j, "SessionState", "")) ReadState(r, *s, "SessionState", rec.mutable_currentsession());
  if (const json* prev = r.Array(j, "PreviousStates", "")) {
    for (size_t i = 0; i < prev->size() && !r.Failed(); ++i) {
      std::string p = "PreviousStates[" + std::to_string(i) + "]";
      if (!(*prev)[i].is_object()) {
        r.Fail(p, "", "not an object");
        break;
      }
      ReadState(r, (*prev)[i], p, rec.add_previoussessions());
    }
  }
  if (r.Failed()) return r.Err();
  std::string raw = rec.SerializeAsString();
  SessionRecordPtr out;
  if (int rc = session_record_deserialize(out.out(), reinterpret_cast<const uint8_t*>(raw.data()), raw.size(),
                                          GlobalContext());
      rc != SG_SUCCESS)
    return Error::Wrap("failed to parse session record", CodeError(rc));
  return out;
}

Result<std::vector<uint8_t>> EncodeSenderKeyRecord(sender_key_record* rec) {
  Buffer buf;
  if (int rc = sender_key_record_serialize(buf.out(), rec); rc != SG_SUCCESS)
    return Error::Wrap("failed to serialize sender key record", CodeError(rc));
  pb::SenderKeyRecordStructure r;
  auto raw = buf.span();
  if (!r.ParseFromArray(raw.data(), static_cast<int>(raw.size())))
    return Error::New("failed to serialize sender key record: unreadable library record");
  TRY_WRAP(CheckAllFieldsKnown(r, "sender key record"), "failed to serialize sender key record");
  json j = json::object();
  if (r.senderkeystates_size() == 0) {
    j["SenderKeyStates"] = nullptr;
  } else {
    json states = json::array();
    for (const auto& s : r.senderkeystates()) {
      auto sj = SenderKeyStateJSON(s);
      if (!sj.ok()) return Error::Wrap("failed to serialize sender key record", sj.error());
      states.push_back(std::move(sj).value());
    }
    j["SenderKeyStates"] = std::move(states);
  }
  return Dump(j);
}

Result<SenderKeyRecordPtr> DecodeSenderKeyRecord(std::span<const uint8_t> stored) {
  TRY_ASSIGN(json j, ParseObject(stored, "sender key record"));
  Reader r("sender key record");
  pb::SenderKeyRecordStructure rec;
  if (const json* states = r.Array(j, "SenderKeyStates", "")) {
    for (size_t i = 0; i < states->size() && !r.Failed(); ++i) {
      std::string p = "SenderKeyStates[" + std::to_string(i) + "]";
      if (!(*states)[i].is_object()) {
        r.Fail(p, "", "not an object");
        break;
      }
      TRY(ReadSenderKeyState(r, (*states)[i], p, rec.add_senderkeystates()));
    }
  }
  if (r.Failed()) return r.Err();
  std::string raw = rec.SerializeAsString();
  SenderKeyRecordPtr out;
  if (int rc = sender_key_record_deserialize(out.out(), reinterpret_cast<const uint8_t*>(raw.data()), raw.size(),
                                             GlobalContext());
      rc != SG_SUCCESS)
    return Error::Wrap("failed to parse sender key record", CodeError(rc));
  return out;
}

}  // namespace tessera::libsignal
