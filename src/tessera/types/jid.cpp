/*
 * Builds, prints and parses the address values that the rest of the program compares, hashes and
 * stores. Text input goes through ParseJID, which splits it on separators and reads the agent and
 * device numbers with ParseDecimal; UnmarshalText and Scan both end there, and String prints the
 * result again. Signal addresses take another path: ActualAgent derives the agent from the server
 * part, so SignalAddressUser can differ from what String shows. The bot checks and the bot map
 * work on the same values.
 */
#include "tessera/types/jid.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <regex>

namespace tessera::types {

const JID EmptyJID{};
const JID ServerJID{"", 0, 0, 0, std::string(DefaultUserServer)};
const JID StatusBroadcastJID{"status", 0, 0, 0, std::string(BroadcastServer)};

std::string SignalAddress::String() const { return fmt::format("{}:{}", Name, DeviceID); }

// The agent is tested first because its form also prints the device, even when that is 0. User 123
// on "hosted" with agent 2 gives "123.2:0@hosted", while device 5 and no agent give
// "123:5@hosted". An empty User prints the server alone, with no "@".
std::string JID::String() const {
  if (RawAgent != 0) return fmt::format("{}.{}:{}@{}", User, RawAgent, Device, Server);
  if (Device != 0) return fmt::format("{}:{}@{}", User, Device, Server);
  if (User.empty()) return Server;
  std::string out;
  out.reserve(User.size() + 1 + Server.size());
  out.append(User).push_back('@');
  out.append(Server);
  return out;
}

std::string JID::ADString() const { return fmt::format("{}.{}:{}@{}", User, RawAgent, Device, Server); }

// Integrator is kept, and equality compares it, so two addresses that differ only there stay
// different after this call.
JID JID::ToNonAD() const { return JID{User, 0, 0, Integrator, Server}; }

uint8_t JID::ActualAgent() const {
  if (Server == DefaultUserServer) return 0;
  if (Server == LIDServer) return 1;
  return RawAgent;
}

// The suffix follows the server rather than the stored RawAgent: 123 on "lid" gives "123_1"
// although RawAgent is 0, and 123 on DefaultUserServer stays "123".
std::string JID::SignalAddressUser() const {
  uint8_t agent = ActualAgent();
  if (agent == 0) return User;
  return fmt::format("{}_{}", User, agent);
}

struct SignalAddress JID::SignalAddress() const { return {SignalAddressUser(), Device}; }

uint64_t JID::UserInt() const {
  if (User.empty()) return 0;
  uint64_t v = 0;
  // Rejecting non-digits first matters for long input: from_chars stops at the first non-digit, so
  // twenty-five nines followed by "x" would otherwise report overflow and give UINT64_MAX instead
  // of 0.
  for (char c : User) {
    if (c < '0' || c > '9') return 0;
  }
  auto [p, ec] = std::from_chars(User.data(), User.data() + User.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  if (ec != std::errc() || p != User.data() + User.size()) return 0;
  return v;
}

bool JID::IsBot() const {
  if (Server == BotServer) return true;
  // On the phone-number server only device 0 counts as a bot; the same number with a device set
  // does not.
  return Server == DefaultUserServer && Device == 0 && IsBotNumber(User);
}

Error JID::UnmarshalText(std::string_view text) {
  // Parsing goes into a separate result, so a failure returns before this object is touched.
  auto parsed = ParseJID(text);
  if (!parsed.ok()) return parsed.error();
  *this = std::move(parsed).value();
  return {};
}

std::optional<std::string> JID::Value() const {
  if (IsEmpty()) return std::nullopt;
  return String();
}

Error JID::Scan(const DBValue& v) {
  std::string_view text;
  if (std::holds_alternative<std::monostate>(v)) return {};
  if (auto* s = std::get_if<std::string>(&v)) {
    text = *s;
  } else if (auto* b = std::get_if<Blob>(&v)) {
    // The view borrows the blob's bytes, which is enough because ParseJID copies the pieces it
    // keeps into strings.
    text = std::string_view(reinterpret_cast<const char*>(b->data.data()), b->data.size());
  } else {
    // NULL, text and blob were handled above, so only int64_t and double remain. A new alternative
    // in DBValue would be reported here as float64.
    const char* type = std::holds_alternative<int64_t>(v) ? "int64" : "float64";
    return Error::Format("unsupported type {} for scanning JID", type);
  }
  return UnmarshalText(text);
}

JID NewJID(std::string user, std::string_view server) { return JID{std::move(user), 0, 0, 0, std::string(server)}; }

JID NewADJID(std::string user, uint8_t agent, uint8_t device) {
  JID j;
  j.User = std::move(user);
  j.Device = device;
  if (agent == 0) {
    j.Server = DefaultUserServer;
  } else if (agent == 1) {
    j.Server = LIDServer;
  } else {
    j.Server = HostedServer;
    j.RawAgent = agent;
  }
  return j;
}

namespace {

// Empty pieces are kept: "a:" gives "a" and "", and empty input gives one empty piece, so the
// result has at least one element. The views point into s and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Reads a decimal integer with an optional sign, as a 64-bit signed number.
Result<int64_t> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Error::Format("parsing \"{}\": invalid syntax", s);
  uint64_t mag = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error::Format("parsing \"{}\": invalid syntax", s);
    // This limit leaves room for a last digit of 9, so the multiplication and addition below
    // cannot wrap.
    if (mag > (std::numeric_limits<uint64_t>::max() - 9) / 10) return Error::Format("parsing \"{}\": value out of range", s);
    mag = mag * 10 + static_cast<uint64_t>(c - '0');
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // The negative range reaches one further than the positive one: a magnitude of 2^63 is
    // accepted here and becomes INT64_MIN, but is out of range without the minus sign.
    if (mag > kMaxPos + 1) return Error::Format("parsing \"{}\": value out of range", s);
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > kMaxPos) return Error::Format("parsing \"{}\": value out of range", s);
  return static_cast<int64_t>(mag);
}

Result<int64_t> ParseDeviceNumber(std::string_view s) {
  auto r = ParseDecimal(s);
  if (!r.ok()) return Error::Wrap("failed to parse device from JID", r.error());
  return r;
}

}  // namespace

Result<JID> ParseJID(std::string_view text) {
  auto parts = Split(text, '@');
  if (parts.size() == 1) return NewJID("", parts[0]);
  JID j;
  j.Server = parts[1];
  std::string_view user = parts[0];
  // The dot is looked for before the colon because the dotted form may contain both. "123.2:5"
  // splits into user 123, agent 2 and device 5; the colon branch would take "123.2" as the user.
  if (user.find('.') != std::string_view::npos) {
    auto dotted = Split(user, '.');
    if (dotted.size() != 2) return Error::New("unexpected number of dots in JID");
    user = dotted[0];
    auto ad = Split(dotted[1], ':');
    if (ad.size() > 2) return Error::New("unexpected number of colons in JID");
    TRY_ASSIGN(int64_t agent, ParseDeviceNumber(ad[0]));
    j.RawAgent = static_cast<uint8_t>(agent);
    if (ad.size() == 2) {
      TRY_ASSIGN(int64_t device, ParseDeviceNumber(ad[1]));
      j.Device = static_cast<uint16_t>(device);
    }
  } else if (user.find(':') != std::string_view::npos) {
    auto parts2 = Split(user, ':');
    if (parts2.size() != 2) return Error::New("unexpected number of colons in JID");
    user = parts2[0];
    TRY_ASSIGN(int64_t device, ParseDeviceNumber(parts2[1]));
    j.Device = static_cast<uint16_t>(device);
  }
  j.User = user;
  return j;
}

size_t JIDHash::operator()(const JID& j) const noexcept {
  size_t h = std::hash<std::string>{}(j.User);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(j.Server));
  // With a 64-bit size_t the three numbers occupy separate bits: Integrator 0 to 15, Device 16 to
  // 31, RawAgent from 32. Agent 1, device 2 and integrator 3 pack to 0x100020003. Fields used by
  // the hash must also be part of equality, or equal keys could land in different buckets.
  mix((static_cast<size_t>(j.RawAgent) << 32) | (static_cast<size_t>(j.Device) << 16) | j.Integrator);
  return h;
}

bool IsBotNumber(std::string_view user) {
  // Static, so the pattern is compiled once, on the first call.
  static const std::regex pattern(R"(^1313555\d{4}$|^131655500\d{2}$)");
  return std::regex_match(user.begin(), user.end(), pattern);
}

const std::unordered_map<JID, JID, JIDHash>& BotJIDMap() {
  // Only the pairs whose values are known here; see the issue for the rest.
  static const std::unordered_map<JID, JID, JIDHash> map = [] {
    std::unordered_map<JID, JID, JIDHash> m;
    auto add = [&m](const char* bot, const char* phone) {
      // Keys carry no agent or device, and lookup compares every field, so a JID with a device set
      // finds nothing.
      m.emplace(NewJID(bot, BotServer), NewJID(phone, DefaultUserServer));
    };
    add("867051314767696", "13135550002");
    add("1061492271844689", "13135550005");
    return m;
  }();
  return map;
}

}  // namespace tessera::types
