// XML-like rendering of nodes for logs and diagnostics.
#include <fmt/format.h>

#include <algorithm>

#include "tessera/binary/node.hpp"

namespace tessera::binary {

namespace {

// Decodes one UTF-8 sequence at s[i]; gives the code point and its length,
// or length 0 when the sequence is invalid.
std::pair<uint32_t, size_t> decodeUTF8(std::string_view s, size_t i) {
  // The cast keeps bytes from 0x80 up positive where char is signed, so the masks and comparisons
  // below work on values 0 to 255.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len;
  uint32_t cp;
  // The high bits of the lead byte give the length, its low bits start the code point. A stray
  // continuation byte such as 0x80 fits no case and is invalid.
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return {0, 0};
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Smallest code point that needs each length, indexed by len. C0 80 decodes to 0, below the 0x80
  // for two bytes, and is refused as overlong; surrogates are refused too.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Control, format, separator and private-use characters are not printable;
// everything else (letters, marks, numbers, punctuation, symbols) is. The
// ASCII space is the one printable space.
bool printableRune(uint32_t cp) {
  if (cp == ' ') return true;
  // Line feed and tab fall in the first range, so bytes that hold one are not shown as text.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0)) return false;
  if (cp < 0x7F) return true;
  switch (cp) {
    case 0xAD: case 0x61C: case 0x6DD: case 0x70F: case 0x1680: case 0x180E:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
    case 0x110BD: case 0x110CD: case 0xE0001:
      return false;
    default:
      break;
  }
  if (cp >= 0x600 && cp <= 0x605) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Ignoring the lowest bit catches the last two code points of every plane: 0x1FFFE and 0x1FFFF
  // both mask to 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xF0000) return false;
  if (cp >= 0x1D173 && cp <= 0x1D17A) return false;
  if (cp >= 0xE0020 && cp <= 0xE007F) return false;
  return true;
}

bool printable(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeUTF8(s, i);
    if (len == 0 || !printableRune(cp)) return false;
    i += len;
  }
  return true;
}

// Gives at least one line: an empty text gives one empty line, and "a\n" gives "a" and an empty
// line.
std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find('\n', start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Without indent the text stays a single entry, its line feeds written as backslash and n, so that
// a node takes one log line.
void textLines(std::string_view text, bool indent, std::vector<std::string>& out) {
  if (indent) {
    for (auto& l : splitLines(text)) out.push_back(std::move(l));
    return;
  }
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    if (c == '\n') line += "\\n";
    else line.push_back(c);
  }
  out.push_back(std::move(line));
}

void bytesLines(const Bytes& b, bool indent, std::vector<std::string>& out) {
  if (printable(b.view())) {
    textLines(b.view(), indent, out);
    return;
  }
  if (static_cast<int64_t>(b.size()) > MaxBytesToPrintAsHex.load(std::memory_order_relaxed)) {
    out.push_back(fmt::format("<!-- {} bytes -->", b.size()));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(b.size() * 2);
  for (uint8_t c : b) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 0xF]);
  }
  if (!indent) {
    out.push_back(std::move(hex));
    return;
  }
  // 80 digits are 40 bytes, so 100 bytes give lines of 80, 80 and 40 digits.
  for (size_t i = 0; i < hex.size(); i += 80) out.push_back(hex.substr(i, 80));
}

// Sorting the finished key="value" texts makes the output the same whatever order the attributes
// are iterated in.
std::string attributeText(const Attrs& attrs) {
  if (attrs.empty()) return "";
  std::vector<std::string> parts;
  parts.reserve(attrs.size());
  for (const auto& [k, v] : attrs) parts.push_back(fmt::format("{}=\"{}\"", k, v.DefaultText()));
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) {
    out.push_back(' ');
    out += p;
  }
  return out;
}

std::vector<std::string> contentLines(const Value& content, bool indent) {
  std::vector<std::string> lines;
  if (content.IsNil()) return lines;
  if (const auto* nodes = content.AsNodes()) {
    for (const auto& child : *nodes) {
      for (auto& l : splitLines(child.XMLString())) lines.push_back(std::move(l));
    }
  } else if (const auto* b = content.AsBytes()) {
    bytesLines(*b, indent, lines);
  } else {
    textLines(content.DefaultText(), indent, lines);
  }
  // A single line stays between its tags. Child lines arrive already indented by their own
  // XMLString call, so each level adds two spaces: a grandchild's line ends up with four.
  if (indent && lines.size() > 1) {
    for (auto& l : lines) l.insert(0, "  ");
  }
  return lines;
}

}  // namespace

// Recurses through contentLines, which renders each child with this method. No content lines give
// <a/>, one gives <a>text</a>, and several, with indent on, put each line and the closing tag on
// lines of their own.
std::string Node::XMLString() const {
  bool indent = IndentXML.load(std::memory_order_relaxed);
  auto lines = contentLines(Content, indent);
  std::string out = "<" + Tag + attributeText(Attrs);
  if (lines.empty()) return out + "/>";
  std::string_view sep = indent && lines.size() > 1 ? "\n" : "";
  out += ">";
  out += sep;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  out += sep;
  out += "</" + Tag + ">";
  return out;
}

}  // namespace tessera::binary
