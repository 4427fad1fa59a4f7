#pragma once
// The payload of the last handshake message: a login for a linked device,
// or the registration data of a new one. The fixed parts (platform, version,
// user agent, device properties) are process-wide settings, changed only at
// start before any connection.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessera/proto/clientpayload.pb.h"
#include "tessera/store/store.hpp"
#include "tessera/util/result.hpp"

namespace tessera::store {

struct WAVersionContainer {
  std::array<uint32_t, 3> Parts{};

  // The three numbers joined by ".".
  std::string String() const;
  // MD5 of String().
  std::array<uint8_t, 16> Hash() const;
};

// The web client version built in: 2.3000.1022781640.
extern const WAVersionContainer WAVersion;

// "a.b.c": three decimal numbers of at most 32 bits each, nothing else.
Result<WAVersionContainer> ParseWAVersion(std::string_view text);
// Replaces the version announced in every payload made from now on (the
// user agent's app version and the registration's build hash). When the
// server stops accepting the built-in one, an operator can name the current
// one without a new build.
void SetWAVersion(const WAVersionContainer& version);
// The version announced now: WAVersion unless SetWAVersion replaced it.
WAVersionContainer CurrentWAVersion();

// Copies of the current templates.
proto::ClientPayload BaseClientPayload();
proto::DeviceProps DeviceProps();
void SetDeviceProps(const proto::DeviceProps& props);

// Names the operating system: DeviceProps.os = name, DeviceProps.version =
// version, and the user agent's OS version and build number "a.b.c".
void SetOSInfo(std::string_view name, const WAVersionContainer& version);

// Login payload when the device has an ID, registration payload otherwise.
// An ID equal to the empty JID is a programming error and fails with
// "GetClientPayload called with empty JID".
Result<proto::ClientPayload> GetClientPayload(const Device& device);
proto::ClientPayload getLoginPayload(const Device& device);
proto::ClientPayload getRegistrationPayload(const Device& device);

}  // namespace tessera::store
