/*
 * Turns a node's attributes into typed values while gathering problems in one list. Numbers, bools
 * and times are all read as text through GetString and then parsed strictly, so a missing or
 * non-text attribute is reported once, there. A getter that fails adds to Errors and returns a
 * zero value with false, which lets a handler go on reading and check once at the end. Times take
 * one more step, from a parsed integer to a clock value clamped to the clock's range.
 */
#include "tessera/binary/attrs.hpp"

#include <fmt/format.h>

#include <limits>

namespace tessera::binary {

namespace {

Error syntaxError(std::string_view text) { return tessera::Error::Format("parsing \"{}\": invalid syntax", text); }
Error rangeError(std::string_view text) { return tessera::Error::Format("parsing \"{}\": value out of range", text); }

// Decimal with an optional sign; the magnitude is returned with the sign flag.
Error parseMagnitude(std::string_view text, bool allowMinus, uint64_t& mag, bool& neg) {
  // text stays whole for the error messages while d loses its sign. mag means something only when
  // no error is returned.
  std::string_view d = text;
  neg = false;
  if (!d.empty() && (d[0] == '+' || (allowMinus && d[0] == '-'))) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return syntaxError(text);
  mag = 0;
  // Overflow is noted but the scan goes on, so a bad character further along still gives a syntax
  // error rather than a range error.
  bool overflow = false;
  for (char c : d) {
    if (c < '0' || c > '9') return syntaxError(text);
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since the product itself could wrap. With mag at
    // 1844674407370955161, a digit 5 gives exactly the uint64 maximum and passes; a digit 6 lowers
    // the limit to 1844674407370955160 and counts as overflow.
    if (mag > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
    else mag = mag * 10 + digit;
  }
  if (overflow) return rangeError(text);
  return {};
}

Result<int64_t> parseInt64(std::string_view text) {
  uint64_t mag;
  bool neg;
  TRY(parseMagnitude(text, true, mag, neg));
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // The negative side reaches one further than the positive: 9223372036854775808 is accepted
    // only with a minus. The negation is done unsigned, where it wraps, because negating that
    // value as int64_t would overflow.
    if (mag > kMax + 1) return rangeError(text);
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > kMax) return rangeError(text);
  return static_cast<int64_t>(mag);
}

Result<uint64_t> parseUint64(std::string_view text) {
  uint64_t mag;
  bool neg;
  // Unsigned numbers take no sign at all.
  if (!text.empty() && text[0] == '+') return syntaxError(text);
  // With allowMinus false a leading '-' is treated as a non-digit and gives a syntax error.
  TRY(parseMagnitude(text, false, mag, neg));
  return mag;
}

Result<bool> parseBool(std::string_view text) {
  // Only these exact spellings count; "yes" or "tRUE" is a syntax error.
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return syntaxError(text);
}

// count units of `Unit` since the epoch, clamped to what the clock can hold.
template <typename Unit>
Time fromEpoch(int64_t count) {
  using Rep = Time::duration::rep;
  // Clock ticks in one Unit. Dividing the limits by it finds counts whose conversion would
  // overflow before it is done: with a nanosecond clock a second is 1000000000 ticks, so
  // 9223372036 seconds still converts and 9223372037 gives Time::max().
  constexpr int64_t perUnit = static_cast<int64_t>(std::chrono::duration_cast<Time::duration>(Unit(1)).count());
  if (count > std::numeric_limits<Rep>::max() / perUnit) return Time::max();
  if (count < std::numeric_limits<Rep>::min() / perUnit) return Time::min();
  return Time(std::chrono::duration_cast<Time::duration>(Unit(count)));
}

}  // namespace

std::string ErrorList::Text() const {
  std::string out = "[";
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i) out.push_back(' ');
    out += Errors[i].Message();
  }
  out.push_back(']');
  return out;
}

// The pointer leads into the map itself, so it is valid only as long as the map is.
const Value* AttrUtility::find(std::string_view key) const {
  auto it = attrs_->find(key);
  return it == attrs_->end() ? nullptr : &it->second;
}

std::pair<std::string, bool> AttrUtility::GetString(std::string_view key, bool require) {
  const Value* v = find(key);
  if (!v) {
    if (require) Errors.push_back(tessera::Error::Format("didn't find required attribute '{}'", key));
    return {"", false};
  }
  if (const auto* s = v->AsString()) return {*s, true};
  // A value of the wrong kind is recorded even when require is false; optional excuses absence,
  // not a bad value.
  Errors.push_back(tessera::Error::Format("expected attribute '{}' to be string, but was {}", key, v->TypeName()));
  return {"", false};
}

std::pair<types::JID, bool> AttrUtility::GetJID(std::string_view key, bool require) {
  const Value* v = find(key);
  if (!v) {
    if (require) Errors.push_back(tessera::Error::Format("didn't find required JID attribute '{}'", key));
    return {types::JID{}, false};
  }
  if (const auto* j = v->AsJID()) return {*j, true};
  Errors.push_back(tessera::Error::Format("expected attribute '{}' to be JID, but was {}", key, v->TypeName()));
  return {types::JID{}, false};
}

std::pair<int64_t, bool> AttrUtility::GetInt64(std::string_view key, bool require) {
  auto [text, ok] = GetString(key, require);
  // GetString has already recorded what was wrong, if anything, so nothing is added here.
  if (!ok) return {0, false};
  auto r = parseInt64(text);
  if (!r.ok()) {
    Errors.push_back(tessera::Error::WrapF(r.error(), "failed to parse int in attribute '{}'", key));
    return {0, false};
  }
  return {*r, true};
}

std::pair<uint64_t, bool> AttrUtility::GetUint64(std::string_view key, bool require) {
  auto [text, ok] = GetString(key, require);
  if (!ok) return {0, false};
  auto r = parseUint64(text);
  if (!r.ok()) {
    Errors.push_back(tessera::Error::WrapF(r.error(), "failed to parse uint in attribute '{}'", key));
    return {0, false};
  }
  return {*r, true};
}

std::pair<bool, bool> AttrUtility::GetBool(std::string_view key, bool require) {
  auto [text, ok] = GetString(key, require);
  if (!ok) return {false, false};
  auto r = parseBool(text);
  if (!r.ok()) {
    Errors.push_back(tessera::Error::WrapF(r.error(), "failed to parse bool in attribute '{}'", key));
    return {false, false};
  }
  return {*r, true};
}

std::pair<Time, bool> AttrUtility::GetUnixTime(std::string_view key, bool require) {
  auto [n, ok] = GetInt64(key, require);
  // The zero Time is also what a real 0 gives; only the flag tells the two apart.
  if (!ok) return {Time{}, false};
  return {fromEpoch<std::chrono::seconds>(n), true};
}

std::pair<Time, bool> AttrUtility::GetUnixMilli(std::string_view key, bool require) {
  auto [n, ok] = GetInt64(key, require);
  if (!ok) return {Time{}, false};
  return {fromEpoch<std::chrono::milliseconds>(n), true};
}

// A value that is present but no JID gives nullopt too, but it also lands in Errors and so fails a
// later OK().
std::optional<types::JID> AttrUtility::OptionalJID(std::string_view key) {
  auto [j, ok] = GetJID(key, false);
  if (!ok) return std::nullopt;
  return j;
}

tessera::Error AttrUtility::Error() const {
  if (Errors.empty()) return {};
  // The list is copied, so problems met by later reads don't show up in an error already handed
  // out.
  return MakeError<ErrorList>(Errors);
}

}  // namespace tessera::binary
