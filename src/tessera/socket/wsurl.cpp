/*
 * Parses WebSocket and proxy addresses into a WSURL and picks a proxy from the environment. Both
 * public parsers share parse, whose proxy flag decides which schemes, default ports and user info
 * are accepted; parse leaves host and port to parseAuthority. ProxyFromEnvironment parses the
 * WebSocket address first, gives up if NO_PROXY covers its host, and otherwise returns the
 * variable's text unparsed; an empty result means no proxy, also when the address is invalid.
 */
#include "tessera/socket/wsurl.hpp"

#include <cctype>
#include <cstdlib>

#include "tessera/socket/framesocket.hpp"

namespace tessera::socket {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a % with two hex digits after it is decoded: "a%40b" gives "a@b", while "50%" and "%zz"
    // stay as they are. The digit test also keeps std::stoi from throwing.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits "[userinfo@]host[:port]" into w; false when malformed.
bool parseAuthority(const std::string& auth, WSURL& w) {
  std::string hostport = auth;
  // The last @ splits, so "a@b@host" gives user info "a@b" and host "host".
  if (auto at = auth.rfind('@'); at != std::string::npos) {
    w.userinfo = percentDecode(auth.substr(0, at));
    hostport = auth.substr(at + 1);
  }
  std::string port;
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:8080" close is 4, so the host is "::1" and rest is ":8080".
    w.host = hostport.substr(1, close - 1);
    std::string rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else if (auto colon = hostport.find(':'); colon != std::string::npos) {
    w.host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  } else {
    w.host = hostport;
  }
  if (w.host.empty()) return false;
  if (!port.empty()) {
    // At most five digits keep std::stoi in range; values such as 0 and 65536 are then refused
    // below. A bare colon, as in "host:", leaves port empty, and parse fills in the scheme's
    // default.
    if (port.size() > 5) return false;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    int n = std::stoi(port);
    if (n <= 0 || n > 65535) return false;
    w.port = port;
  }
  return true;
}

Result<WSURL> parse(const std::string& url, bool proxy) {
  WSURL w;
  std::string rest;
  if (auto sep = url.find("://"); sep != std::string::npos) {
    w.scheme = lower(url.substr(0, sep));
    rest = url.substr(sep + 3);
  } else if (proxy) {
    w.scheme = "http";
    rest = url;
  } else {
    return Error::Format("invalid websocket address {:?}", url);
  }
  std::string defaultPort;
  if (!proxy && w.scheme == "wss") {
    w.tls = true;
    defaultPort = "443";
  } else if (!proxy && w.scheme == "ws") {
    defaultPort = "80";
  } else if (proxy && (w.scheme == "http")) {
    defaultPort = "80";
  } else if (proxy && (w.scheme == "socks5" || w.scheme == "socks5h")) {
    defaultPort = "1080";
  } else {
    return Error::Format("unsupported {} scheme {:?}", proxy ? "proxy" : "websocket", w.scheme);
  }
  auto slash = rest.find_first_of("/?");
  std::string auth = rest.substr(0, slash);
  w.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (w.target[0] == '?') w.target = "/" + w.target;
  if (!parseAuthority(auth, w)) return Error::Format("invalid {} address", proxy ? "proxy" : "websocket");
  if (!proxy && !w.userinfo.empty()) return Error::New("invalid websocket address");
  if (w.port.empty()) w.port = defaultPort;
  return w;
}

std::string env(const char* upper, const char* lowerName) {
  // A variable that is set but empty counts as unset, so the lower-case name is still tried.
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lowerName); v && *v) return v;
  return {};
}

// NO_PROXY: comma-separated hosts or domain suffixes; "*" disables proxies.
bool bypassed(const std::string& host) {
  std::string list = env("NO_PROXY", "no_proxy");
  std::string h = lower(host);
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string entry = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front()))) entry.erase(0, 1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back()))) entry.pop_back();
    entry = lower(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto colon = entry.find(':'); colon != std::string::npos && entry.find(']') == std::string::npos) {
      entry = entry.substr(0, colon);
    }
    if (entry[0] == '.') entry.erase(0, 1);
    if (h == entry) return true;
    // A suffix counts only at a label boundary: entry "example.com" covers "a.example.com", where
    // a dot stands before the suffix, but not "badexample.com", where a d does.
    if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
        h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<WSURL> ParseWSURL(const std::string& url) { return parse(url, false); }
Result<WSURL> ParseProxyURL(const std::string& url) { return parse(url, true); }

std::string ProxyFromEnvironment(const std::string& url) {
  auto u = ParseWSURL(url);
  if (!u.ok()) return {};
  if (bypassed(u->host)) return {};
  std::string p = u->tls ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (p.empty()) p = env("ALL_PROXY", "all_proxy");
  return p;
}

}  // namespace tessera::socket
