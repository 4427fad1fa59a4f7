#pragma once
// Device lists: which devices a user has, the usync query that asks the
// server, the list hash and the in-memory cache that device notifications
// keep current. The cache holds no lock of its own: the client guards it
// with userDevicesCacheLock.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessera/binary/node.hpp"
#include "tessera/types/jid.hpp"
#include "tessera/util/log/log.hpp"

namespace tessera {

// "2:" and the unpadded standard Base64 of the first 6 bytes of SHA-256 over
// the sorted "user.agent:device@server" texts.
std::string participantListHashV2(const std::vector<types::JID>& jids);

// The device JIDs in a "devices" node of a usync answer; empty when the node
// is not one. Children without a readable "id" are skipped.
std::vector<types::JID> parseDeviceList(const types::JID& user, const binary::Node& devices);

// The "list" child of a usync query: one "user" node per JID (agent and
// device dropped). Fails for servers that have no users.
struct UsyncBotPersona {
  types::JID User;
  std::string PersonaID;
};
Result<binary::Node> usyncUserList(const std::vector<types::JID>& jids, const std::vector<UsyncBotPersona>& bots);

// Users asked for in one device-list query at most; a longer list is split
// into queries of this size. The server answers a contact sync of this many
// users in one query.
inline constexpr size_t UsyncMaxUsers = 1000;

// The device lists of the users of a batch of sends.
struct DeviceLists {
  // By user (agent and device dropped); a user the server knows no device
  // of (a number without WhatsApp) has an empty list.
  std::unordered_map<types::JID, std::vector<types::JID>> devices;
  // Users whose query failed, with why; absent from devices.
  std::unordered_map<types::JID, Error> failed;
};

struct deviceCache {
  std::vector<types::JID> devices;
  std::string dhash;
};

// What a device notification asks of the store besides the cache.
struct DeviceNotificationResult {
  std::optional<types::JID> lid;  // the user's LID, when the notification named one
  types::JID from;
};

// Holds the lists of up to kMaxUsers users (a reseller list of a few
// thousand numbers with room to spare, about 0.4 KB each); a new user beyond
// that pushes out an arbitrary one, whose list is asked for again when next
// needed.
class DeviceCache {
 public:
  static constexpr size_t kMaxUsers = 16384;

  const deviceCache* Get(const types::JID& user) const;
  void Put(const types::JID& user, deviceCache entry);
  void Erase(const types::JID& user) { map_.erase(user); }
  size_t Size() const { return map_.size(); }

  // Applies the "add"/"remove" children of a "devices" notification.
  // Entries whose new hash does not match the server's are dropped.
  void ApplyDeviceNotification(const binary::Node& node, const types::JID& from, const std::optional<types::JID>& lid,
                               log::Logger& log);
  // Replaces the own user's entry with the list of a "devices" node when its
  // hash matches "dhash"; drops the entry otherwise.
  void ApplyOwnDevices(const types::JID& ownUser, const binary::Node& devices, log::Logger& log);

 private:
  std::unordered_map<types::JID, deviceCache> map_;
};

}  // namespace tessera
