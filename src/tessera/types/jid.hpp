#pragma once
// JID: the address of a user, device, group, broadcast list, newsletter, bot
// or the server itself. A small value type: copied, compared and hashed by
// value.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tessera/util/error.hpp"
#include "tessera/util/result.hpp"

namespace tessera::types {

// Server parts.
inline constexpr std::string_view DefaultUserServer = "s.whatsapp.net";
inline constexpr std::string_view LegacyUserServer = "c.us";
inline constexpr std::string_view GroupServer = "g.us";
inline constexpr std::string_view LIDServer = "lid";
inline constexpr std::string_view BroadcastServer = "broadcast";
inline constexpr std::string_view NewsletterServer = "newsletter";
inline constexpr std::string_view BotServer = "bot";
inline constexpr std::string_view HostedServer = "hosted";
inline constexpr std::string_view MessengerServer = "msgr";
inline constexpr std::string_view InteropServer = "interop";

// A Signal protocol address: the peer's name and device number. String()
// gives "name:device", the form the session store keys rows by.
struct SignalAddress {
  std::string Name;
  uint32_t DeviceID = 0;

  std::string String() const;
  bool operator==(const SignalAddress&) const = default;
};

struct JID {
  std::string User;
  uint8_t RawAgent = 0;
  uint16_t Device = 0;
  uint16_t Integrator = 0;
  std::string Server;

  // "user.agent:device@server", "user:device@server", "server" or
  // "user@server"; Integrator is never part of the text.
  std::string String() const;
  // Always "user.agent:device@server", zeros included.
  std::string ADString() const;
  // Copy with RawAgent and Device cleared.
  JID ToNonAD() const;
  // 0 on DefaultUserServer, 1 on LIDServer, else RawAgent.
  uint8_t ActualAgent() const;
  // User, or "user_agent" when the actual agent is not 0.
  std::string SignalAddressUser() const;
  struct SignalAddress SignalAddress() const;
  // User as a decimal number; 0 when it is not one, UINT64_MAX on overflow.
  uint64_t UserInt() const;
  bool IsEmpty() const { return Server.empty(); }
  bool IsBot() const;

  // Text conversions: MarshalText gives String(); UnmarshalText replaces the
  // whole value on success and leaves it unchanged on failure.
  std::string MarshalText() const { return String(); }
  Error UnmarshalText(std::string_view text);

  // Database conversions. Value is NULL (nullopt) for an empty JID.
  std::optional<std::string> Value() const;
  // A value read from a database column.
  struct Blob {
    std::vector<uint8_t> data;
  };
  using DBValue = std::variant<std::monostate /* NULL */, std::string, Blob, int64_t, double>;
  // NULL leaves the value unchanged; text and blobs are parsed; anything else
  // fails with "unsupported type %T for scanning JID".
  Error Scan(const DBValue& v);

  bool operator==(const JID&) const = default;
  auto operator<=>(const JID&) const = default;
};

// A JID with only User and Server set.
JID NewJID(std::string user, std::string_view server);
// A device address; agent 0 is DefaultUserServer, 1 is LIDServer (the 1 is
// not kept), anything else HostedServer with RawAgent = agent.
JID NewADJID(std::string user, uint8_t agent, uint8_t device);
// Parses the text form. On error the JID must not be used.
Result<JID> ParseJID(std::string_view text);

// Well-known addresses.
extern const JID EmptyJID;
extern const JID ServerJID;
extern const JID StatusBroadcastJID;

struct JIDHash {
  size_t operator()(const JID& j) const noexcept;
};

// Bot JID (number on BotServer) to the bot's phone-number JID.
const std::unordered_map<JID, JID, JIDHash>& BotJIDMap();
// The bot number pattern: ^1313555\d{4}$|^131655500\d{2}$
bool IsBotNumber(std::string_view user);

}  // namespace tessera::types

template <>
struct std::hash<tessera::types::JID> {
  size_t operator()(const tessera::types::JID& j) const noexcept { return tessera::types::JIDHash{}(j); }
};
