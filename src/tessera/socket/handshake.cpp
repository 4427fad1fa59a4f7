/*
 * Runs the client side of a Noise XX handshake over a frame socket and checks the server's
 * certificates. DoHandshake sends its ephemeral key, waits for one answer frame, decrypts the
 * server's static key and certificate chain, and only once VerifyServerCert accepts them sends its
 * own static key and payload, encrypted. One NoiseHandshake carries hash, key and counter through
 * all of this, so the Authenticate, mix, Decrypt and Encrypt calls must keep the order the server
 * uses, or the next decryption fails.
 */
#include "tessera/socket/handshake.hpp"

#include "tessera/proto/handshake.pb.h"

namespace tessera::socket {

namespace {

Error unmarshalError(std::string_view what) { return Error::Format("proto: cannot parse invalid {}", what); }

}  // namespace

// Follows the chain from rootKey to the intermediate's key, from that to the leaf, and from the
// leaf's key to serverStatic. Each certificate's details are parsed only after the signature over
// them has held, and the first failing step returns its error.
Error VerifyServerCert(ByteView certChain, ByteView serverStatic, const Key32& rootKey) {
  proto::CertChain chain;
  if (!chain.ParseFromArray(certChain.data(), static_cast<int>(certChain.size()))) {
    return Error::Wrap("failed to unmarshal noise certificate", unmarshalError("wire-format data"));
  }
  if (!chain.has_intermediate() || !chain.has_leaf() || !chain.intermediate().has_details() ||
      !chain.intermediate().has_signature() || !chain.leaf().has_details() || !chain.leaf().has_signature()) {
    return Error::New("missing parts of noise certificate");
  }
  const auto& inter = chain.intermediate();
  const auto& leaf = chain.leaf();
  auto view = [](const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  if (inter.signature().size() != 64) {
    return Error::Format("unexpected length of intermediate cert signature {} (expected 64)",
                         inter.signature().size());
  }
  if (leaf.signature().size() != 64) {
    return Error::Format("unexpected length of leaf cert signature {} (expected 64)", leaf.signature().size());
  }
  // The signature covers details as the bytes that were received; serialising a parsed copy again
  // could give other bytes and break the check.
  if (!keys::VerifySignature(rootKey, view(inter.details()), view(inter.signature()))) {
    return Error::New("failed to verify intermediate cert signature");
  }
  proto::CertChain::NoiseCertificate::Details interDetails;
  if (!interDetails.ParseFromString(inter.details())) {
    return Error::Wrap("failed to unmarshal noise certificate details", unmarshalError("wire-format data"));
  }
  if (interDetails.issuerserial() != WACertIssuerSerial) {
    return Error::Format("unexpected intermediate issuer serial {} (expected {})", interDetails.issuerserial(),
                         WACertIssuerSerial);
  }
  // interKey has room for 32 bytes, so a longer key would make the copy below write past its end.
  if (interDetails.key().size() != 32) {
    return Error::Format("unexpected length of intermediate cert key {} (expected 32)", interDetails.key().size());
  }
  Key32 interKey{};
  std::copy(interDetails.key().begin(), interDetails.key().end(), interKey.begin());
  if (!keys::VerifySignature(interKey, view(leaf.details()), view(leaf.signature()))) {
    return Error::New("failed to verify leaf cert signature");
  }
  proto::CertChain::NoiseCertificate::Details leafDetails;
  if (!leafDetails.ParseFromString(leaf.details())) {
    return Error::Wrap("failed to unmarshal noise certificate details", unmarshalError("wire-format data"));
  }
  if (leafDetails.issuerserial() != interDetails.serial()) {
    return Error::Format("unexpected leaf issuer serial {} (expected {})", leafDetails.issuerserial(),
                         interDetails.serial());
  }
  ByteView leafKey = view(leafDetails.key());
  // This std::equal also compares lengths, so a 31-byte leaf key fails even if it matches the
  // start of serverStatic. Without this step a valid chain that belongs to another key would pass.
  if (!std::equal(leafKey.begin(), leafKey.end(), serverStatic.begin(), serverStatic.end())) {
    return Error::New("cert key doesn't match decrypted static");
  }
  return {};
}

Result<std::shared_ptr<NoiseSocket>> DoHandshake(const std::shared_ptr<FrameSocket>& fs, const HandshakeParams& p) {
  // The connection's context bounds the wait for the answer: a connection
  // that ends, before the wait or during it, ends the handshake at once.
  const auto fsCtx = fs->GetContext();
  if (!fsCtx) return Error::Wrap("connection closed during handshake", ErrSocketClosed);
  NoiseHandshake nh;
  TRY(nh.Start(NoisePattern, WAConnHeader));
  // The ephemeral public key travels in the clear, but both sides hash it; the hashes agree only
  // if they take in the same items in the same order.
  nh.Authenticate(p.Ephemeral.Pub);

  proto::HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(p.Ephemeral.Pub.data(), p.Ephemeral.Pub.size());
  std::string data;
  if (!hello.SerializeToString(&data)) {
    return Error::Wrap("failed to marshal handshake message", Error::New("proto: serialization failed"));
  }
  auto bytes = [](const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  TRY_WRAP(fs->SendFrame(bytes(data)), "failed to send handshake message");

  auto [waitCtx, cancel] = Context::WithTimeout(*fsCtx, p.ResponseTimeout);
  auto resp = fs->Frames->Pop(waitCtx);
  // Ends waitCtx whatever Pop gave, so the check below has to ask fsCtx to tell a closed
  // connection from a timeout.
  cancel();
  if (!resp) {
    // A connection that ended says so at once; only a silent one times out.
    if (fsCtx->Done()) return Error::Wrap("connection closed during handshake", ErrSocketClosed);
    return Error::New("timed out waiting for handshake response");
  }

  proto::HandshakeMessage answer;
  if (!answer.ParseFromArray(resp->data(), static_cast<int>(resp->size()))) {
    return Error::Wrap("failed to unmarshal handshake response", unmarshalError("wire-format data"));
  }
  const auto& sh = answer.serverhello();
  if (!answer.has_serverhello() || sh.ephemeral().size() != 32 || !sh.has_static_() || !sh.has_payload()) {
    return Error::New("missing parts of handshake response");
  }
  ByteView serverEphemeral = bytes(sh.ephemeral());
  nh.Authenticate(serverEphemeral);
  // Each mix restarts the counter at 0. The server's static key is opened with counter 0 under
  // this key; after the next mix the certificates use 0 and the client's static key 1; after the
  // last mix the payload uses 0.
  TRY_WRAP(nh.MixSharedSecretIntoKey(p.Ephemeral.Priv, serverEphemeral), "failed to mix server ephemeral key in");

  auto serverStatic = nh.Decrypt(bytes(sh.static_()));
  if (!serverStatic.ok()) return Error::Wrap("failed to decrypt server static ciphertext", serverStatic.error());
  if (serverStatic->size() != 32) {
    return Error::Format("unexpected length of server static plaintext {} (expected 32)", serverStatic->size());
  }
  TRY_WRAP(nh.MixSharedSecretIntoKey(p.Ephemeral.Priv, *serverStatic), "failed to mix server static key in");

  auto certChain = nh.Decrypt(bytes(sh.payload()));
  if (!certChain.ok()) return Error::Wrap("failed to decrypt noise certificate ciphertext", certChain.error());
  TRY_WRAP(VerifyServerCert(*certChain, *serverStatic, p.RootKey), "failed to verify server cert");

  TRY_ASSIGN(Bytes encryptedStatic, nh.Encrypt(p.NoiseKey.Pub));
  TRY_WRAP(nh.MixSharedSecretIntoKey(p.NoiseKey.Priv, serverEphemeral), "failed to mix noise private key in");

  std::string payload;
  if (!p.Payload.SerializeToString(&payload)) {
    return Error::Wrap("failed to marshal client finish payload", Error::New("proto: serialization failed"));
  }
  TRY_ASSIGN(Bytes encryptedPayload, nh.Encrypt(bytes(payload)));

  proto::HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_(encryptedStatic.data(), encryptedStatic.size());
  finish.mutable_clientfinish()->set_payload(encryptedPayload.data(), encryptedPayload.size());
  data.clear();
  if (!finish.SerializeToString(&data)) {
    return Error::Wrap("failed to marshal handshake finish message", Error::New("proto: serialization failed"));
  }
  TRY_WRAP(fs->SendFrame(bytes(data)), "failed to send handshake finish message");

  // The traffic keys come from the salt left by the last mix, so this has to follow all three. The
  // new socket starts its consumer thread at once, so OnFrame can run before this function
  // returns.
  auto ns = nh.Finish(fs, p.OnFrame, p.OnDisconnect, p.Log);
  if (!ns.ok()) return Error::Wrap("failed to create noise socket", ns.error());
  return ns;
}

}  // namespace tessera::socket
