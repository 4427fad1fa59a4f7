#pragma once
// AttrUtility: typed reads of a node's attributes that collect every problem
// instead of failing at the first one. Handlers read everything they need,
// then check OK() or Error() once and reject the node as a whole.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/binary/node.hpp"
#include "tessera/types/jid.hpp"
#include "tessera/util/error.hpp"

namespace tessera::binary {

using Time = std::chrono::system_clock::time_point;

// Several errors used as one: "[first second ...]".
class ErrorList final : public ErrorDetail {
 public:
  explicit ErrorList(std::vector<tessera::Error> errs) : Errors(std::move(errs)) {}
  std::string Text() const override;
  std::vector<tessera::Error> Errors;
};

class AttrUtility {
 public:
  // Reads attrs in place; the map must outlive the reader.
  explicit AttrUtility(const Attrs& attrs) : attrs_(&attrs) {}
  // Reads a map the reader owns.
  explicit AttrUtility(Attrs&& attrs)
      : owned_(std::make_shared<const Attrs>(std::move(attrs))), attrs_(owned_.get()) {}

  const Attrs& attrs() const { return *attrs_; }

  // Every problem met so far, in order.
  std::vector<tessera::Error> Errors;

  // Each gives the value and true when the attribute was present and usable;
  // a missing attribute gives the zero value and false, and an error when
  // require is set.
  std::pair<std::string, bool> GetString(std::string_view key, bool require);
  std::pair<types::JID, bool> GetJID(std::string_view key, bool require);
  std::pair<int64_t, bool> GetInt64(std::string_view key, bool require);
  std::pair<uint64_t, bool> GetUint64(std::string_view key, bool require);
  std::pair<bool, bool> GetBool(std::string_view key, bool require);
  // Seconds since the epoch. 0 gives the zero Time (flag still true); values
  // beyond the clock's range are clamped to its ends.
  std::pair<Time, bool> GetUnixTime(std::string_view key, bool require);
  // Milliseconds since the epoch, otherwise as GetUnixTime.
  std::pair<Time, bool> GetUnixMilli(std::string_view key, bool require);

  // Short forms (value only).
  std::string String(std::string_view key) { return GetString(key, true).first; }
  std::string OptionalString(std::string_view key) { return GetString(key, false).first; }
  int64_t Int(std::string_view key) { return GetInt64(key, true).first; }
  int64_t OptionalInt(std::string_view key) { return GetInt64(key, false).first; }
  uint64_t Uint64(std::string_view key) { return GetUint64(key, true).first; }
  bool Bool(std::string_view key) { return GetBool(key, true).first; }
  bool OptionalBool(std::string_view key) { return GetBool(key, false).first; }
  types::JID JID(std::string_view key) { return GetJID(key, true).first; }
  // Missing gives EmptyJID.
  types::JID OptionalJIDOrEmpty(std::string_view key) { return GetJID(key, false).first; }
  // Nothing when missing or unusable.
  std::optional<types::JID> OptionalJID(std::string_view key);
  Time UnixTime(std::string_view key) { return GetUnixTime(key, true).first; }
  Time UnixMilli(std::string_view key) { return GetUnixMilli(key, true).first; }

  bool OK() const { return Errors.empty(); }
  // Nothing when OK, else an ErrorList of the errors.
  tessera::Error Error() const;

 private:
  const Value* find(std::string_view key) const;

  std::shared_ptr<const Attrs> owned_;
  const Attrs* attrs_;
};

}  // namespace tessera::binary
