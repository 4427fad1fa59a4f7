#pragma once
// HTTPClient: the client's HTTPS GET for media and blobs, on libcurl with
// OpenSSL. Certificates and host names are always verified; the trusted roots
// are the system's, or the PEM file named by SSL_CERT_FILE when that is set
// (OpenSSL's own convention); proxies come from the standard proxy variables
// (https_proxy, all_proxy, no_proxy), as for the WebSocket.
//
// A response body is read into memory only up to a limit that the caller
// gives, so a hostile or broken server cannot make the process hold more.
// Safe for concurrent use: every request uses a handle of its own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessera/util/context.hpp"
#include "tessera/util/result.hpp"

namespace tessera {

struct HTTPRequest {
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  // The body is refused (ErrHTTPBodyTooLarge) past this many bytes.
  size_t MaxBodySize = 0;
};

struct HTTPResponse {
  int Status = 0;
  // The "Retry-After" header as sent, when there was one.
  std::optional<std::string> RetryAfter;
  // Only read for status 200; other answers' bodies are discarded.
  std::vector<uint8_t> Body;
};

// A failure below HTTP (DNS, TCP, TLS, a broken transfer). Text: the step
// and curl's explanation; HTTP/2 stream failures read "stream error: ...".
class HTTPTransportError final : public ErrorDetail {
 public:
  HTTPTransportError(int code, std::string text, bool temporary)
      : Code(code), Message(std::move(text)), Temporary(temporary) {}
  int Code;  // the CURLcode
  std::string Message;
  // A network failure that may pass (refused or reset connection, time-out);
  // false for certificate failures and malformed answers.
  bool Temporary;
  std::string Text() const override { return Message; }
};

extern const Error ErrHTTPBodyTooLarge;  // "response body exceeds the size limit"

struct HTTPClientOptions {
  // PEM file of the trusted roots. Empty: SSL_CERT_FILE when set, else the
  // system store.
  std::string CAFile;
  // Proxy URL. Empty: the standard proxy variables.
  std::string Proxy;
  std::chrono::seconds ConnectTimeout{30};
  // A transfer slower than one byte per second for this long is broken off.
  std::chrono::seconds StallTimeout{60};
};

// Options that trust the roots in caFile (and nothing else changed).
inline HTTPClientOptions trustingOptions(std::string caFile) {
  HTTPClientOptions o;
  o.CAFile = std::move(caFile);
  return o;
}

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions opts = {});
  const HTTPClientOptions& Options() const { return opts_; }
  // One GET. A non-200 status is no error here; ctx ends the transfer.
  Result<HTTPResponse> Get(const Context& ctx, const HTTPRequest& req) const;

 private:
  HTTPClientOptions opts_;
};

// The URL without its query string, for messages (queries carry tokens).
std::string RedactURL(const std::string& url);

}  // namespace tessera
