#pragma once
// Addresses the Signal library works with.
#include <cstdint>
#include <string>

namespace tessera::libsignal {

// A peer device: the JID's Signal address user and the device number.
struct ProtocolAddress {
  std::string Name;
  uint32_t DeviceID = 0;

  // "name:device", the key of the peer's identity and session rows.
  std::string String() const { return Name + ":" + std::to_string(DeviceID); }
  bool operator==(const ProtocolAddress&) const = default;
};

// A sender in a group: the group JID's text form and the sender's device.
struct SenderKeyName {
  std::string GroupID;
  ProtocolAddress Sender;

  bool operator==(const SenderKeyName&) const = default;
};

}  // namespace tessera::libsignal
