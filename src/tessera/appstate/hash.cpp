// Keeping a collection's LT-hash up to date, one snapshot or patch at a time.
#include <deque>
#include <unordered_map>

#include "tessera/appstate/lthash/lthash.hpp"
#include "tessera/appstate/processor.hpp"

namespace tessera::appstate {

namespace {

// Needs a blob of at least 32 bytes, or the subtraction wraps around; updateHash checks that
// first. The result is a view into the blob.
std::span<const uint8_t> valueMACOf(const std::string& blob) {
  return BytesOf(blob).subspan(blob.size() - ValueMACLength);
}

// "<cause> for <index MAC>", still matching the cause.
class ForIndexError final : public ErrorDetail {
 public:
  ForIndexError(Error cause, std::string index) : cause_(std::move(cause)), index_(std::move(index)) {}
  std::string Text() const override { return cause_.Message() + " for " + index_; }
  const Error* Cause() const override { return &cause_; }

 private:
  Error cause_;
  std::string index_;
};

}  // namespace

// Collects value MACs to subtract and to add, then applies them together. If the store has v0 for
// an index and the list sets it to v1 and then v2, removed is v0, v1 and added is v1, v2, so the
// net effect is v0 replaced by v2.
Result<std::vector<Error>> updateHash(HashState& state, std::span<const RecordRef> mutations,
                                      const PrevValueLookup* lookup) {
  std::vector<std::span<const uint8_t>> added, removed;
  std::vector<Error> warnings;
  added.reserve(mutations.size());
  // Index MAC -> position of its latest mutation so far in this list.
  std::unordered_map<std::string_view, size_t> latest;
  std::deque<Bytes> fromStore;  // the store's value MACs, at stable addresses
  for (size_t i = 0; i < mutations.size(); ++i) {
    const auto& rec = *mutations[i].Record;
    const std::string& blob = rec.value().blob();
    if (blob.size() < ValueMACLength) {
      return Error::Format("value blob of mutation #{} is too short for a value MAC: {} bytes", i + 1, blob.size());
    }
    if (mutations[i].Op == proto::SyncdMutation::SET) added.push_back(valueMACOf(blob));
    if (!lookup) continue;
    const std::string& indexMAC = rec.index().blob();
    if (auto it = latest.find(indexMAC); it != latest.end()) {
      removed.push_back(valueMACOf(mutations[it->second].Record->value().blob()));
      it->second = i;
      continue;
    }
    latest.emplace(indexMAC, i);
    auto prev = (*lookup)(BytesOf(indexMAC));
    if (!prev) return Error::Wrap("failed to get value MAC of previous SET operation", prev.error());
    // A SET with no earlier value is a new entry and passes silently. A REMOVE without one has
    // nothing to subtract, which is a warning and not an error.
    if (*prev) {
      removed.push_back(fromStore.emplace_back(std::move(**prev)));
    } else if (mutations[i].Op == proto::SyncdMutation::REMOVE) {
      warnings.push_back(MakeError<ForIndexError>(ErrMissingPreviousSetValueOperation, HexUpper(BytesOf(indexMAC))));
    }
  }
  // Reached only after the whole list was collected, so the errors above leave state.Hash
  // unchanged. The version is set by the callers.
  TRY(lthash::WAPatchIntegrity.SubtractThenAddInPlace(state.Hash, removed, added));
  return warnings;
}

}  // namespace tessera::appstate
