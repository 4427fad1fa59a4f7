/*
 * Converts between server nodes and device JIDs, and keeps a cache of device lists in step with
 * notifications. parseDeviceList reads an answer and usyncUserList builds a question; neither
 * touches the cache. A changed list is built apart from the cached one, hashed with
 * participantListHashV2 and stored if that equals the hash the notification carries. On a mismatch
 * the entry is erased, so the next Get finds nothing instead of a stale list. A notification for a
 * user without an entry changes nothing, so that user's list has to come in through Put first.
 */
#include "tessera/devicelist.hpp"

#include <openssl/sha.h>

#include <algorithm>

namespace tessera {

namespace {

// Three bytes become four characters; a rest of one byte becomes two characters and a rest of two
// becomes three, without '='. The single byte 0xFF, for example, gives indexes 63 and 48, which is
// "/w". The 6 bytes of a list hash give 8 characters and leave no rest.
std::string base64NoPad(const uint8_t* data, size_t len) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (len - i == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (len - i == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

std::string participantListHashV2(const std::vector<types::JID>& jids) {
  std::vector<std::string> texts;
  texts.reserve(jids.size());
  for (const auto& j : jids) texts.push_back(j.ADString());
  // Sorting makes the hash independent of the order of the JIDs. Duplicates are not removed, so a
  // device listed twice changes the hash.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), digest);
  return "2:" + base64NoPad(digest, 6);
}

std::vector<types::JID> parseDeviceList(const types::JID& user, const binary::Node& devices) {
  std::vector<types::JID> out;
  if (devices.Tag != "devices") return out;
  auto [list, ok] = devices.GetOptionalChildByTag("device-list");
  if (!ok) return out;
  for (const auto& child : list.GetChildren()) {
    if (child.Tag != "device") continue;
    auto ag = child.AttrGetter();
    auto [id, present] = ag.GetInt64("id", true);
    // The upper bound has to be tested before the cast below: 65536 would otherwise wrap to device
    // 0.
    if (!present || !ag.OK() || id < 0 || id > 0xFFFF) continue;
    types::JID dev = user;
    dev.Device = static_cast<uint16_t>(id);
    out.push_back(std::move(dev));
  }
  return out;
}

// One JID on an unknown server fails the whole call, and the nodes built so far are dropped.
// Duplicates stay: two devices of one user give two equal "user" nodes.
Result<binary::Node> usyncUserList(const std::vector<types::JID>& jids, const std::vector<UsyncBotPersona>& bots) {
  binary::Value::Nodes users;
  users.reserve(jids.size());
  for (const auto& jid : jids) {
    types::JID plain = jid.ToNonAD();
    if (plain.Server == types::DefaultUserServer || plain.Server == types::LIDServer) {
      binary::Node user{"user", {{"jid", plain}}, {}};
      if (plain.IsBot()) {
        std::string persona;
        for (const auto& b : bots) {
          // Bots are matched by the user part alone. The last match wins, and without one the
          // persona stays empty.
          if (b.User.User == plain.User) persona = b.PersonaID;
        }
        binary::Node profile{"profile", {{"persona_id", persona}}, {}};
        binary::Node bot{"bot", {}, binary::Value::Nodes{profile}};
        user.Content = binary::Value::Nodes{bot};
      }
      users.push_back(std::move(user));
    } else if (plain.Server == types::LegacyUserServer) {
      // Users of the legacy server are named by a "contact" child holding the JID as text, not by
      // a "jid" attribute.
      binary::Node contact{"contact", {}, plain.String()};
      users.push_back(binary::Node{"user", {}, binary::Value::Nodes{contact}});
    } else {
      return Error::Format("unknown user server '{}'", plain.Server);
    }
  }
  return binary::Node{"list", {}, std::move(users)};
}

void DeviceCache::Put(const types::JID& user, deviceCache entry) {
  // Replacing the entry of a user already cached pushes nobody out, even at the limit.
  if (map_.size() >= kMaxUsers && !map_.count(user)) map_.erase(map_.begin());
  map_[user] = std::move(entry);
}

// The pointer leads into the map. It dangles once the entry is erased, which a Put for another
// user can also do at the limit, so it must not be kept across changes.
const deviceCache* DeviceCache::Get(const types::JID& user) const {
  auto it = map_.find(user);
  return it == map_.end() ? nullptr : &it->second;
}

namespace {

// Adds or removes one device, then keeps the list when its hash matches.
void applyChange(std::unordered_map<types::JID, deviceCache>& map, const types::JID& key, deviceCache entry,
                 const std::string& tag, const types::JID& device, const std::string& wantHash, log::Logger& log) {
  // entry is a copy, so the cached list stays as it was until the hash has been compared.
  const std::string before = participantListHashV2(entry.devices);
  if (tag == "add") {
    entry.devices.push_back(device);
  } else {
    // Removes each equal device; if there is none, the list and its hash stay the same.
    std::erase(entry.devices, device);
  }
  const std::string after = participantListHashV2(entry.devices);
  if (after == wantHash) {
    log.Debugf("{}'s device list hash changed from {} to {} ({}). New hash matches", key.String(), before, after, tag);
    map[key] = std::move(entry);
  } else {
    log.Warnf("{}'s device list hash changed from {} to {} ({}). New hash doesn't match ({})", key.String(), before,
              after, tag, wantHash);
    map.erase(key);
  }
}

}  // namespace

void DeviceCache::ApplyDeviceNotification(const binary::Node& node, const types::JID& from,
                                          const std::optional<types::JID>& lid, log::Logger& log) {
  auto it = map_.find(from);
  if (it == map_.end()) {
    log.Debugf("No device list cached for {}, ignoring device list notification", from.String());
    return;
  }
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "add" && child.Tag != "remove") {
      log.Debugf("Unknown device list change tag {}", child.Tag);
      continue;
    }
    auto cag = child.AttrGetter();
    // Computed hashes start with "2:", so an empty device_hash cannot match and the entry is
    // dropped.
    const std::string deviceHash = cag.OptionalString("device_hash");
    const std::string deviceLIDHash = cag.OptionalString("device_lid_hash");
    auto deviceNode = child.GetChildByTag("device");
    auto dag = deviceNode.AttrGetter();
    auto deviceJID = dag.OptionalJID("jid");
    auto deviceLID = dag.OptionalJID("lid");
    if (!deviceJID) {
      log.Warnf("Device list change {} without a device JID", child.Tag);
      continue;
    }
    // Each change works on the current state, which an earlier change of
    // this notification may have dropped.
    auto cur = map_.find(from);
    if (cur == map_.end()) break;
    applyChange(map_, from, cur->second, child.Tag, *deviceJID, deviceHash, log);
    // The LID list is checked against its own hash, and is updated even if the change just above
    // dropped the entry of from.
    if (lid && deviceLID && !deviceLIDHash.empty()) {
      deviceCache lidEntry;
      // Without a cached LID list the change starts from an empty one. An "add" then gives a list
      // of one device, which is kept only if the server's hash covers just that device.
      if (auto l = map_.find(*lid); l != map_.end()) lidEntry = l->second;
      applyChange(map_, *lid, std::move(lidEntry), child.Tag, *deviceLID, deviceLIDHash, log);
    }
  }
}

void DeviceCache::ApplyOwnDevices(const types::JID& ownUser, const binary::Node& devices, log::Logger& log) {
  auto it = map_.find(ownUser);
  if (it == map_.end()) {
    log.Infof("Ignoring own device change notification, device list not cached");
    return;
  }
  std::vector<types::JID> list;
  for (const auto& child : devices.GetChildren()) {
    if (child.Tag != "device") continue;
    // A child skipped here is missing from the hash below, so if the server counted it, the entry
    // is dropped and no incomplete list is stored.
    auto jid = child.AttrGetter().OptionalJID("jid");
    if (jid && !jid->Server.empty()) list.push_back(*jid);
  }
  const std::string oldHash = it->second.dhash;
  const std::string newHash = participantListHashV2(list);
  const std::string expected = devices.AttrGetter().OptionalString("dhash");
  if (newHash == expected) {
    log.Infof("Received own device list change notification {} -> {}", oldHash, newHash);
    map_[ownUser] = deviceCache{std::move(list), expected};
  } else {
    log.Warnf("Received own device list change notification {} -> {}, but expected hash was {}", oldHash, newHash,
              expected);
    map_.erase(ownUser);
  }
}

}  // namespace tessera
