/*
 * Turns dialect names into Dialect values and builds the SQL fragments that depend on the dialect.
 * RewritePlaceholders adapts whole statements, while InList builds its list through Placeholder.
 * ByteaArray gives PostgreSQL one text argument where SQLite takes a list of placeholders. The
 * functions share no state.
 */
#include "tessera/store/sqlstore/dialect.hpp"

#include <algorithm>
#include <cctype>

namespace tessera::store::sqlstore {

Result<Dialect> ParseDialect(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // compare clamps to the length of lower, so a name shorter than the prefix simply doesn't match.
  auto starts = [&](std::string_view p) { return lower.compare(0, p.size(), p) == 0; };
  if (starts("postgres") || lower == "pgx") return Dialect::Postgres;
  if (starts("sqlite") || starts("litestream")) return Dialect::SQLite;
  return Error::Format("unknown dialect '{}'", name);
}

std::string_view DialectName(Dialect d) {
  return d == Dialect::Postgres ? "postgres" : "sqlite3";
}

std::string RewritePlaceholders(std::string_view sql, Dialect d) {
  if (d == Dialect::Postgres) return std::string(sql);
  std::string out;
  out.reserve(sql.size());
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
      continue;
    }
    // Only the "$" is replaced; the digits follow as ordinary characters, so "$12" becomes "?12"
    // and keeps its number.
    if (c == '$' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
      out += '?';
      continue;
    }
    out += c;
  }
  return out;
}

std::string Placeholder(Dialect d, int n) {
  return (d == Dialect::Postgres ? "$" : "?") + std::to_string(n);
}

// Numbers run on from first: on SQLite, first 2 and count 3 give "(?2, ?3, ?4)". A count of 0
// gives "()".
std::string InList(Dialect d, int first, size_t count) {
  std::string out = "(";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += Placeholder(d, first + static_cast<int>(i));
  }
  return out + ")";
}

std::string ByteaArray(const std::vector<std::vector<uint8_t>>& items) {
  // {"\\x0a0b",...}: each element in bytea's hex input form, quoted, with
  // the backslash doubled for the array parser.
  static const char* hex = "0123456789abcdef";
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += "\"\\\\x";
    for (uint8_t b : items[i]) {
      // High nibble first: 0xAB appends 'a' (10), then 'b' (11).
      out += hex[b >> 4];
      out += hex[b & 15];
    }
    out += '"';
  }
  return out + "}";
}

}  // namespace tessera::store::sqlstore
