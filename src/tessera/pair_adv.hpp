#pragma once
// The cryptography of linking a companion device: the QR text, the check of
// the device identity the phone sends, the account's signature over it and
// the device's counter-signature.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tessera/proto/adv.pb.h"
#include "tessera/util/keys/keys.hpp"

namespace tessera {

// Two-byte prefixes that separate the signed messages of the protocol.
inline constexpr std::array<uint8_t, 2> AdvPrefixAccountSignature = {6, 0};
inline constexpr std::array<uint8_t, 2> AdvPrefixDeviceSignatureGenerate = {6, 1};
inline constexpr std::array<uint8_t, 2> AdvHostedPrefixDeviceIdentityAccountSignature = {6, 5};
inline constexpr std::array<uint8_t, 2> AdvHostedPrefixDeviceIdentityDeviceSignatureVerification = {6, 6};

// Standard Base64 with padding.
std::string Base64Std(std::span<const uint8_t> data);

// The QR text for one pairing reference: the ref, then the Base64 of the
// Noise public key, the identity public key and the adv secret, joined by ",".
std::string makeQRData(std::span<const uint8_t> ref, const keys::Key32& noisePub, const keys::Key32& identityPub,
                       std::span<const uint8_t> advSecret);

// accountType present and HOSTED.
bool isHostedAccount(const proto::ADVSignedDeviceIdentityHMAC& container);

// HMAC-SHA256 with the adv secret over details (after the hosted prefix for
// hosted accounts), compared in constant time with the container's HMAC.
bool verifyDeviceIdentityHMAC(const proto::ADVSignedDeviceIdentityHMAC& container,
                              std::span<const uint8_t> advSecret);

// The account's XEdDSA signature over prefix, details and our own identity
// public key, checked with accountSignatureKey. Wrong key or signature
// lengths fail.
bool verifyAccountSignature(const proto::ADVSignedDeviceIdentity& identity, const keys::Key32& ownIdentityPub,
                            bool hosted);

// Signs prefix, details, our identity public key and accountSignatureKey with
// the identity private key and stores the result as deviceSignature.
void generateDeviceSignature(proto::ADVSignedDeviceIdentity& identity, const keys::KeyPair& ownIdentity, bool hosted);

// The bytes the device signature covers (used by signing and by checks).
std::vector<uint8_t> deviceSignatureMessage(const proto::ADVSignedDeviceIdentity& identity,
                                            const keys::Key32& ownIdentityPub, std::span<const uint8_t> accountKey,
                                            bool hosted);

}  // namespace tessera
