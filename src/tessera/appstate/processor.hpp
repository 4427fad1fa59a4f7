#pragma once
// The app state processor: parses the server's patch lists, checks every
// MAC, keeps each collection's LT-hash, decrypts the records and stores
// what the next patch needs (version, hash and the value MAC of every index
// that is set). Used under the client's app state lock, one collection at a
// time; only the key cache is shared and has a lock of its own.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessera/appstate/errors.hpp"
#include "tessera/appstate/keys.hpp"
#include "tessera/binary/node.hpp"
#include "tessera/proto/appstate.pb.h"
#include "tessera/store/store.hpp"
#include "tessera/util/context.hpp"
#include "tessera/util/log/log.hpp"
#include "tessera/util/result.hpp"

namespace tessera::appstate {

// Collection names, in the order they are fetched.
using WAPatchName = std::string_view;
inline constexpr WAPatchName WAPatchCriticalBlock = "critical_block";
inline constexpr WAPatchName WAPatchCriticalUnblockLow = "critical_unblock_low";
inline constexpr WAPatchName WAPatchRegularHigh = "regular_high";
inline constexpr WAPatchName WAPatchRegular = "regular";
inline constexpr WAPatchName WAPatchRegularLow = "regular_low";
inline constexpr std::array<WAPatchName, 5> AllPatchNames = {WAPatchCriticalBlock, WAPatchCriticalUnblockLow,
                                                             WAPatchRegularHigh, WAPatchRegular, WAPatchRegularLow};

using Operation = proto::SyncdMutation::SyncdOperation;

// Version and LT-hash of one collection (all zero when never synced).
struct HashState {
  uint64_t Version = 0;
  std::array<uint8_t, 128> Hash{};

  Result<MAC32> generateSnapshotMAC(std::string_view name, const Key32& key) const {
    return appstate::generateSnapshotMAC(Hash, Version, name, key);
  }
  bool operator==(const HashState&) const = default;
};

// One decoded record.
struct Mutation {
  proto::SyncdMutation::SyncdOperation Operation = proto::SyncdMutation::SET;
  proto::SyncActionValue Action;
  std::vector<std::string> Index;
  Bytes IndexMAC;
  Bytes ValueMAC;
};

struct PatchList {
  std::string Name;
  bool HasMorePatches = false;
  std::vector<proto::SyncdPatch> Patches;
  std::optional<proto::SyncdSnapshot> Snapshot;
};

// Fetches and decrypts an external blob (a snapshot or a patch's mutations).
using DownloadExternalFunc =
    std::function<Result<std::vector<uint8_t>>(const Context&, const proto::ExternalBlobReference&)>;

// Reads the answer to an app state query: iq > sync > collection, with the
// snapshot and the patches; external blobs are fetched with download.
Result<PatchList> ParsePatchList(const Context& ctx, const binary::Node& node, const DownloadExternalFunc& download);

// What DecodePatches reached: the mutations of every snapshot and patch that
// was fully decoded and stored, the state after the last of them, and the
// error that stopped the list (none when the whole list was decoded).
struct DecodedPatches {
  std::vector<Mutation> Mutations;
  HashState State;
  Error Err;
};

// The value MAC pairs a snapshot or patch leaves set, and the index MACs it
// removes: its net effect, in mutation order.
struct MACChanges {
  std::vector<store::AppStateMutationMAC> Added;
  std::vector<Bytes> Removed;
};

// One value MAC referenced in a mutation list: the operation and the record.
struct RecordRef {
  Operation Op = proto::SyncdMutation::SET;
  const proto::SyncdRecord* Record = nullptr;
};

// The value MAC stored for an index MAC (the latest version), none when the
// index was never set.
using PrevValueLookup = std::function<Result<std::optional<Bytes>>(std::span<const uint8_t> indexMAC)>;

// Updates state's hash with one snapshot or patch: every SET adds its value
// MAC; every mutation whose index was set before (earlier in the same list,
// else as lookup says) removes that previous value MAC. Without lookup (a
// snapshot) nothing is removed. Gives the warnings (REMOVEs of an index
// never set); an error for a value blob too short for a MAC or a failed
// lookup.
Result<std::vector<Error>> updateHash(HashState& state, std::span<const RecordRef> mutations,
                                      const PrevValueLookup* lookup);

class Processor {
 public:
  Processor(std::shared_ptr<store::Device> store, log::LoggerPtr log);

  // Decodes the snapshot (when present), then the patches in order, from
  // the initial state; with validateMACs every MAC is checked.
  DecodedPatches DecodePatches(const Context& ctx, const PatchList& list, HashState initial, bool validateMACs);
  // The key ids the list uses that the store does not hold.
  std::vector<Bytes> GetMissingKeyIDs(const Context& ctx, const PatchList& list);
  // The expanded keys of a key id: cached, else from the store.
  Result<ExpandedAppStateKeys> getAppStateKey(const Context& ctx, std::span<const uint8_t> keyID);

 private:
  // The keys that sign a snapshot or patch of that version.
  Result<ExpandedAppStateKeys> keysToVerify(const Context& ctx, const std::string& keyID, uint64_t version);
  Error decodeMutations(const Context& ctx, std::span<const RecordRef> mutations, std::vector<Mutation>& out,
                        MACChanges& macs, bool validateMACs);
  void storeMACs(const Context& ctx, std::string_view name, const HashState& state, const MACChanges& macs);
  Error decodeSnapshot(const Context& ctx, const PatchList& list, bool validateMACs, DecodedPatches& out);
  Error decodePatch(const Context& ctx, const std::string& name, const proto::SyncdPatch& patch, bool validateMACs,
                    DecodedPatches& out);

  std::shared_ptr<store::Device> store_;
  log::LoggerPtr log_;
  std::mutex keyCacheLock_;
  std::unordered_map<std::string, ExpandedAppStateKeys> keyCache_;
};

}  // namespace tessera::appstate
