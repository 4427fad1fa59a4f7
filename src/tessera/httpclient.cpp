/*
 * Runs one blocking HTTPS GET per call on a fresh libcurl handle. Get loads the library, builds
 * the header list, sets the options and performs the transfer, during which curl calls onHeader,
 * onBody and onProgress on the calling thread. These share a Transfer on Get's stack: onHeader
 * records the status and announced length that onBody relies on, and either one can stop the
 * transfer by setting tooLarge. Get then turns the outcome into a response or an error, looking at
 * cancellation and the size limit before curl's own code.
 */
#include "tessera/httpclient.hpp"

#include "tessera/libcurl.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tessera {

const Error ErrHTTPBodyTooLarge = Error::New("response body exceeds the size limit");

// Cuts at the first '?', so "a?b=c" becomes "a"; a URL without one comes back unchanged.
std::string RedactURL(const std::string& url) {
  auto q = url.find('?');
  return q == std::string::npos ? url : url.substr(0, q);
}

namespace {

// The deleters go through the loaded table. That holds because a handle or list exists only after
// LoadLibCurl has succeeded in Get.
struct EasyDeleter {
  void operator()(CURL* c) const { curl().curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().curl_slist_free_all(l); }
};

// What the callbacks of one transfer share.
struct Transfer {
  // Borrowed from Get's caller; it must stay alive until curl_easy_perform returns.
  const Context* ctx;
  size_t maxBody;
  HTTPResponse resp;
  int status = 0;  // of the answer being read (redirects come first)
  std::optional<size_t> contentLength;
  // Tells a stop at the size limit from other failures, since curl reports just a generic write
  // error when a callback refuses data.
  bool tooLarge = false;
};

// Only s is lowered, so prefix must be given in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// curl calls this once per header line, status lines included. Returning anything but size * n
// makes curl break off the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (after a redirect or a 100): forget the previous one's.
    t->resp.RetryAfter.reset();
    t->contentLength.reset();
    // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200. A line
    // without a space gives 0, so its body is not kept.
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (startsWithNoCase(line, "retry-after:")) {
    t->resp.RetryAfter = trim(line.substr(12));
  } else if (startsWithNoCase(line, "content-length:")) {
    std::string v = trim(line.substr(15));
    char* end = nullptr;
    unsigned long long len = std::strtoull(v.c_str(), &end, 10);
    // Accepts the value only if the number runs to its end; otherwise the length stays unknown and
    // onBody enforces the limit alone.
    if (!v.empty() && end && *end == '\0') {
      t->contentLength = static_cast<size_t>(len);
      // A body announced larger than allowed is not waited for.
      if (t->status == 200 && len > t->maxBody) {
        t->tooLarge = true;
        return 0;
      }
    }
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Claiming the whole length lets curl read on, so the body of a redirect or an error page is
  // drained without counting against the limit.
  if (t->status != 200) return len;  // not kept
  auto& body = t->resp.Body;
  // Tested before the insert, so Body holds at most maxBody bytes even when no length was
  // announced or the announced one was too small.
  if (body.size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  // One allocation of the announced size, so the buffer never doubles.
  if (body.empty() && t->contentLength && *t->contentLength <= t->maxBody) body.reserve(*t->contentLength);
  body.insert(body.end(), reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
  return len;
}

// curl calls this regularly, also while no data arrives, so a cancelled context is noticed during
// a stall. A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

bool temporary(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

}  // namespace

HTTPClient::HTTPClient(HTTPClientOptions opts) : opts_(std::move(opts)) {
  // The environment is read once, here; a later change to it does not affect this client. A CAFile
  // given in the options wins.
  if (opts_.CAFile.empty()) {
    if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) opts_.CAFile = env;
  }
}

Result<HTTPResponse> HTTPClient::Get(const Context& ctx, const HTTPRequest& req) const {
  if (auto err = ctx.Err()) return err;
  if (auto lib = LoadLibCurl(); !lib) return Error::Wrap("failed to start HTTP request", lib.error());
  std::unique_ptr<CURL, EasyDeleter> h(curl().curl_easy_init());
  if (!h) return Error::New("failed to create HTTP request handle");
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [k, v] : req.Headers) {
    std::string line = k + ": " + v;
    // Append returns the list's head, so ownership moves by release and reset without freeing. On
    // failure the old list still belongs to headers and is freed on return.
    curl_slist* next = curl().curl_slist_append(headers.get(), line.c_str());
    if (!next) return Error::New("failed to build HTTP request headers");
    (void)headers.release();
    headers.reset(next);
  }

  Transfer t{&ctx, req.MaxBodySize, {}, 0, std::nullopt, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  // Every option must take: a libcurl that refused one (an older one
  // without the https-only restriction, say) must not download without it.
  CURLcode setRc = CURLE_OK;
  int refused = 0;
  // After the first refusal the remaining calls do nothing, so setRc and refused keep describing
  // the option that failed.
  auto set = [&](CURLoption opt, auto value) {
    if (setRc != CURLE_OK) return;
    setRc = curl().curl_easy_setopt(c, opt, value);
    if (setRc != CURLE_OK) refused = static_cast<int>(opt);
  };
  set(CURLOPT_URL, req.URL.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.CAFile.empty()) set(CURLOPT_CAINFO, opts_.CAFile.c_str());
  if (!opts_.Proxy.empty()) set(CURLOPT_PROXY, opts_.Proxy.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(opts_.ConnectTimeout.count()));
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts_.StallTimeout.count()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, onProgress);
  set(CURLOPT_XFERINFODATA, &t);
  set(CURLOPT_ERRORBUFFER, errbuf);
  if (setRc != CURLE_OK) {
    return Error::Format("failed to set up HTTP request: libcurl refused option {}: {}", refused,
                         curl().curl_easy_strerror(setRc));
  }

  CURLcode rc = curl().curl_easy_perform(c);
  // Cancellation is reported as the context's own error and not as a transport failure.
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return ctx.Err();
  // Must come before the rc test: a stop at the limit also leaves rc set to an error and would
  // otherwise read as a broken transfer.
  if (t.tooLarge) return ErrHTTPBodyTooLarge;
  if (rc != CURLE_OK) {
    // errbuf has the more specific text when curl filled it; otherwise the general text for the
    // code is used.
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl().curl_easy_strerror(rc));
    std::string text = rc == CURLE_HTTP2_STREAM ? "stream error: " + why
                                                : "failed to GET " + RedactURL(req.URL) + ": " + why;
    return MakeError<HTTPTransportError>(static_cast<int>(rc), std::move(text), temporary(rc));
  }
  // After redirects this is the status of the last answer.
  long status = 0;
  curl().curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.resp.Status = static_cast<int>(status);
  if (t.resp.Status != 200) t.resp.Body.clear();
  return std::move(t.resp);
}

}  // namespace tessera
