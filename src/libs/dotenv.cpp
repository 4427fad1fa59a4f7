/*
 * Turns the text of a settings file into a map from key to value, in one pass from top to bottom.
 * ParseEnv first drops the carriage return of each CRLF pair, then reads one entry per round and
 * moves pos past the line where it ended. Double-quoted and bare values go through expand, which
 * looks names up in the map built so far; single-quoted ones are copied as they are. The first
 * malformed entry ends the parse with an error and no map.
 */
#include "libs/dotenv.hpp"

#include <algorithm>

namespace lintas {
namespace {

using tessera::Error;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
// Blanks count as key characters so that "KEY = value" reaches its separator; ParseEnv trims them
// off the key afterwards.
bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         isBlank(c);
}
// Lower case is left out: "$path" is no reference and stays as written, and "$HOMEdir" is HOME
// followed by "dir".
bool isRefChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string quoteChar(char c) {
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
  }
  auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7f) return fmt::format("'\\x{:02x}'", u);
  return fmt::format("'{}'", c);
}

int lineOf(std::string_view text, size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + std::min(pos, text.size()), '\n'));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Copies s to out, expanding $NAME and ${NAME} from vars. With escapes, the
// double-quote rules apply too: \n and \r are line breaks, \$ keeps the
// reference literally and a backslash before anything else is dropped.
// Without escapes only \$ is special.
std::string expand(std::string_view s, const EnvMap& vars, bool escapes) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == '$') {
        out += '$';  // the name after it is copied as plain text
        i += 2;
        continue;
      }
      if (escapes) {
        out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        i += 2;
        continue;
      }
    }
    if (c == '$') {
      size_t j = i + 1;
      bool braced = j < s.size() && s[j] == '{';
      if (braced) ++j;
      size_t nameStart = j;
      while (j < s.size() && isRefChar(s[j])) ++j;
      size_t nameEnd = j;
      // The name must not be empty and an opened brace must be closed. Otherwise, as in "${A", the
      // dollar sign is copied below and the rest follows as plain text.
      bool ok = nameEnd > nameStart && (!braced || (j < s.size() && s[j] == '}'));
      if (ok) {
        if (braced) ++j;
        auto it = vars.find(std::string(s.substr(nameStart, nameEnd - nameStart)));
        // An unknown name expands to nothing. The inserted value is not scanned again, so a "$"
        // inside it stays literal.
        if (it != vars.end()) out += it->second;
        i = j;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

tessera::Result<EnvMap> ParseEnv(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text += input[i];
  }
  const size_t n = text.size();
  auto lineEnd = [&](size_t from) {
    size_t e = text.find('\n', from);
    return e == std::string::npos ? n : e;
  };

  EnvMap vars;
  size_t pos = 0;
  while (pos < n) {
    while (pos < n && isBlank(text[pos])) ++pos;
    if (pos >= n) break;
    if (text[pos] == '\n' || text[pos] == '#') {
      pos = lineEnd(pos) + 1;
      continue;
    }
    if (text.compare(pos, 6, "export") == 0 && pos + 6 < n && isBlank(text[pos + 6])) {
      pos += 6;
      while (pos < n && isBlank(text[pos])) ++pos;
    }

    size_t keyStart = pos;
    while (pos < n && isKeyChar(text[pos])) ++pos;
    if (pos >= n || (text[pos] != '=' && text[pos] != ':')) {
      char bad = pos < n ? text[pos] : '\n';
      return Error::Format("unexpected character {} in variable name near line {}", quoteChar(bad),
                           lineOf(text, keyStart));
    }
    std::string key(trim(std::string_view(text).substr(keyStart, pos - keyStart)));
    ++pos;
    const size_t afterSep = pos;
    while (pos < n && isBlank(text[pos])) ++pos;

    std::string value;
    char q = pos < n ? text[pos] : '\0';
    if (q == '\'' || q == '"') {
      size_t close = pos + 1;
      for (;; ++close) {
        close = text.find(q, close);
        if (close == std::string::npos) break;
        // Inside double quotes, a quote right after a backslash does not close the value; in
        // single quotes the next quote always does. The search passes over line feeds, so a quoted
        // value may span lines.
        if (q == '\'' || text[close - 1] != '\\') break;
      }
      if (close == std::string::npos) {
        return Error::Format("unterminated quoted value for key {} near line {}", key, lineOf(text, keyStart));
      }
      std::string_view inner = std::string_view(text).substr(pos + 1, close - pos - 1);
      value = q == '\'' ? std::string(inner) : expand(inner, vars, true);
      pos = lineEnd(close + 1) + 1;  // anything after the closing quote is ignored
    } else {
      size_t end = lineEnd(afterSep);
      // Taken from afterSep, not pos, so that a blank after the separator is still there for the
      // comment test: "K= #x" gives an empty value, "K=#x" gives "#x".
      std::string_view raw = std::string_view(text).substr(afterSep, end - afterSep);
      // A comment starts at the last "#" that follows a blank, also the
      // blank right after the "=".
      for (size_t i = raw.size(); i-- > 1;) {
        if (raw[i] == '#' && isBlank(raw[i - 1])) {
          raw = raw.substr(0, i);
          break;
        }
      }
      value = expand(trim(raw), vars, false);
      pos = end + 1;
    }
    // A repeated key replaces the earlier value but can still use it: "A=1" and then "A=${A}2"
    // leaves "12".
    vars[key] = std::move(value);
  }
  return vars;
}

}  // namespace lintas
