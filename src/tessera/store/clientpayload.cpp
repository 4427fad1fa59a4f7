/*
 * Builds the ClientPayload a device sends in the handshake, from process-wide defaults that can be
 * changed at run time. The defaults live in one Settings object, reached through settings() and
 * read or changed under its mutex; the getters return copies, so a caller can alter its payload
 * without touching them. GetClientPayload chooses by device.ID: without one it builds a
 * registration payload with the device's keys, otherwise a login payload. A change made by a
 * setter reaches only payloads built later.
 */
#include "tessera/store/clientpayload.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace tessera::store {

const WAVersionContainer WAVersion{{2, 3000, 1022781640}};

std::string WAVersionContainer::String() const { return fmt::format("{}.{}.{}", Parts[0], Parts[1], Parts[2]); }

std::array<uint8_t, 16> WAVersionContainer::Hash() const {
  std::string text = String();
  std::array<uint8_t, 16> out{};
  unsigned n = 0;
  // Hash has no way to report an error, so a failed digest, or one that is not 16 bytes long, ends
  // the process. The input is the dotted text, not the three numbers in binary.
  if (EVP_Digest(text.data(), text.size(), out.data(), &n, EVP_md5(), nullptr) != 1 || n != 16) std::abort();
  return out;
}

namespace {

struct Settings {
  std::mutex mu;
  proto::ClientPayload base;
  proto::DeviceProps props;
  // version, the app version in base and versionHash describe the same version and have to change
  // together, as SetWAVersion does.
  WAVersionContainer version = WAVersion;
  std::array<uint8_t, 16> versionHash{};

  Settings() {
    auto* ua = base.mutable_useragent();
    ua->set_platform(proto::ClientPayload::UserAgent::WEB);
    auto* v = ua->mutable_appversion();
    v->set_primary(WAVersion.Parts[0]);
    v->set_secondary(WAVersion.Parts[1]);
    v->set_tertiary(WAVersion.Parts[2]);
    ua->set_mcc("000");
    ua->set_mnc("000");
    ua->set_osversion("0.1.0");
    ua->set_manufacturer("");
    ua->set_device("Desktop");
    ua->set_osbuildnumber("0.1.0");
    ua->set_releasechannel(proto::ClientPayload::UserAgent::RELEASE);
    ua->set_localelanguageiso6391("en");
    ua->set_localecountryiso31661alpha2("en");
    base.mutable_webinfo()->set_websubplatform(proto::ClientPayload::WebInfo::WEB_BROWSER);
    base.set_connecttype(proto::ClientPayload::WIFI_UNKNOWN);
    base.set_connectreason(proto::ClientPayload::USER_ACTIVATED);

    props.set_os("tessera");
    auto* pv = props.mutable_version();
    pv->set_primary(0);
    pv->set_secondary(1);
    pv->set_tertiary(0);
    props.set_platformtype(proto::DeviceProps::UNKNOWN);
    props.set_requirefullsync(false);

    versionHash = WAVersion.Hash();
  }
};

Settings& settings() {
  // Built on the first call; C++ runs this initialisation once even when several threads arrive
  // together.
  static Settings s;
  return s;
}

std::string bigEndian(uint32_t v, int bytes) {
  std::string out;
  // Highest byte first, and bytes above the requested count are dropped: 258 in 3 bytes gives 00
  // 01 02.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

}  // namespace

Result<WAVersionContainer> ParseWAVersion(std::string_view text) {
  WAVersionContainer v;
  size_t pos = 0;
  for (size_t i = 0; i < v.Parts.size(); ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') break;
      ++pos;
    }
    size_t start = pos;
    uint64_t n = 0;
    // The limit of 10 digits keeps n far below the uint64_t maximum, so 4294967296 is seen as too
    // large instead of wrapping. An eleventh digit stays unread and fails, being neither a dot nor
    // the end.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 10) {
      n = n * 10 + static_cast<uint64_t>(text[pos] - '0');
      ++pos;
    }
    if (pos == start || n > UINT32_MAX) return Error::Format("invalid version \"{}\"", text);
    v.Parts[i] = static_cast<uint32_t>(n);
    // The only way to succeed is three parts with nothing after them; "2.3000" and "2.3000.1.4"
    // both reach the error below.
    if (i + 1 == v.Parts.size() && pos == text.size()) return v;
  }
  return Error::Format("invalid version \"{}\"", text);
}

void SetWAVersion(const WAVersionContainer& version) {
  auto& s = settings();
  std::lock_guard<std::mutex> l(s.mu);
  s.version = version;
  auto* v = s.base.mutable_useragent()->mutable_appversion();
  v->set_primary(version.Parts[0]);
  v->set_secondary(version.Parts[1]);
  v->set_tertiary(version.Parts[2]);
  s.versionHash = version.Hash();
}

WAVersionContainer CurrentWAVersion() {
  auto& s = settings();
  std::lock_guard<std::mutex> l(s.mu);
  return s.version;
}

proto::ClientPayload BaseClientPayload() {
  auto& s = settings();
  std::lock_guard<std::mutex> l(s.mu);
  return s.base;
}

proto::DeviceProps DeviceProps() {
  auto& s = settings();
  std::lock_guard<std::mutex> l(s.mu);
  return s.props;
}

void SetDeviceProps(const proto::DeviceProps& props) {
  auto& s = settings();
  std::lock_guard<std::mutex> l(s.mu);
  // Replaces the whole message, including a name and version set earlier by SetOSInfo; the OS
  // version in base stays as it was.
  s.props = props;
}

void SetOSInfo(std::string_view name, const WAVersionContainer& version) {
  auto& s = settings();
  std::lock_guard<std::mutex> l(s.mu);
  s.props.set_os(std::string(name));
  auto* v = s.props.mutable_version();
  v->set_primary(version.Parts[0]);
  v->set_secondary(version.Parts[1]);
  v->set_tertiary(version.Parts[2]);
  std::string text = version.String();
  s.base.mutable_useragent()->set_osversion(text);
  s.base.mutable_useragent()->set_osbuildnumber(text);
}

Result<proto::ClientPayload> GetClientPayload(const Device& device) {
  if (!device.ID) return getRegistrationPayload(device);
  if (*device.ID == types::EmptyJID) return Error::New("GetClientPayload called with empty JID");
  return getLoginPayload(device);
}

// Needs device.ID to be set, which GetClientPayload has checked before it calls this.
proto::ClientPayload getLoginPayload(const Device& device) {
  proto::ClientPayload p = BaseClientPayload();
  p.set_username(device.ID->UserInt());
  p.set_device(device.ID->Device);
  p.set_passive(true);
  p.set_pull(true);
  return p;
}

proto::ClientPayload getRegistrationPayload(const Device& device) {
  // Has to stay outside the locked block below: BaseClientPayload takes the same mutex, and one
  // thread cannot lock a std::mutex twice.
  proto::ClientPayload p = BaseClientPayload();
  std::array<uint8_t, 16> hash;
  proto::DeviceProps props;
  {
    auto& s = settings();
    std::lock_guard<std::mutex> l(s.mu);
    hash = s.versionHash;
    props = s.props;
  }
  auto* reg = p.mutable_devicepairingdata();
  reg->set_eregid(bigEndian(device.RegistrationID, 4));
  reg->set_ekeytype(std::string(1, '\x05'));
  reg->set_eident(device.IdentityKey.Pub.data(), device.IdentityKey.Pub.size());
  reg->set_eskeyid(bigEndian(device.SignedPreKey.KeyID, 3));
  reg->set_eskeyval(device.SignedPreKey.Pub.data(), device.SignedPreKey.Pub.size());
  if (device.SignedPreKey.Signature) {
    reg->set_eskeysig(device.SignedPreKey.Signature->data(), device.SignedPreKey.Signature->size());
  } else {
    reg->set_eskeysig("");
  }
  reg->set_buildhash(hash.data(), hash.size());
  reg->set_deviceprops(props.SerializeAsString());
  p.set_passive(false);
  p.set_pull(false);
  return p;
}

}  // namespace tessera::store
