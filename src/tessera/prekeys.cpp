/*
 * Converts prekeys to nodes and back, and runs the client's prekey exchanges with the server:
 * asking for the count, uploading a batch and fetching bundles. A fetched entry passes through
 * nodeToPreKeyBundle, which reads its keys with nodeToPreKey, which in turn takes each field
 * through keyPart, so lengths are checked before the fixed-size arrays are filled. Uploads run one
 * at a time under uploadPreKeysLock and share lastPreKeyUpload, which makes an upload soon after
 * another ask for the server's count first. Upload failures are only logged, while the count and
 * the fetch return theirs.
 */
#include "tessera/prekeys.hpp"

#include <algorithm>

#include "tessera/client.hpp"
#include "tessera/errors.hpp"

namespace tessera {

using binary::Node;
using binary::Value;

namespace {

// Fills from the last byte backwards, so the low byte ends up last. Bits that do not fit in n
// bytes are dropped: be(0x010203, 3) gives 01 02 03, and be(0x01020304, 3) gives 02 03 04.
std::vector<uint8_t> be(uint32_t v, int n) {
  std::vector<uint8_t> out(n);
  for (int i = n - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

// Each byte pushes the earlier ones up by eight bits: 01 02 03 goes through 0x01 and 0x0102 to
// 0x010203. More than four bytes would push the first ones out; the callers check for exactly
// three or four.
uint32_t readBE(const binary::Bytes& b) {
  uint32_t v = 0;
  for (uint8_t c : b) v = (v << 8) | c;
  return v;
}

// The byte content of the named child: its absence, its content kind and its
// length each give their own error.
Result<binary::Bytes> keyPart(const Node& node, const char* tag, const char* what, size_t want) {
  auto [child, ok] = node.GetOptionalChildByTag(tag);
  if (!ok) return Error::Format("prekey node doesn't contain {} tag", what);
  const binary::Bytes* b = child.Content.AsBytes();
  if (!b) return Error::Format("prekey {} has unexpected content ({})", what, child.Content.TypeName());
  if (b->size() != want)
    return Error::Format("prekey {} has unexpected number of bytes ({}, expected {})", what, b->size(), want);
  return *b;
}

}  // namespace

// The presence of a signature alone decides between the two tags. Only the low 24 bits of KeyID
// are sent, so an ID must stay below 16777216 to come back unchanged from nodeToPreKey.
Node preKeyToNode(const keys::PreKey& key) {
  Node n;
  n.Tag = "key";
  Value::Nodes children{
      Node{"id", {}, Value(be(key.KeyID, 3))},
      Node{"value", {}, Value(std::vector<uint8_t>(key.Pub.begin(), key.Pub.end()))},
  };
  if (key.Signature) {
    n.Tag = "skey";
    children.push_back(Node{"signature", {}, Value(std::vector<uint8_t>(key.Signature->begin(), key.Signature->end()))});
  }
  n.Content = Value(std::move(children));
  return n;
}

std::vector<Node> preKeysToNodes(const std::vector<keys::PreKey>& keys) {
  std::vector<Node> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(preKeyToNode(k));
  return out;
}

Result<keys::PreKey> nodeToPreKey(const Node& node) {
  keys::PreKey key;
  TRY_ASSIGN(auto id, keyPart(node, "id", "ID", 3));
  key.KeyID = readBE(id);
  TRY_ASSIGN(auto value, keyPart(node, "value", "value", 32));
  std::copy(value.begin(), value.end(), key.Pub.begin());
  // The tag decides whether a signature is required. A signature inside a "key" node is ignored,
  // and a "skey" node without a valid one is an error.
  if (node.Tag == "skey") {
    TRY_ASSIGN(auto sig, keyPart(node, "signature", "signature", 64));
    keys::SignatureBytes s{};
    std::copy(sig.begin(), sig.end(), s.begin());
    key.Signature = s;
  }
  return key;
}

Result<PreKeyBundle> nodeToPreKeyBundle(uint32_t deviceID, const Node& node) {
  if (auto [errNode, found] = node.GetOptionalChildByTag("error"); found && errNode.Tag == "error")
    return Error::Format("got error getting prekeys: {}", errNode.XMLString());
  auto [reg, regOK] = node.GetOptionalChildByTag("registration");
  // A missing child and content of another kind both become a null pointer, so the next test
  // covers absence, kind and length together.
  const binary::Bytes* regBytes = regOK ? reg.Content.AsBytes() : nullptr;
  if (!regBytes || regBytes->size() != 4) return Error::New("invalid registration ID in prekey response");

  PreKeyBundle b;
  b.RegistrationID = readBE(*regBytes);
  b.DeviceID = deviceID;

  auto [keysNode, hasKeys] = node.GetOptionalChildByTag("keys");
  // The keys may sit in a "keys" child or directly in the entry. The registration ID is read from
  // the entry itself in both cases.
  const Node& src = hasKeys ? keysNode : node;

  auto [ident, identOK] = src.GetOptionalChildByTag("identity");
  const binary::Bytes* identBytes = identOK ? ident.Content.AsBytes() : nullptr;
  if (!identBytes || identBytes->size() != 32) return Error::New("invalid identity key in prekey response");
  std::copy(identBytes->begin(), identBytes->end(), b.IdentityKey.begin());

  // The one-time prekey is optional: without it PreKeyID and PreKeyPublic both stay empty and the
  // bundle is still returned. One that is present but malformed fails the whole bundle.
  if (auto [keyNode, found] = src.GetOptionalChildByTag("key"); found) {
    auto pk = nodeToPreKey(keyNode);
    if (!pk) return Error::Wrap("invalid prekey in prekey response", pk.error());
    b.PreKeyID = pk->KeyID;
    b.PreKeyPublic = pk->Pub;
  }

  auto [skeyNode, skeyFound] = src.GetOptionalChildByTag("skey");
  if (!skeyFound) return Error::Wrap("invalid signed prekey in prekey response", Error::New("prekey node doesn't contain skey tag"));
  auto spk = nodeToPreKey(skeyNode);
  if (!spk) return Error::Wrap("invalid signed prekey in prekey response", spk.error());
  b.SignedPreKeyID = spk->KeyID;
  b.SignedPreKeyPublic = spk->Pub;
  // The dereference relies on nodeToPreKey, which for a node tagged "skey" either sets Signature
  // or returns an error.
  b.SignedPreKeySignature = *spk->Signature;
  return b;
}

Result<int> Client::getServerPreKeyCount(const Context& ctx) {
  infoQuery q;
  q.Namespace = "encrypt";
  q.Type = iqGet;
  q.To = types::ServerJID;
  q.Content = Value(Value::Nodes{Node{"count", {}, {}}});
  q.Ctx = ctx;
  auto resp = sendIQ(std::move(q));
  if (!resp) return Error::Wrap("failed to get prekey count on server", resp.error());
  auto count = resp->GetChildByTag("count");
  auto ag = count.AttrGetter();
  int64_t v = ag.Int("value");
  // A failed read of the attribute is recorded in ag and not in v, so this test has to come before
  // v is used.
  if (!ag.OK()) return ag.Error();
  return static_cast<int>(v);
}

void Client::uploadPreKeys(const Context& ctx) {
  // Held across the server round trips, so that a second caller waits and then sees the upload
  // time recorded by the first.
  std::lock_guard<std::mutex> l(uploadPreKeysLock);
  if (lastPreKeyUpload != SystemTime{} && now() - lastPreKeyUpload < Timing.PreKeyUploadRaceWindow) {
    auto sc = getServerPreKeyCount(ctx);
    // A failed count query reads as 0, so it does not cancel the upload as long as
    // WantedPreKeyCount is positive.
    if (sc.value_or(0) >= WantedPreKeyCount) {
      Log->Debugf("Canceling prekey upload request due to likely race condition");
      return;
    }
  }
  if (!Store->PreKeys) {
    Log->Errorf("Failed to get prekeys to upload: {}", format_as(ErrNotLoggedIn));
    return;
  }
  auto batch = Store->PreKeys->GetOrGenPreKeys(ctx, WantedPreKeyCount);
  if (!batch) {
    Log->Errorf("Failed to get prekeys to upload: {}", format_as(batch.error()));
    return;
  }
  const auto& keys = *batch;
  Log->Infof("Uploading {} new prekeys to server", keys.size());
  const auto& ik = Store->IdentityKey.Pub;
  infoQuery q;
  q.Namespace = "encrypt";
  q.Type = iqSet;
  q.To = types::ServerJID;
  q.Ctx = ctx;
  q.Content = Value(Value::Nodes{
      Node{"registration", {}, Value(be(Store->RegistrationID, 4))},
      Node{"type", {}, Value(std::vector<uint8_t>{0x05})},
      Node{"identity", {}, Value(std::vector<uint8_t>(ik.begin(), ik.end()))},
      Node{"list", {}, Value(preKeysToNodes(keys))},
      preKeyToNode(Store->SignedPreKey),
  });
  auto resp = sendIQ(std::move(q));
  if (!resp) {
    Log->Errorf("Failed to send request to upload prekeys: {}", format_as(resp.error()));
    return;
  }
  Log->Debugf("Got response to uploading prekeys");
  // Marking waits for the server's answer; done earlier, a failed request would leave keys marked
  // that were not delivered. Only the last key's ID is passed on, so the order of the batch
  // matters here. An empty batch passes 0.
  uint32_t last = keys.empty() ? 0 : keys.back().KeyID;
  if (auto err = Store->PreKeys->MarkPreKeysAsUploaded(ctx, last)) {
    Log->Warnf("Failed to mark prekeys as uploaded: {}", format_as(err));
    return;
  }
  // Reached only when both the request and the marking succeeded, so a failed attempt does not
  // start a new race window.
  lastPreKeyUpload = now();
}

Result<std::map<types::JID, PreKeyResp>> Client::fetchPreKeys(const Context& ctx,
                                                              const std::vector<types::JID>& users) {
  Value::Nodes requests;
  requests.reserve(users.size());
  for (const auto& u : users) requests.push_back(Node{"user", {{"jid", Value(u)}, {"reason", Value("identity")}}, {}});
  infoQuery q;
  q.Namespace = "encrypt";
  q.Type = iqGet;
  q.To = types::ServerJID;
  q.Ctx = ctx;
  q.Content = Value(Value::Nodes{Node{"key", {}, Value(std::move(requests))}});
  auto resp = sendIQ(std::move(q));
  if (!resp) return Error::Wrap("failed to send prekey request", resp.error());
  // This looks at the answer as a whole. A list without "user" entries passes and gives an empty
  // map.
  if (resp->GetChildren().empty()) return Error::New("got empty response to prekey request");
  std::map<types::JID, PreKeyResp> out;
  auto list = resp->GetChildByTag("list");
  for (const auto& child : list.GetChildren()) {
    if (child.Tag != "user") continue;
    auto ag = child.AttrGetter();
    types::JID jid = ag.JID("jid");
    if (!ag.OK()) continue;  // an entry we cannot attribute to a device
    auto bundle = nodeToPreKeyBundle(jid.Device, child);
    // A bundle that cannot be read is stored as an error under its JID, so one bad device does not
    // cost the caller the others. A requested device that the server leaves out has no entry at
    // all, so callers must look it up and not assume it. If a JID appears twice, the later entry
    // wins.
    PreKeyResp r;
    if (bundle) r.bundle = std::move(bundle).value();
    else r.err = bundle.error();
    out[jid] = std::move(r);
  }
  return out;
}

}  // namespace tessera
