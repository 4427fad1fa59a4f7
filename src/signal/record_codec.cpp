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

#include "signal/base64.hpp"
#include "signal/context.hpp"
#include "signal/session_json.hpp"
#include "tessera/proto/signal_storage.pb.h"

namespace tessera::libsignal {
namespace {

using json = nlohmann::ordered_json;
namespace pb = tessera::proto;

// ---- library record -> JSON ----

json B(bool has, const std::string& v) { return has ? json(Base64(v)) : json(nullptr); }

// ---- JSON -> library record ----

// Reads one JSON object field by field; the first problem is kept with the
// path to the field.
class Reader {
 public:
  // The text in what names the record kind and opens the message built by Err().
  explicit Reader(std::string what) : what_(std::move(what)) {}

  // An empty err_ means success. Fail appends at least ": " and the problem, so err_ is non-empty
  // after a failure even when path and key are both empty.
  bool Failed() const { return !err_.empty(); }
  Error Err() const { return Error::Format("invalid {}: {}", what_, err_); }

  // A nested object, or nullptr when the field is missing or null.
  const json* Object(const json& o, const char* key, const std::string& path) {
    const json* v = Field(o, key);
    if (!v) return nullptr;
    if (!v->is_object()) return Fail(path, key, "not an object");
    return v;
  }
  // Null comes back for a missing, null or wrongly typed field, but only the wrong type is
  // recorded as a failure. Callers can skip the field on null and check Failed() later.
  const json* Array(const json& o, const char* key, const std::string& path) {
    const json* v = Field(o, key);
    if (!v) return nullptr;
    if (!v->is_array()) return Fail(path, key, "not a list");
    return v;
  }
  // Bytes: calls set only when present.
  template <typename Set>
  void Bytes(const json& o, const char* key, const std::string& path, Set set) {
    // Absence is no error and leaves the target untouched, which lets the caller keep "not
    // present" apart from a present value.
    const json* v = Field(o, key);
    if (!v) return;
    if (!v->is_string()) return (void)Fail(path, key, "not a Base64 text");
    std::string raw;
    if (!Unbase64(v->get_ref<const std::string&>(), &raw)) return (void)Fail(path, key, "invalid Base64");
    set(raw);
  }
  // A missing field reads as 0. The inner check also sees unsigned values that are too large:
  // 4294967296 gets there and fails the upper bound, a signed 7 is accepted, -1 fails the lower
  // bound, and 3.5 is no integer at all.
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
  // Later problems are ignored so that the report points at the first cause. With path
  // "SenderKeyStates[0]" and key "KeyID" the text starts "SenderKeyStates[0].KeyID: "; an empty
  // key means the problem lies with the path itself. The null result lets Object and Array return
  // this call directly.
  const json* Fail(const std::string& path, const char* key, const char* problem) {
    if (!err_.empty()) return nullptr;
    err_ = path;
    if (*key) err_ += (path.empty() ? "" : ".") + std::string(key);
    err_ += std::string(": ") + problem;
    return nullptr;
  }

 private:
  // Treats an explicit null like a missing key, matching the way absent values are written. The
  // pointer refers into o, so it is valid only while the parsed document lives unchanged.
  static const json* Field(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
  }

  std::string what_;
  std::string err_;
};

// A parsed JSON object, or an error naming the record kind.
Result<json> ParseObject(std::span<const uint8_t> stored, const char* what) {
  // With exceptions off, malformed text gives a discarded value instead of a throw, and this has
  // to be tested before the value is used.
  json j = json::parse(stored.begin(), stored.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::Format("invalid {}: not valid JSON", what);
  // Texts such as [] or null are valid JSON and pass the parse, so the top-level type needs its
  // own check.
  if (!j.is_object()) return Error::Format("invalid {}: not a JSON object", what);
  return j;
}

// Whether the library wrote, anywhere in a record, a field that the JSON form
// has no place for (the parser keeps such fields as unknown fields).
bool HasUnknown(const proto::SessionStructure::Chain& c) {
  // An absent submessage reads as protobuf's default instance, which has no unknown fields, so no
  // presence test is needed. Unknown fields are kept per message, hence the separate look at the
  // chain key and at each message key.
  if (!c.unknown_fields().empty() || !c.chainkey().unknown_fields().empty()) return true;
  for (const auto& k : c.messagekeys()) {
    if (!k.unknown_fields().empty()) return true;
  }
  return false;
}
// Every nested message type needs its own check here: a submessage added to the structure but left
// out would have its unknown fields dropped without an error.
bool HasUnknown(const proto::SessionStructure& s) {
  if (!s.unknown_fields().empty() || !s.pendingkeyexchange().unknown_fields().empty() ||
      !s.pendingprekey().unknown_fields().empty() || HasUnknown(s.senderchain()))
    return true;
  for (const auto& c : s.receiverchains()) {
    if (HasUnknown(c)) return true;
  }
  return false;
}
// Archived sessions are searched as well as the current one, since all of them go into the same
// stored record.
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
  // Refusing to store is the point: writing the JSON anyway would lose the extra fields, and the
  // record read back later would differ from the one the library wrote.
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
  // The info length leaves out the terminating NUL, so 12 bytes are used and not 13; counting the
  // NUL would change every derived key. The 48 output bytes are the 16 of the IV plus the 32 of
  // the cipher key.
  ssize_t n = hkdf_derive_secrets(kdf, &out, reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), salt,
                                  sizeof(salt), reinterpret_cast<const uint8_t*>(info), sizeof(info) - 1, 48);
  // Released before the result is examined, so the success and failure paths below need not do it.
  SIGNAL_UNREF(kdf);
  // A negative n is a library error code, while any other length but 48 gets an error of its own.
  // out may still be null here, which free accepts.
  if (n != 48) {
    std::free(out);
    return n < 0 ? CodeError(static_cast<int>(n)) : Error::New("key derivation gave a short result");
  }
  // Bytes 0 to 15 become the IV and bytes 16 to 47 the cipher key. Both are copied out before the
  // buffer is freed.
  std::pair<std::string, std::string> r{std::string(reinterpret_cast<char*>(out), 16),
                                        std::string(reinterpret_cast<char*>(out) + 16, 32)};
  std::memset(out, 0, 48);
  std::free(out);
  return r;
}

// Writes one sender-key state. The JSON type keeps insertion order, so the order of the
// assignments below is the order of the fields in the stored bytes.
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
        // The library's record holds only the seed, while the stored form also lists the IV and
        // cipher key, so they are derived again for each key. A failed derivation fails the whole
        // state.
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
  // The presence test keeps a missing chain key (null) apart from one that stands at iteration 0.
  if (s.has_senderchainkey()) {
    json ck = json::object();
    ck["Iteration"] = s.senderchainkey().iteration();
    ck["ChainKey"] = B(s.senderchainkey().has_seed(), s.senderchainkey().seed());
    j["SenderChainKey"] = std::move(ck);
  } else {
    j["SenderChainKey"] = nullptr;
  }
  // The two halves are tested separately because a state learned from another member's
  // distribution message has a public signing key but no private one.
  const bool hasSigning = s.has_sendersigningkey();
  j["SigningKeyPrivate"] = B(hasSigning && s.sendersigningkey().has_private_(), s.sendersigningkey().private_());
  j["SigningKeyPublic"] = B(hasSigning && s.sendersigningkey().has_public_(), s.sendersigningkey().public_());
  return j;
}

// Problems reach the caller in two ways. Bad fields are only noted in r, and the function still
// returns success, so the caller must check r.Failed() before using s. The returned Error is set
// only when key derivation itself fails.
Error ReadSenderKeyState(Reader& r, const json& j, const std::string& path, pb::SenderKeyStateStructure* s) {
  if (const json* keys = r.Array(j, "Keys", path)) {
    for (size_t i = 0; i < keys->size() && !r.Failed(); ++i) {
      const json& k = (*keys)[i];
      std::string p = path + ".Keys[" + std::to_string(i) + "]";
      if (!k.is_object()) {
        r.Fail(p, "", "not an object");
        break;
      }
      // The entry is added before its fields are checked, so s can hold a partly filled key after
      // a failure and must then be discarded.
      auto* mk = s->add_sendermessagekeys();
      mk->set_iteration(r.U32(k, "Iteration", p));
      std::optional<std::string> iv, cipherKey;
      r.Bytes(k, "Seed", p, [&](const std::string& v) { mk->set_seed(v); });
      r.Bytes(k, "IV", p, [&](const std::string& v) { iv = v; });
      r.Bytes(k, "CipherKey", p, [&](const std::string& v) { cipherKey = v; });
      // Stops before the derivation, which would be wasted work once a field of this key is known
      // to be bad.
      if (r.Failed()) break;
      // Only the seed is kept by the library; the derived keys must agree
      // with it or the record is damaged.
      if (!mk->has_seed()) {
        r.Fail(p, "Seed", "missing");
        break;
      }
      TRY_ASSIGN(auto material, SenderMessageKeyMaterial(mk->seed()));
      // Each derived value is compared only when it was stored, so a key with just a seed is
      // accepted, and one with a seed and an IV has only the IV compared. A mismatch in either
      // value is reported under the IV path.
      if ((iv && *iv != material.first) || (cipherKey && *cipherKey != material.second)) {
        r.Fail(p, "IV", "IV and CipherKey do not match the seed");
        break;
      }
    }
  }
  s->set_senderkeyid(r.U32(j, "KeyID", path));
  if (const json* ck = r.Object(j, "SenderChainKey", path)) {
    // The mutable accessor creates the submessage, so it is called only when the JSON has the
    // object. A null chain key stays absent and is written as null again.
    auto* out = s->mutable_senderchainkey();
    out->set_iteration(r.U32(*ck, "Iteration", path + ".SenderChainKey"));
    r.Bytes(*ck, "ChainKey", path + ".SenderChainKey", [&](const std::string& v) { out->set_seed(v); });
  }
  // The signing key submessage is created inside the callbacks, so it comes into being only if at
  // least one half is present. With both null it stays absent, as it was when encoded.
  r.Bytes(j, "SigningKeyPrivate", path, [&](const std::string& v) { s->mutable_sendersigningkey()->set_private_(v); });
  r.Bytes(j, "SigningKeyPublic", path, [&](const std::string& v) { s->mutable_sendersigningkey()->set_public_(v); });
  return {};
}

std::vector<uint8_t> Dump(const json& j) {
  std::string s = j.dump();
  return {s.begin(), s.end()};
}

}  // namespace

// Goes from library record to protobuf bytes, to a parsed message, to JSON. The native form is the
// library's output byte for byte, not a second serialisation of the parsed message.
Result<SessionRecordForms> EncodeSessionRecordForms(const session_record* rec) {
  Buffer buf;
  if (int rc = session_record_serialize(buf.out(), rec); rc != SG_SUCCESS)
    return Error::Wrap("failed to serialize session record", CodeError(rc));
  pb::RecordStructure r;
  auto raw = buf.span();
  if (!r.ParseFromArray(raw.data(), static_cast<int>(raw.size())))
    return Error::New("failed to serialize session record: unreadable library record");
  // Has to come before the JSON is written, because unknown fields could no longer be noticed
  // afterwards.
  TRY_WRAP(CheckAllFieldsKnown(r, "session record"), "failed to serialize session record");
  std::string text = WriteSessionJSON(r);
  // raw is only a view into buf, which is wiped and freed on return, so both forms are copied into
  // vectors of their own.
  return SessionRecordForms{std::vector<uint8_t>(text.begin(), text.end()),
                            std::vector<uint8_t>(raw.begin(), raw.end())};
}

Result<std::vector<uint8_t>> EncodeSessionRecord(const session_record* rec) {
  TRY_ASSIGN(SessionRecordForms forms, EncodeSessionRecordForms(rec));
  // A member of a local variable is not moved implicitly on return; without the explicit move the
  // bytes would be copied.
  return std::move(forms.stored);
}

Result<SessionRecordPtr> SessionRecordFromNative(std::span<const uint8_t> native) {
  SessionRecordPtr out;
  if (int rc = session_record_deserialize(out.out(), native.data(), native.size(), GlobalContext()); rc != SG_SUCCESS)
    return Error::Wrap("failed to parse session record", CodeError(rc));
  return out;
}

// Reverses the encoding: the JSON fills a protobuf message, whose serialised bytes the library
// then parses. *native is assigned only after the library has accepted those bytes, so on an error
// it keeps its old content.
Result<SessionRecordPtr> DecodeSessionRecord(std::span<const uint8_t> stored, std::vector<uint8_t>* native) {
  pb::RecordStructure rec;
  TRY(ReadSessionJSON(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()), &rec));
  std::string raw = rec.SerializeAsString();
  auto out = SessionRecordFromNative(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  if (out && native) native->assign(raw.begin(), raw.end());
  return out;
}

Result<SessionRecordPtr> DecodeSessionRecord(std::span<const uint8_t> stored) {
  return DecodeSessionRecord(stored, nullptr);
}

Result<std::vector<uint8_t>> EncodeSenderKeyRecord(sender_key_record* rec) {
  Buffer buf;
  if (int rc = sender_key_record_serialize(buf.out(), rec); rc != SG_SUCCESS)
    return Error::Wrap("failed to serialize sender key record", CodeError(rc));
  pb::SenderKeyRecordStructure r;
  auto raw = buf.span();
  // The library's bytes are parsed again with the project's own schema, which gives access to the
  // individual fields for the JSON.
  if (!r.ParseFromArray(raw.data(), static_cast<int>(raw.size())))
    return Error::New("failed to serialize sender key record: unreadable library record");
  TRY_WRAP(CheckAllFieldsKnown(r, "sender key record"), "failed to serialize sender key record");
  json j = json::object();
  // A record without states, such as one fresh from NewSenderKeyRecord, is stored as
  // {"SenderKeyStates":null}; decoding skips the null list and arrives at an empty record message
  // again.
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

// Builds the protobuf message from the JSON and lets the library parse its bytes. States are
// appended in list order, so their sequence survives a round trip.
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
      // TRY passes on derivation errors only; a bad field shows up in r.Failed(), which ends the
      // loop.
      TRY(ReadSenderKeyState(r, (*states)[i], p, rec.add_senderkeystates()));
    }
  }
  // This check must stay ahead of the serialisation, since rec may be only partly filled after a
  // field problem and would otherwise be handed to the library as if complete.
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
