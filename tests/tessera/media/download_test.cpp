// Downloads against a local HTTPS media server: host fall-back, attempts and
// their waits, every check of the file in its order, certificate checks and
// the limits on what a download may hold. Files are built by OpenSSL
// directly (media_file.hpp), never by the code under test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <zlib.h>

#include <mutex>
#include <stdexcept>

#include "support/mediaserver/media_server.hpp"
#include "tessera/client.hpp"
#include "tessera/client_fixture.hpp"
#include "tessera/download.hpp"
#include "tessera/errors.hpp"
#include "tessera/httpclient.hpp"
#include "tessera/media/media_file.hpp"
#include "tessera/store/memory_store.hpp"
#include "tessera/types/events/historysync.hpp"

namespace tessera {
namespace {

using namespace std::chrono_literals;
using mediatest::Bytes;
using mediatest::MediaFile;
using mediatest::Ok;
using mediatest::Status;

constexpr const char* kPath = "/v/t62.1/file-a";
const std::string kDirectPath = std::string(kPath) + "?ccb=11-4&oh=token&oe=65A0";

std::string b64url(const Bytes& b) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += tbl[(v >> s) & 63];
  }
  if (b.size() - i == 1) {
    uint32_t v = b[i] << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (b.size() - i == 2) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = mediatest::MediaServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv = std::move(s).value();
    container = store::MemoryContainer::New();
    logger = std::make_shared<testing::RecordingLogger>();
    client = NewClient(container->NewDevice(), logger);
    client->Media.HTTP = std::make_shared<HTTPClient>(trustingOptions(srv->CAFile()));
    client->Media.Sleep = [this](Duration d, const Context& ctx) {
      std::lock_guard l(mu);
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      if (onWait) onWait();
    };
    setHosts({srv->Host()});
    client->AddEventHandler([this](const events::EventPtr& e) { recorder(e); });
  }

  void setHosts(const std::vector<std::string>& hosts) {
    auto mc = std::make_shared<MediaConn>();
    mc->TTL = 3600;
    mc->FetchedAt = client->Timing.Now();
    for (const auto& h : hosts) mc->Hosts.push_back({h});
    std::lock_guard l(client->mediaConnLock);
    client->mediaConnCache = mc;
  }

  Result<MediaBytes> fetch(const MediaFile& f, int64_t length, std::string_view type = MediaHistory,
                           const Context& ctx = Context::Background()) {
    return client->DownloadMediaWithPath(ctx, kDirectPath, f.FileEncSHA256, length, f.FileSHA256, f.MediaKey, type);
  }
  Result<MediaBytes> fetch(const MediaFile& f) { return fetch(f, static_cast<int64_t>(f.Plaintext.size())); }

  std::vector<std::chrono::seconds> recordedWaits() {
    std::lock_guard l(mu);
    return waits;
  }

  std::unique_ptr<mediatest::MediaServer> srv;
  std::shared_ptr<store::MemoryContainer> container;
  std::shared_ptr<testing::RecordingLogger> logger;
  testing::EventRecorder recorder;
  std::unique_ptr<Client> client;
  std::mutex mu;
  std::vector<std::chrono::seconds> waits;
  std::function<void()> onWait;
};

TEST_F(DownloadTest, DecryptsFilesOfEveryPaddingLength) {
  MediaFile f;
  for (size_t len : {0, 1, 15, 16, 17, 4096, 100000}) {
    SCOPED_TRACE(len);
    f = mediatest::Encrypt(mediatest::Random(len), std::string(MediaHistory));
    srv->Script(kPath, {Ok(f.File)});
    auto got = fetch(f);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, f.Plaintext);
  }
  // The request: the direct path as given, the hash and MMS type appended,
  // the web origin in both headers.
  auto reqs = srv->Requests();
  ASSERT_FALSE(reqs.empty());
  const auto& r = reqs.back();
  EXPECT_EQ(r.Host, srv->Host());
  EXPECT_EQ(r.Headers.at("origin"), "https://web.whatsapp.com");
  EXPECT_EQ(r.Headers.at("referer"), "https://web.whatsapp.com/");
  EXPECT_EQ(r.Target, kDirectPath + "&hash=" + b64url(f.FileEncSHA256) + "&mms-type=md-msg-hist&__wa-mms=");
}

TEST_F(DownloadTest, HashInTheURLIsURLSafeBase64WithPadding) {
  // Some file whose encrypted hash has '-' or '_' in URL-safe Base64.
  MediaFile f;
  std::string b;
  do {
    f = mediatest::Encrypt(mediatest::Random(40), std::string(MediaImage));
    b = b64url(f.FileEncSHA256);
  } while (b.find_first_of("-_") == std::string::npos);
  srv->Script(kPath, {Ok(f.File)});
  ASSERT_TRUE(fetch(f, 40, MediaImage).ok());
  EXPECT_EQ(srv->Requests().back().Target, kDirectPath + "&hash=" + b + "&mms-type=image&__wa-mms=");
}

// Each damage is caught by the check that comes first in order.
TEST_F(DownloadTest, ChecksInTheirOrder) {
  const std::string type(MediaHistory);
  const Bytes key = mediatest::Random(32);
  const auto k = mediatest::Expand(key, type);
  const Bytes plain = mediatest::Random(100);

  struct Case {
    std::string name;
    MediaFile file;
    int64_t length;
    std::function<bool(const Error&)> expect;
    std::string text;  // the whole error text, when it matters
  };
  std::vector<Case> cases;

  {  // 10 bytes: nothing but a MAC.
    MediaFile f = mediatest::Encrypt(plain, type, key);
    f.File.resize(10);
    f.FileEncSHA256 = mediatest::Sha256(f.File);
    cases.push_back({"ten bytes", f, 100, [](const Error& e) { return e.Is(ErrTooShortFile); }, "file too short"});
  }
  {  // 11 bytes with a valid MAC: a one-byte ciphertext.
    MediaFile f = mediatest::FromCiphertext(key, k, plain, Bytes{0x42});
    cases.push_back({"eleven bytes", f, 100, [](const Error& e) { return !e.Is(ErrInvalidMediaHMAC); },
                     "failed to decrypt file: ciphertext is shorter then block size: 1 / 16"});
  }
  {  // 17 bytes of ciphertext with a valid MAC.
    MediaFile f = mediatest::FromCiphertext(key, k, plain, mediatest::Random(17));
    cases.push_back({"partial block", f, 100, [](const Error&) { return true; },
                     "failed to decrypt file: ciphertext is not a multiple of the block size: 17 / 16"});
  }
  {  // The MAC differs in its tenth byte; the file hash is right for it.
    MediaFile f = mediatest::Encrypt(plain, type, key);
    f.File.back() ^= 0x01;
    f.FileEncSHA256 = mediatest::Sha256(f.File);
    cases.push_back({"tenth MAC byte", f, 100, [](const Error& e) { return e.Is(ErrInvalidMediaHMAC); },
                     "invalid media hmac"});
  }
  {  // The file differs from its announced hash.
    MediaFile f = mediatest::Encrypt(plain, type, key);
    f.File[0] ^= 0x01;
    cases.push_back({"encrypted hash", f, 100, [](const Error& e) { return e.Is(ErrInvalidMediaEncSHA256); },
                     "hash of media ciphertext doesn't match"});
  }
  {  // A last plaintext byte that claims more padding than there is.
    Bytes block = mediatest::Random(16);
    block[15] = 200;
    MediaFile f = mediatest::FromCiphertext(key, k, block, mediatest::CBC(k, block, false));
    cases.push_back({"padding", f, 16, [](const Error&) { return true; },
                     "failed to decrypt file: padding is greater then the length: 200 / 16"});
  }
  {  // One byte more than announced: the length is named before the hash
     // (the hash announced is of other bytes and is not looked at).
    Bytes longer = plain;
    longer.push_back(7);
    MediaFile f = mediatest::Encrypt(longer, type, key);
    f.FileSHA256 = mediatest::Sha256(plain);
    cases.push_back({"one byte too long", f, 100, [](const Error& e) { return e.Is(ErrFileLengthMismatch); },
                     "file length does not match: expected 100, got 101"});
  }
  {  // Right length, other content.
    MediaFile f = mediatest::Encrypt(plain, type, key);
    f.FileSHA256[31] ^= 1;
    cases.push_back({"plaintext hash", f, 100, [](const Error& e) { return e.Is(ErrInvalidMediaSHA256); },
                     "hash of media plaintext doesn't match"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv->Script(kPath, {Ok(c.file.File)});
    auto got = fetch(c.file, c.length);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(c.expect(got.error())) << got.error().Message();
    // One host: the error comes back wrapped as the last host's, or as it
    // is when it ends the host list.
    EXPECT_NE(got.error().Message().find(c.text), std::string::npos) << got.error().Message();
    EXPECT_EQ(srv->Attempts(kPath), 1) << "file errors are never retried";
  }
}

TEST_F(DownloadTest, UnknownLengthIsNotReadAsZero) {
  auto f = mediatest::Encrypt(mediatest::Random(333), std::string(MediaHistory));
  srv->Script(kPath, {Ok(f.File)});
  auto got = fetch(f, -1);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, f.Plaintext);

  // A notification without a length field is one of unknown length.
  proto::HistorySyncNotification n;
  n.set_directpath(kDirectPath);
  n.set_mediakey(std::string(f.MediaKey.begin(), f.MediaKey.end()));
  n.set_fileencsha256(std::string(f.FileEncSHA256.begin(), f.FileEncSHA256.end()));
  n.set_filesha256(std::string(f.FileSHA256.begin(), f.FileSHA256.end()));
  EXPECT_EQ(AsDownloadable(n).FileLength, -1);
  auto viaMessage = client->Download(Context::Background(), AsDownloadable(n));
  ASSERT_TRUE(viaMessage.ok()) << viaMessage.error().Message();
  EXPECT_EQ(*viaMessage, f.Plaintext);
  n.set_filelength(0);
  EXPECT_EQ(AsDownloadable(n).FileLength, 0);
}

TEST_F(DownloadTest, HostFallBack) {
  const std::string second = "127.0.0.1:" + std::to_string(srv->Port());
  setHosts({srv->Host(), second});
  auto f = mediatest::Encrypt(mediatest::Random(50), std::string(MediaHistory));

  // 500 is not retried on the host, but the next host is tried.
  srv->Script(kPath, {Status(500), Ok(f.File)});
  auto got = fetch(f);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto reqs = srv->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Host, srv->Host());
  EXPECT_EQ(reqs[1].Host, second);
  EXPECT_EQ(logger->Count("Failed to download media: download failed with status code 500, trying with next host..."),
            1);

  // 403, 404 and 410 end the download at the first host, also with an
  // error page far longer than the file.
  for (int status : {403, 404, 410}) {
    SCOPED_TRACE(status);
    auto page = Status(status);
    page.Body = std::make_shared<const std::vector<uint8_t>>(5000, '<');
    srv->Script(kPath, {page, Ok(f.File)});
    auto e = fetch(f);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().Is(NewDownloadHTTPError(status)));
    EXPECT_EQ(e.error().Message(), fmt::format("download failed with status code {}", status));
    EXPECT_EQ(srv->Attempts(kPath), 1);
  }
  EXPECT_TRUE(NewDownloadHTTPError(404).Is(ErrMediaDownloadFailedWith404));
  EXPECT_FALSE(NewDownloadHTTPError(404).Is(ErrMediaDownloadFailedWith410));

  // Every host failing: the last host's error, wrapped.
  srv->Script(kPath, {Status(500)});
  auto last = fetch(f);
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().Message(), "failed to download media from last host: download failed with status code 500");
  EXPECT_EQ(srv->Attempts(kPath), 2);
}

TEST_F(DownloadTest, RetriesWithWaitsAndRetryAfter) {
  auto f = mediatest::Encrypt(mediatest::Random(64), std::string(MediaHistory));
  struct Case {
    std::string name;
    std::vector<mediatest::Reply> replies;
    bool ok;
    int attempts;
    std::vector<std::chrono::seconds> waits;
  };
  auto date = [](std::chrono::seconds ahead) {
    time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
    return std::string(buf);
  };
  std::vector<Case> cases = {
      {"503 twice", {Status(503), Status(503), Ok(f.File)}, true, 3, {1s, 2s}},
      {"429, 502, 504", {Status(429), Status(502), Status(504), Ok(f.File)}, true, 4, {1s, 2s, 3s}},
      {"always 503", {Status(503)}, false, 5, {1s, 2s, 3s, 4s}},
      {"Retry-After seconds", {Status(503, "7"), Ok(f.File)}, true, 2, {7s}},
      {"Retry-After beyond the bound", {Status(429, "7200"), Ok(f.File)}, true, 2, {30s}},
      {"Retry-After zero", {Status(503, "0"), Ok(f.File)}, true, 2, {0s}},
      {"Retry-After unreadable", {Status(503, "soon"), Ok(f.File)}, true, 2, {1s}},
      {"dropped connection", {mediatest::Reply{200, nullptr, "", true}, Ok(f.File)}, true, 2, {1s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(mu);
      waits.clear();
    }
    srv->Script(kPath, c.replies);
    auto got = fetch(f);
    EXPECT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().Message());
    EXPECT_EQ(srv->Attempts(kPath), c.attempts);
    EXPECT_EQ(recordedWaits(), c.waits);
  }
  // An HTTP date: the time until then, within the bound.
  {
    std::lock_guard l(mu);
    waits.clear();
  }
  srv->Script(kPath, {Status(503, date(20s)), Ok(f.File)});
  ASSERT_TRUE(fetch(f).ok());
  auto w = recordedWaits();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_GE(w[0], 18s);
  EXPECT_LE(w[0], 21s);
  EXPECT_GE(logger->Count("Failed to download media due to network error: download failed with status code 503, "
                          "retrying in 1s..."),
            1);
}

TEST_F(DownloadTest, CancellationEndsAWaitAndTheDownload) {
  auto f = mediatest::Encrypt(mediatest::Random(64), std::string(MediaHistory));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  onWait = cancel;
  srv->Script(kPath, {Status(503), Ok(f.File)});
  setHosts({srv->Host(), "127.0.0.1:" + std::to_string(srv->Port())});
  auto got = fetch(f, 64, MediaHistory, ctx);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrCanceled)) << got.error().Message();
  EXPECT_EQ(srv->Attempts(kPath), 1) << "neither another attempt nor the next host";

  // The real wait (no sleeper) also ends with the context, long before 30 s.
  client->Media.Sleep = nullptr;
  auto [ctx2, cancel2] = Context::WithTimeout(Context::Background(), 200ms);
  srv->Script(kPath, {Status(503, "30")});
  auto start = std::chrono::steady_clock::now();
  auto got2 = fetch(f, 64, MediaHistory, ctx2);
  ASSERT_FALSE(got2.ok());
  EXPECT_TRUE(got2.error().Is(ErrDeadlineExceeded)) << got2.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  cancel2();
}

TEST_F(DownloadTest, BodyNeverReadPastItsLimit) {
  // Known length: a file far longer than the announced one is refused while
  // it arrives, as a length mismatch, and no other host is asked.
  setHosts({srv->Host(), "127.0.0.1:" + std::to_string(srv->Port())});
  auto big = mediatest::Encrypt(mediatest::Random(100000), std::string(MediaHistory));
  srv->Script(kPath, {Ok(big.File)});
  auto got = fetch(big, 1000);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrFileLengthMismatch)) << got.error().Message();
  EXPECT_EQ(srv->Attempts(kPath), 1);
  EXPECT_EQ(MediaDownloadLimit(1000, 5), 1008u + 16 + 10);
  EXPECT_EQ(MediaDownloadLimit(-1, 5), 5u);

  // Unknown length: the cap for unknown lengths.
  client->Media.MaxUnknownLengthDownload = 4096;
  got = fetch(big, -1);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrMediaTooLarge)) << got.error().Message();
  auto small = mediatest::Encrypt(mediatest::Random(4000), std::string(MediaHistory));
  srv->Script(kPath, {Ok(small.File)});
  ASSERT_TRUE(fetch(small, -1).ok());
}

TEST_F(DownloadTest, DownloadPicksTheRoute) {
  auto f = mediatest::Encrypt(mediatest::Random(20), std::string(MediaImage));
  DownloadableMessage m;
  m.Class = "ImageMessage";
  m.MediaKey = f.MediaKey;
  m.FileSHA256 = f.FileSHA256;
  m.FileEncSHA256 = f.FileEncSHA256;
  m.FileLength = 20;

  // A URL elsewhere is fetched as it is.
  srv->Script("/direct/url", {Ok(f.File)});
  m.URL = "https://" + srv->Host() + "/direct/url?x=1";
  auto got = client->Download(Context::Background(), m);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, f.Plaintext);
  EXPECT_EQ(srv->Requests().back().Target, "/direct/url?x=1");

  // A URL on the old web host goes through the direct path.
  m.URL = "https://web.whatsapp.net/d/f/abc.enc";
  m.DirectPath = kDirectPath;
  srv->Script(kPath, {Ok(f.File)});
  got = client->Download(Context::Background(), m);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_NE(srv->Requests().back().Target.find("mms-type=image"), std::string::npos);

  // Without a direct path: no URL to use.
  m.DirectPath.clear();
  got = client->Download(Context::Background(), m);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrNoURLPresent));
  EXPECT_EQ(logger->Count("https://web.whatsapp.net/d/f/abc.enc"), 1);
  m.URL.clear();
  EXPECT_TRUE(client->Download(Context::Background(), m).error().Is(ErrNoURLPresent));

  // The message's own media type wins over its class; none at all fails.
  m.Class = "PollCreationMessage";
  auto unknown = client->Download(Context::Background(), m);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(ErrUnknownMediaType));
  EXPECT_EQ(unknown.error().Message(), "unknown media type PollCreationMessage");
  m.OwnMediaType = std::string(MediaImage);
  m.DirectPath = kDirectPath;
  EXPECT_TRUE(client->Download(Context::Background(), m).ok());

  EXPECT_EQ(GetMMSType(MediaAppState), "md-app-state");
  EXPECT_EQ(GetMMSType(MediaLinkThumbnail), "thumbnail-link");
  EXPECT_EQ(MediaTypeOfClass("StickerMessage"), MediaImage);
  EXPECT_EQ(MediaTypeOfClass("ExternalBlobReference"), MediaAppState);

  // No host listed: an error, not an empty result.
  setHosts({});
  EXPECT_TRUE(fetch(f, 20, MediaImage).error().Is(ErrNoMediaHosts));
}

TEST_F(DownloadTest, CertificatesAreVerified) {
  auto f = mediatest::Encrypt(mediatest::Random(20), std::string(MediaHistory));
  srv->Script(kPath, {Ok(f.File)});
  HTTPRequest req{"https://" + srv->Host() + kPath, {}, 1 << 20};

  // Not trusted: the system roots do not know the test CA; not retried.
  unsetenv("SSL_CERT_FILE");
  client->Media.HTTP = std::make_shared<HTTPClient>();
  auto got = fetch(f);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().As<HTTPTransportError>(), nullptr) << got.error().Message();
  EXPECT_TRUE(recordedWaits().empty());
  EXPECT_EQ(srv->Attempts(kPath), 0);

  // SSL_CERT_FILE names the roots to trust.
  setenv("SSL_CERT_FILE", srv->CAFile().c_str(), 1);
  HTTPClient fromEnv;
  unsetenv("SSL_CERT_FILE");
  auto resp = fromEnv.Get(Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, f.File);

  // A trusted certificate for another name is refused.
  mediatest::Options other;
  other.SubjectAltNames = "DNS:media.example.invalid";
  auto s2 = mediatest::MediaServer::Start(other);
  ASSERT_TRUE(s2.ok());
  (*s2)->Script(kPath, {Ok(f.File)});
  HTTPClient trusting(trustingOptions((*s2)->CAFile()));
  auto wrongName = trusting.Get(Context::Background(), HTTPRequest{"https://" + (*s2)->Host() + kPath, {}, 1 << 20});
  ASSERT_FALSE(wrongName.ok());
  EXPECT_EQ((*s2)->Attempts(kPath), 0);
  // Plain http is not spoken at all.
  auto plain = trusting.Get(Context::Background(), HTTPRequest{"http://" + (*s2)->Host() + kPath, {}, 1 << 20});
  EXPECT_FALSE(plain.ok());
}

proto::HistorySyncNotification notificationFor(const MediaFile& f, const std::string& path) {
  proto::HistorySyncNotification n;
  n.set_directpath(path + "?oh=1");
  n.set_mediakey(std::string(f.MediaKey.begin(), f.MediaKey.end()));
  n.set_filesha256(std::string(f.FileSHA256.begin(), f.FileSHA256.end()));
  n.set_fileencsha256(std::string(f.FileEncSHA256.begin(), f.FileEncSHA256.end()));
  n.set_filelength(f.Plaintext.size());
  return n;
}

MediaFile pushNameBlob() {
  proto::HistorySync hs;
  hs.set_synctype(proto::HistorySync::PUSH_NAME);
  auto* p = hs.add_pushnames();
  p->set_id("628111@s.whatsapp.net");
  p->set_pushname("Budi");
  std::string raw = hs.SerializeAsString();
  uLongf n = compressBound(raw.size());
  Bytes z(n);
  EXPECT_EQ(compress2(z.data(), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6), Z_OK);
  z.resize(n);
  return mediatest::Encrypt(z, std::string(MediaHistory));
}

// A failure that escapes the handler ends the task; it is logged and a new
// task takes the notifications still queued.
TEST_F(DownloadTest, HistoryTaskRestartsAfterAFailure) {
  auto first = mediatest::Encrypt(mediatest::Random(10), std::string(MediaHistory));
  srv->Script("/h/first", {Status(503)});
  srv->Hold("/h/first");
  onWait = [] { throw std::runtime_error("wait failed"); };
  auto second = pushNameBlob();
  srv->Script("/h/second", {Ok(second.File)});

  client->queueHistorySyncNotification(notificationFor(first, "/h/first"));
  ASSERT_TRUE(srv->WaitAttempts("/h/first", 1));
  client->queueHistorySyncNotification(notificationFor(second, "/h/second"));
  srv->Release("/h/first");

  ASSERT_TRUE(recorder.WaitFor<events::HistorySync>());
  EXPECT_EQ(logger->Count("History sync handler panicked: wait failed"), 1);
  EXPECT_EQ(logger->Count("New history sync notifications appeared after loop stopped, restarting loop..."), 1);
  auto hs = recorder.All<events::HistorySync>();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0]->Data->pushnames(0).pushname(), "Budi");
}

// Handing over never waits: the queue holds 1,000 notifications behind a
// download that hangs, and only the one past that is dropped (and logged).
TEST_F(DownloadTest, HistoryQueueDropsOnlyPastItsBound) {
  auto slow = mediatest::Encrypt(mediatest::Random(10), std::string(MediaHistory));
  srv->Script("/h/slow", {Status(404)});
  srv->Hold("/h/slow");
  client->queueHistorySyncNotification(notificationFor(slow, "/h/slow"));
  ASSERT_TRUE(srv->WaitAttempts("/h/slow", 1));
  proto::HistorySyncNotification noPath;  // fails at once, without a request
  for (size_t i = 0; i < HistorySyncQueueSize; ++i) client->queueHistorySyncNotification(noPath);
  EXPECT_EQ(logger->Count("History sync notification queue is full"), 0);
  client->queueHistorySyncNotification(noPath);
  EXPECT_EQ(logger->Count("History sync notification queue is full"), 1);
  srv->Release("/h/slow");
  ASSERT_TRUE(logger->WaitFor("Failed to download history sync data: no url present",
                              static_cast<int>(HistorySyncQueueSize)));
  EXPECT_EQ(logger->Count("Failed to download history sync data: download failed with status code 404"), 1);
}

TEST(RetryAfterTest, SecondsOrDate) {
  auto now = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  EXPECT_EQ(ParseRetryAfter("5", now), std::optional<std::chrono::seconds>(5s));
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:13:50 GMT", now), std::optional<std::chrono::seconds>(30s));
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:00:00 GMT", now), std::optional<std::chrono::seconds>(0s));
  EXPECT_FALSE(ParseRetryAfter("", now));
  EXPECT_FALSE(ParseRetryAfter("-3", now));
  EXPECT_FALSE(ParseRetryAfter("later", now));
  EXPECT_GT(*ParseRetryAfter("99999999999999999999999", now), 30s);
}

}  // namespace
}  // namespace tessera
