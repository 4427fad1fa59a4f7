#pragma once
// FakePhone: the account's main device in pairing tests. Through the
// scripted server it offers pairing references, "scans" the QR text the
// client shows, sends a correctly signed device identity (or a deliberately
// broken one), checks the client's confirmation and restarts the stream the
// way the real server does after a pairing.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/fakewa/script.hpp"
#include "tessera/types/jid.hpp"
#include "tessera/util/keys/keys.hpp"
#include "tessera/util/result.hpp"

namespace fakewa {

// The four fields of a QR text.
struct QRFields {
  std::string Ref;
  tessera::keys::Key32 NoisePub{};
  tessera::keys::Key32 IdentityPub{};
  std::array<uint8_t, 32> AdvSecret{};
};
// Splits and decodes a QR text; an error names the bad field.
tessera::Result<QRFields> ParseQR(const std::string& text);

struct ScanOptions {
  // HMAC made with another secret than the one in the QR text.
  bool WrongSecret = false;
  // Account signature over another device's identity key.
  bool BadAccountSignature = false;
  // Hosted account: other prefixes for HMAC and signatures.
  bool Hosted = false;
  std::string Platform = "android";
  std::string BusinessName;
  // The "from" of the request; empty: the server.
  std::string From;
};

class FakePhone {
 public:
  // The account: phone number user, linked identity user and the device
  // number the new companion gets.
  FakePhone(Scripted& server, std::string pnUser = "6281200001111", std::string lidUser = "99887766000111",
            uint16_t companionDevice = 7);

  // The companion's address after pairing: pnUser:device@ the user server.
  tessera::types::JID DeviceJID() const;
  tessera::types::JID LID() const;
  const tessera::keys::KeyPair& AccountKey() const { return account_; }
  uint32_t KeyIndex() const { return keyIndex_; }

  // Sends <iq type="set" id="..." from=server><pair-device><ref/>...</> and
  // waits for the client's acknowledgement.
  tessera::Error OfferRefs(const std::vector<std::string>& refs, tessera::Duration timeout);
  // The same request, sent without waiting (for requests that must be ignored).
  tessera::Error SendPairDevice(const std::vector<std::string>& refs, const std::string& id, const std::string& from);

  // Builds the signed identity for the device that showed qrText and sends
  // pair-success. Gives the request id.
  tessera::Result<std::string> Scan(const std::string& qrText, const ScanOptions& opt = {});
  // The client's answer to request id: the confirmation or a pair error.
  std::optional<tessera::binary::Node> WaitAnswer(const std::string& id, tessera::Duration timeout);
  // Checks a confirmation against what was scanned: the right key index, no
  // account signature key, the account's own signature kept, and a device
  // signature by the companion's identity key.
  tessera::Error CheckConfirmation(const tessera::binary::Node& answer, const QRFields& scanned,
                                   bool hosted = false) const;
  // Ends the stream with code 515 as the server does after pairing.
  tessera::Error Restart();

 private:
  Scripted& server_;
  std::string pnUser_, lidUser_;
  uint16_t device_;
  tessera::keys::KeyPair account_;
  uint32_t keyIndex_ = 3;
  int nextID_ = 1;
  std::string lastDetails_, lastAccountSig_;
};

}  // namespace fakewa
