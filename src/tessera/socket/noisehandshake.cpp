/*
 * Keeps the running state of a Noise handshake and turns it into the two traffic ciphers. Start
 * must come first, as it creates the cipher that Encrypt and Decrypt need; those two work under
 * the current hash and then add the ciphertext to it, so each message depends on the whole
 * exchange before it. Mixing in a shared secret replaces salt and key and restarts the counter,
 * and Finish splits the final salt into the keys of a NoiseSocket.
 */
#include "tessera/socket/noisehandshake.hpp"

#include <openssl/crypto.h>

namespace tessera::socket {

Error NoiseHandshake::Start(ByteView pattern, ByteView prologue) {
  Key32 h{};
  if (pattern.size() == 32) {
    std::copy(pattern.begin(), pattern.end(), h.begin());
  } else {
    h = SHA256(pattern);
  }
  hash_ = h;
  salt_ = h;
  TRY_ASSIGN(auto key, GCMCipher::New(h));
  key_.emplace(std::move(key));
  counter_ = 0;
  Authenticate(prologue);
  return {};
}

void NoiseHandshake::Authenticate(ByteView data) { hash_ = SHA256(hash_, data); }

Result<Bytes> NoiseHandshake::Encrypt(ByteView plaintext) {
  if (!key_) return Error::New("noise handshake not started");
  auto iv = GenerateIV(counter_.fetch_add(1));
  // Sealed under the hash as it stands before this ciphertext; the reader has only that hash when
  // it opens, so Authenticate has to come after.
  Bytes ct = key_->Seal(iv, plaintext, hash_);
  Authenticate(ct);
  return ct;
}

Result<Bytes> NoiseHandshake::Decrypt(ByteView ciphertext) {
  if (!key_) return Error::New("noise handshake not started");
  auto iv = GenerateIV(counter_.fetch_add(1));
  TRY_ASSIGN(Bytes pt, key_->Open(iv, ciphertext, hash_));
  Authenticate(ciphertext);
  return pt;
}

Error NoiseHandshake::MixSharedSecretIntoKey(const Key32& priv, ByteView pub) {
  auto secret = X25519(priv, pub);
  if (!secret.ok()) return Error::Wrap("failed to do x25519 scalar multiplication", secret.error());
  Error err = MixIntoKey(*secret);
  // The raw shared secret is wiped whether or not the mix worked, which is why err is held and
  // returned afterwards.
  OPENSSL_cleanse(secret->data(), secret->size());
  return err;
}

Error NoiseHandshake::MixIntoKey(ByteView data) {
  counter_ = 0;
  auto out = HKDF(salt_, data, {}, 64);
  if (!out.ok()) return Error::Wrap("failed to extract keys for mixing", out.error());
  std::copy(out->begin(), out->begin() + 32, salt_.begin());
  auto key = GCMCipher::New(ByteView(*out).subspan(32, 32));
  OPENSSL_cleanse(out->data(), out->size());
  if (!key.ok()) return Error::Wrap("failed to create new cipher while mixing keys", key.error());
  key_.emplace(std::move(*key));
  return {};
}

Result<std::pair<GCMCipher, GCMCipher>> NoiseHandshake::Split() {
  auto out = HKDF(salt_, {}, {}, 64);
  if (!out.ok()) return Error::Wrap("failed to extract final keys", out.error());
  auto first = GCMCipher::New(ByteView(*out).first(32));
  auto second = GCMCipher::New(ByteView(*out).subspan(32, 32));
  // Wiped before either result is tested, so an early error return cannot leave the key bytes in
  // this buffer.
  OPENSSL_cleanse(out->data(), out->size());
  if (!first.ok()) return Error::Wrap("failed to create final write cipher", first.error());
  if (!second.ok()) return Error::Wrap("failed to create final read cipher", second.error());
  return std::pair<GCMCipher, GCMCipher>(std::move(*first), std::move(*second));
}

Result<std::shared_ptr<NoiseSocket>> NoiseHandshake::Finish(std::shared_ptr<FrameSocket> fs, FrameHandler onFrame,
                                                            DisconnectHandler onDisconnect, log::LoggerPtr log) {
  TRY_ASSIGN(auto keys, Split());
  return NoiseSocket::New(std::move(fs), std::move(keys.first), std::move(keys.second), std::move(onFrame),
                          std::move(onDisconnect), std::move(log));
}

}  // namespace tessera::socket
