#pragma once
// Parsing of WebSocket and proxy addresses.
#include <string>

#include "tessera/util/result.hpp"

namespace tessera::socket {

struct WSURL {
  std::string scheme;    // "ws", "wss", "http", "socks5", "socks5h"
  bool tls = false;
  std::string host;      // without brackets for IPv6 literals
  std::string port;      // defaulted from the scheme
  std::string target;    // path and query, at least "/"
  std::string userinfo;  // "user:pass" (percent-decoded), proxies only
};

// "ws://host[:port]/path" or "wss://...".
Result<WSURL> ParseWSURL(const std::string& url);
// "http://[user:pass@]host[:port]", "socks5://..." or "socks5h://...". A
// value without a scheme is taken as http.
Result<WSURL> ParseProxyURL(const std::string& url);

}  // namespace tessera::socket
