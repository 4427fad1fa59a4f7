#pragma once
// Media and blob downloads: media types, the media connection, the
// descriptions of downloadable messages and the download errors. The
// download itself runs as Client methods (download.cpp, mediaconn.cpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/httpclient.hpp"
#include "tessera/proto/message.pb.h"
#include "tessera/util/context.hpp"
#include "tessera/util/error.hpp"

namespace tessera {

using MediaBytes = std::vector<uint8_t>;

// Media types: the HKDF info of a file's keys.
inline constexpr std::string_view MediaImage = "WhatsApp Image Keys";
inline constexpr std::string_view MediaVideo = "WhatsApp Video Keys";
inline constexpr std::string_view MediaAudio = "WhatsApp Audio Keys";
inline constexpr std::string_view MediaDocument = "WhatsApp Document Keys";
inline constexpr std::string_view MediaHistory = "WhatsApp History Keys";
inline constexpr std::string_view MediaAppState = "WhatsApp App State Keys";
inline constexpr std::string_view MediaLinkThumbnail = "WhatsApp Link Thumbnail Keys";

// The short name the media server knows a media type by; empty when unknown.
std::string_view GetMMSType(std::string_view mediaType);
// The media type of a downloadable message class ("ImageMessage"); empty
// when the class has none.
std::string_view MediaTypeOfClass(std::string_view messageClass);

// URLs on the old web media host are never fetched as they are: such a
// message is downloaded through its direct path. 24 characters.
inline constexpr std::string_view LegacyWebMediaHostPrefix = "https://web.whatsapp.net";
// "Origin" of media requests; "Referer" is the same followed by "/".
inline constexpr std::string_view MediaRequestOrigin = "https://web.whatsapp.com";

// What a downloadable message offers.
struct DownloadableMessage {
  // The Protocol Buffers class it came from ("HistorySyncNotification").
  std::string Class;
  // A media type the message names itself; empty: from Class.
  std::string OwnMediaType;
  std::string DirectPath;
  std::string URL;
  MediaBytes MediaKey;
  MediaBytes FileSHA256;
  MediaBytes FileEncSHA256;
  // -1 when the message gives no length.
  int64_t FileLength = -1;
};

DownloadableMessage AsDownloadable(const proto::HistorySyncNotification& n);

struct MediaConnHost {
  std::string Hostname;
};

// The server's answer to the media connection query.
struct MediaConn {
  std::string Auth;
  int64_t AuthTTL = 0;
  int64_t TTL = 0;  // seconds
  int64_t MaxBuckets = 0;
  std::chrono::system_clock::time_point FetchedAt{};
  std::vector<MediaConnHost> Hosts;

  std::chrono::system_clock::time_point Expiry() const { return FetchedAt + std::chrono::seconds(TTL); }
};

// A download answered with another status than 200. Matches another
// DownloadHTTPError with the same status code.
class DownloadHTTPError final : public ErrorDetail {
 public:
  DownloadHTTPError(int status, std::optional<std::string> retryAfter)
      : StatusCode(status), RetryAfter(std::move(retryAfter)) {}
  int StatusCode;
  std::optional<std::string> RetryAfter;  // the answer's "Retry-After"
  std::string Text() const override;
  bool Matches(const ErrorDetail& target) const override;
};
Error NewDownloadHTTPError(int status, std::optional<std::string> retryAfter = std::nullopt);

extern const Error ErrMediaDownloadFailedWith403;
extern const Error ErrMediaDownloadFailedWith404;
extern const Error ErrMediaDownloadFailedWith410;
// A file of unknown length larger than MediaSettings::MaxUnknownLengthDownload.
extern const Error ErrMediaTooLarge;
// The media connection lists no host to download from.
extern const Error ErrNoMediaHosts;
// Inflated history data larger than MediaSettings::MaxHistorySyncInflated.
extern const Error ErrHistorySyncTooLarge;

// How long a "Retry-After" value asks to wait: whole seconds or an HTTP
// date; nothing when it is neither. Past dates give zero.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

// The most bytes a download may read: for a known length, the padded
// ciphertext plus one spare block (so a slightly longer file still reaches
// the length check) and the MAC; else the cap for unknown lengths.
size_t MediaDownloadLimit(int64_t fileLength, size_t unknownLengthCap);

// Knobs of media downloads and history sync; defaults are production values.
struct MediaSettings {
  std::shared_ptr<HTTPClient> HTTP = std::make_shared<HTTPClient>();
  size_t MaxUnknownLengthDownload = size_t{64} << 20;
  size_t MaxHistorySyncInflated = size_t{256} << 20;
  int MaxAttempts = 5;
  // Longest wait between two attempts, whatever "Retry-After" asks.
  std::chrono::seconds MaxRetryWait{30};
  // Waits d or until ctx ends, before a retry. Empty: ctx.WaitFor.
  std::function<void(Duration d, const Context& ctx)> Sleep;
};

// Notifications that may wait for the history-sync task. Each is small, so
// the queue is long enough that the node handler never waits for a download;
// past it a notification is logged and dropped.
inline constexpr size_t HistorySyncQueueSize = 1000;

}  // namespace tessera
