// Downloading media and blobs: the host list, the attempts with their waits,
// the check of the file and its decryption.
#include "tessera/download.hpp"

#include "tessera/libcurl.hpp"
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>

#include "tessera/client.hpp"
#include "tessera/errors.hpp"
#include "tessera/httpclient.hpp"
#include "tessera/mediacrypto.hpp"
#include "tessera/pair_adv.hpp"

namespace tessera {

// These serve as patterns for Is: DownloadHTTPError::Matches compares the status alone, so an
// error from a real answer matches whatever its Retry-After was.
const Error ErrMediaDownloadFailedWith403 = NewDownloadHTTPError(403);
const Error ErrMediaDownloadFailedWith404 = NewDownloadHTTPError(404);
const Error ErrMediaDownloadFailedWith410 = NewDownloadHTTPError(410);
const Error ErrMediaTooLarge = Error::New("media file exceeds the download size limit");
const Error ErrNoMediaHosts = Error::New("media connection lists no hosts");
const Error ErrHistorySyncTooLarge = Error::New("history sync data exceeds the size limit");

namespace {

// "<cause><sep><detail>": the cause first, still matched through.
class DetailedError final : public ErrorDetail {
 public:
  DetailedError(Error cause, std::string sep, std::string detail)
      : cause_(std::move(cause)), sep_(std::move(sep)), detail_(std::move(detail)) {}
  std::string Text() const override { return cause_.Message() + sep_ + detail_; }
  const Error* Cause() const override { return &cause_; }

 private:
  Error cause_;
  std::string sep_, detail_;
};

Error detailed(const Error& cause, std::string sep, std::string detail) {
  return MakeError<DetailedError>(cause, std::move(sep), std::move(detail));
}

// A text shorter than the prefix is simply unequal, because substr stops at its end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// '+' and '/' have meanings of their own in a URL, so the hash in the query uses '-' and '_'
// instead. Other characters stay as they are.
std::string base64URL(std::span<const uint8_t> data) {
  std::string s = Base64Std(data);
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

// The last test catches a context that ended with an error other than the two standard ones.
bool isCancellation(const Error& err, const Context& ctx) {
  return err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded) || (ctx.Err() && err == ctx.Err());
}

// Whether another attempt may help: a passing network failure or an answer
// that says "later".
bool retryable(const Error& err, const Context& ctx) {
  if (ctx.Err() || isCancellation(err, ctx)) return false;
  // For a transport error this line decides alone; the text test after it is for errors of other
  // types that carry the same message.
  if (auto* t = err.As<HTTPTransportError>()) return t->Temporary || startsWith(t->Message, "stream error:");
  if (startsWith(err.Message(), "stream error:")) return true;
  if (auto* h = err.As<DownloadHTTPError>()) {
    // That is 429, 502, 503 and 504. A plain 500 is not tried again on the same host, though
    // DownloadMediaWithPath still moves on to the next one.
    return h->StatusCode == 429 || (h->StatusCode >= 502 && h->StatusCode <= 504);
  }
  return false;
}

std::string formatWait(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // 2000 ms prints as "2s" and 1500 ms as "1500ms"; anything below a millisecond is cut off.
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace

std::string DownloadHTTPError::Text() const { return fmt::format("download failed with status code {}", StatusCode); }

bool DownloadHTTPError::Matches(const ErrorDetail& target) const {
  auto* other = dynamic_cast<const DownloadHTTPError*>(&target);
  return other && other->StatusCode == StatusCode;
}

Error NewDownloadHTTPError(int status, std::optional<std::string> retryAfter) {
  return MakeError<DownloadHTTPError>(status, std::move(retryAfter));
}

// The views point at literals and stay valid for good. An unknown type gives an empty view, which
// callers have to expect.
std::string_view GetMMSType(std::string_view mediaType) {
  if (mediaType == MediaImage) return "image";
  if (mediaType == MediaAudio) return "audio";
  if (mediaType == MediaVideo) return "video";
  if (mediaType == MediaDocument) return "document";
  if (mediaType == MediaHistory) return "md-msg-hist";
  if (mediaType == MediaAppState) return "md-app-state";
  if (mediaType == MediaLinkThumbnail) return "thumbnail-link";
  return {};
}

// The result also goes into ExpandMediaKey, so a wrong type here means wrong keys, not just a
// wrong label. Stickers count as images. No class leads to MediaLinkThumbnail; such a message has
// to set OwnMediaType.
std::string_view MediaTypeOfClass(std::string_view cls) {
  if (cls == "ImageMessage" || cls == "StickerMessage" || cls == "StickerMetadata") return MediaImage;
  if (cls == "AudioMessage") return MediaAudio;
  if (cls == "VideoMessage") return MediaVideo;
  if (cls == "DocumentMessage") return MediaDocument;
  if (cls == "HistorySyncNotification") return MediaHistory;
  if (cls == "ExternalBlobReference") return MediaAppState;
  return {};
}

// Sets no URL, so Download fetches the notification's file by its direct path.
DownloadableMessage AsDownloadable(const proto::HistorySyncNotification& n) {
  DownloadableMessage d;
  d.Class = "HistorySyncNotification";
  d.DirectPath = n.directpath();
  d.MediaKey.assign(n.mediakey().begin(), n.mediakey().end());
  d.FileSHA256.assign(n.filesha256().begin(), n.filesha256().end());
  d.FileEncSHA256.assign(n.fileencsha256().begin(), n.fileencsha256().end());
  // A length that does not fit is as good as none.
  if (n.has_filelength() && n.filelength() <= static_cast<uint64_t>(INT64_MAX)) {
    d.FileLength = static_cast<int64_t>(n.filelength());
  }
  return d;
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  // Digits alone are a number of seconds, so "120" is two minutes. Everything else, "-5" included,
  // is tried as a date.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t secs = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
    // Too many digits to count: as long as can be.
    if (ec == std::errc::result_out_of_range) return std::chrono::seconds(INT64_MAX / 2);
    if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
    return std::chrono::seconds(secs);
  }
  // curl_getdate needs a terminated string, which a string_view does not promise.
  std::string s(value);
  // libcurl is loaded at run time. Without it a date cannot be read and counts as no value, while
  // plain seconds still work.
  if (!LoadLibCurl()) return std::nullopt;
  time_t at = curl().curl_getdate(s.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  auto diff = std::chrono::system_clock::from_time_t(at) - now;
  // A date already past means no wait, never a negative one.
  if (diff <= decltype(diff)::zero()) return std::chrono::seconds(0);
  // Rounded up so that the retry does not come before the named time: 1.2 s left becomes 2 s.
  return std::chrono::ceil<std::chrono::seconds>(diff);
}

size_t MediaDownloadLimit(int64_t fileLength, size_t unknownLengthCap) {
  // A negative length means unknown, here as in the functions below.
  if (fileLength < 0) return unknownLengthCap;
  const auto len = static_cast<uint64_t>(fileLength);
  // Past this even the padded size does not fit; nothing that large is read.
  if (len > (uint64_t{1} << 40)) return unknownLengthCap;
  // The next multiple of 16 strictly above len, since padding adds at least one byte: 100 gives
  // 112, and 96 gives 112 as well. The limit for both is then 128 plus MediaMACLength.
  const uint64_t padded = (len / 16 + 1) * 16;
  return static_cast<size_t>(padded + 16 + MediaMACLength);
}

// ---- the client's downloads ------------------------------------------------

Result<MediaBytes> Client::Download(const Context& ctx, const DownloadableMessage& msg) {
  // A type set on the message wins over the one its class implies.
  std::string mediaType = msg.OwnMediaType.empty() ? std::string(MediaTypeOfClass(msg.Class)) : msg.OwnMediaType;
  if (mediaType.empty()) return detailed(ErrUnknownMediaType, " ", msg.Class.empty() ? "<none>" : msg.Class);
  const bool legacyURL = startsWith(msg.URL, LegacyWebMediaHostPrefix);
  // A usable URL is the only source tried: if it fails, the error goes back to the caller and the
  // direct path is not used. A URL on the old web host is passed over in favour of the direct
  // path.
  if (!msg.URL.empty() && !legacyURL) {
    return downloadAndDecrypt(ctx, msg.URL, msg.MediaKey, msg.FileLength, mediaType, msg.FileEncSHA256,
                              msg.FileSHA256);
  }
  if (!msg.DirectPath.empty()) {
    return DownloadMediaWithPath(ctx, msg.DirectPath, msg.FileEncSHA256, msg.FileLength, msg.FileSHA256,
                                 msg.MediaKey, mediaType, GetMMSType(mediaType));
  }
  if (legacyURL) Log->Warnf("No direct path for media on the old web host {}", RedactURL(msg.URL));
  return ErrNoURLPresent;
}

Result<MediaBytes> Client::DownloadMediaWithPath(const Context& ctx, const std::string& directPath,
                                                 std::span<const uint8_t> encFileHash, int64_t fileLength,
                                                 std::span<const uint8_t> fileHash, std::span<const uint8_t> mediaKey,
                                                 std::string_view mediaType, std::string_view mmsType) {
  auto conn = refreshMediaConn(ctx, false);
  if (!conn) return Error::Wrap("failed to refresh media connections", conn.error());
  if (mmsType.empty()) mmsType = GetMMSType(mediaType);
  // A reference into what conn holds, so conn has to live until the loop is done.
  const auto& hosts = (*conn)->Hosts;
  if (hosts.empty()) return ErrNoMediaHosts;
  for (size_t i = 0; i < hosts.size(); ++i) {
    // The parameters are joined with '&' from the start, so directPath has to bring its own '?'
    // query.
    std::string url = fmt::format("https://{}{}&hash={}&mms-type={}&__wa-mms=", hosts[i].Hostname, directPath,
                                  base64URL(encFileHash), mmsType);
    // Each host gets its own round of attempts: with three hosts and MaxAttempts at 5, up to 15
    // requests can go out.
    auto data = downloadAndDecrypt(ctx, url, mediaKey, fileLength, mediaType, encFileHash, fileHash);
    if (data.ok()) return data;
    const Error& err = data.error();
    // Another host would serve the same file or give the same answer, or the caller has stopped
    // waiting. These errors go back unwrapped; others, such as a 500 or a failed connection, move
    // on to the next host.
    if (err.Is(ErrFileLengthMismatch) || err.Is(ErrInvalidMediaSHA256) || err.Is(ErrMediaTooLarge) ||
        err.Is(ErrMediaDownloadFailedWith403) || err.Is(ErrMediaDownloadFailedWith404) ||
        err.Is(ErrMediaDownloadFailedWith410) || isCancellation(err, ctx)) {
      return data;
    }
    if (i + 1 == hosts.size()) return Error::Wrap("failed to download media from last host", err);
    Log->Warnf("Failed to download media: {}, trying with next host...", format_as(err));
  }
  return ErrNoMediaHosts;  // not reached
}

namespace {

// Up to MaxAttempts GETs of url. For an encrypted file the body is checked
// against encFileHash and its MAC split off into mac.
Result<MediaBytes> fetchWithRetries(Client& cli, const Context& ctx, const std::string& url,
                                    std::span<const uint8_t> encFileHash, int64_t fileLength, MediaBytes& mac) {
  const std::string origin(MediaRequestOrigin);
  HTTPRequest req{url, {{"Origin", origin}, {"Referer", origin + "/"}},
                  MediaDownloadLimit(fileLength, cli.Media.MaxUnknownLengthDownload)};
  // Counted from 1 and compared after the request, so at least one GET is made even if MaxAttempts
  // is 0.
  for (int attempt = 1;; ++attempt) {
    Error err;
    auto resp = cli.Media.HTTP->Get(ctx, req);
    if (!resp.ok()) {
      err = resp.error();
      // Passing the limit is final and not retried. With a known length the file is not the one
      // announced; without one it is merely larger than MaxUnknownLengthDownload allows.
      if (err.Is(ErrHTTPBodyTooLarge)) {
        if (fileLength >= 0) {
          return detailed(ErrFileLengthMismatch, ": ",
                          fmt::format("expected {}, got more than {} bytes of file", fileLength, req.MaxBodySize));
        }
        return detailed(ErrMediaTooLarge, ": ", fmt::format("more than {} bytes", req.MaxBodySize));
      }
    } else if (resp->Status != 200) {
      err = NewDownloadHTTPError(resp->Status, resp->RetryAfter);
    } else {
      MediaBytes body = std::move(resp->Body);
      // Without an encrypted hash the body is returned as it came and mac stays empty, which
      // downloadAndDecrypt looks at afterwards.
      if (encFileHash.empty()) return body;
      // A body that fails this check is not fetched again here; the error leaves the loop at once.
      if (auto e = SplitEncryptedFile(body, encFileHash, mac)) return e;
      return body;
    }
    if (attempt >= cli.Media.MaxAttempts || !retryable(err, ctx)) return err;

    // Without a Retry-After the wait grows by a second per attempt: 1 s after the first, 2 s after
    // the second, up to MaxRetryWait.
    Duration wait = std::chrono::seconds(attempt);
    if (auto* h = err.As<DownloadHTTPError>(); h && h->RetryAfter) {
      // A readable Retry-After replaces the growing wait, even with 0 for an immediate retry; an
      // unreadable one leaves it in place.
      if (auto ra = ParseRetryAfter(*h->RetryAfter, std::chrono::system_clock::now())) {
        wait = *ra > cli.Media.MaxRetryWait ? Duration(cli.Media.MaxRetryWait) : Duration(*ra);
      }
    }
    if (wait > cli.Media.MaxRetryWait) wait = cli.Media.MaxRetryWait;
    cli.Log->Warnf("Failed to download media due to network error: {}, retrying in {}...", format_as(err),
                   formatWait(wait));
    if (cli.Media.Sleep) cli.Media.Sleep(wait, ctx);
    else ctx.WaitFor(wait);
    // The wait may have ended because the context did; without this test one more request would go
    // out.
    if (auto cerr = ctx.Err()) return cerr;
  }
}

}  // namespace

Result<MediaBytes> Client::downloadAndDecrypt(const Context& ctx, const std::string& url,
                                              std::span<const uint8_t> mediaKey, int64_t fileLength,
                                              std::string_view mediaType, std::span<const uint8_t> encFileHash,
                                              std::span<const uint8_t> fileHash) {
  MediaKeys keys;
  // The key is expanded before anything is fetched, so one that cannot be used fails without a
  // download.
  if (!mediaKey.empty()) {
    auto k = ExpandMediaKey(mediaKey, mediaType);
    if (!k.ok()) return Error::Wrap("failed to expand media key", k.error());
    keys = *k;
  }
  MediaBytes mac;
  auto fetched = fetchWithRetries(*this, ctx, url, encFileHash, fileLength, mac);
  if (!fetched.ok()) return fetched.error();
  MediaBytes data = std::move(fetched).value();
  // With no key, no encrypted hash and no MAC, the body is already the plain file and goes
  // straight to the checks below.
  if (!mediaKey.empty() || !encFileHash.empty() || !mac.empty()) {
    Error err = CheckAndDecryptMedia(keys, data, mac);
    OPENSSL_cleanse(&keys, sizeof keys);
    if (err) return err;
  }
  // Compared after decryption because fileLength is the plain size, without padding or MAC. The
  // limit used while fetching leaves room for both, so it does not catch small differences.
  if (fileLength >= 0 && static_cast<uint64_t>(fileLength) != data.size()) {
    return detailed(ErrFileLengthMismatch, ": ", fmt::format("expected {}, got {}", fileLength, data.size()));
  }
  // The size is settled first because CRYPTO_memcmp reads 32 bytes from both sides whatever the
  // span holds.
  if (fileHash.size() == 32) {
    auto sum = MediaSHA256(data);
    if (CRYPTO_memcmp(sum.data(), fileHash.data(), 32) != 0) return ErrInvalidMediaSHA256;
  }
  return data;
}

}  // namespace tessera
