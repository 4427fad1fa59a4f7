/*
 * Serves scripted replies over HTTPS on a loopback port, using a certificate from a CA generated
 * at each start and written to a file for clients to trust. One thread accepts connections and
 * gives each its own thread, which reads a single request, records it, picks the reply by path and
 * attempt number, waits while the path is held, answers and closes. The scripts, holds, counters
 * and request log are shared under mu_, and cv_ announces new attempts, releases and the stop.
 * Stop ends the accept thread before joining the connection threads.
 */
#include "support/mediaserver/media_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace mediatest {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

Reply Ok(std::vector<uint8_t> body) {
  Reply r;
  // The body is shared and constant, so copying a Reply out of the script does not copy the bytes.
  r.Body = std::make_shared<const std::vector<uint8_t>>(std::move(body));
  return r;
}

Reply Status(int status, std::string retryAfter) {
  Reply r;
  r.Status = status;
  r.RetryAfter = std::move(retryAfter);
  return r;
}

namespace {

struct Pem {
  std::string Cert, Key;
};

// Takes ownership of bio. The data pointer refers to the BIO's own buffer, so the text is copied
// before the BIO is freed.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets values be derived from the certificates: "hash" from the subject's public
  // key, "keyid" from the issuer's key identifier. The key must therefore be set before this is
  // called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is freed whether or not it succeeded.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Makes an unsigned certificate without an issuer; the caller sets the issuer, adds extensions,
// signs it and frees it.
X509* newCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until a day from now, so a slightly slow client clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

// A CA and a server certificate it signed: (CA PEM, server cert+key PEM).
tessera::Result<std::pair<std::string, Pem>> makePKI(const std::string& sans) {
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!caKey || !key) return tessera::Error::New("key generation failed");
  X509* ca = newCert(caKey, "Lintas test media CA", 1);
  // Issuer equal to subject makes this the self-signed root.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  // Signing comes last because the signature covers the extensions. The CA needs its key
  // identifier before the leaf's "keyid" extension can refer to it. After a failure the && chain
  // skips the remaining steps, and the objects are still freed below.
  bool ok = addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE") &&
            addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            addExt(ca, ca, NID_subject_key_identifier, "hash") && X509_sign(ca, caKey, EVP_sha256()) > 0;
  X509* leaf = newCert(key, "localhost", 2);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  ok = ok && addExt(leaf, ca, NID_basic_constraints, "critical,CA:FALSE") &&
       addExt(leaf, ca, NID_ext_key_usage, "serverAuth") &&
       addExt(leaf, ca, NID_subject_alt_name, sans.c_str()) && addExt(leaf, ca, NID_authority_key_identifier, "keyid") &&
       X509_sign(leaf, caKey, EVP_sha256()) > 0;
  std::pair<std::string, Pem> out;
  if (ok) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, ca);
    out.first = drain(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, leaf);
    out.second.Cert = drain(b);
    b = BIO_new(BIO_s_mem());
    // The null cipher writes the key unencrypted, so loading it needs no passphrase.
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.second.Key = drain(b);
  }
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(key);
  if (!ok) return tessera::Error::New("certificate generation failed");
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

}  // namespace

// The io_context is never run: all network calls here block in their own thread. It comes before
// the acceptor because the acceptor is built on it and must be destroyed first.
struct MediaServer::Impl {
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
};

tessera::Result<std::unique_ptr<MediaServer>> MediaServer::Start(Options opts) {
  auto pki = makePKI(opts.SubjectAltNames);
  if (!pki.ok()) return pki.error();
  std::unique_ptr<MediaServer> s(new MediaServer());
  s->impl_ = std::make_unique<Impl>();
  char path[] = "/tmp/lintas-media-ca-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return tessera::Error::New("cannot create the CA file");
  ::close(fd);
  s->caFile_ = path;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before Start returns.
  std::ofstream(s->caFile_) << pki->first;
  try {
    auto& tls = s->impl_->tls;
    tls.use_certificate_chain(asio::buffer(pki->second.Cert));
    tls.use_private_key(asio::buffer(pki->second.Key), asio::ssl::context::pem);
    auto& acc = s->impl_->acceptor;
    // Port 0 lets the system pick a free port, read back below once the socket is bound.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acc.open(ep.protocol());
    acc.set_option(tcp::acceptor::reuse_address(true));
    acc.bind(ep);
    acc.listen();
    s->port_ = acc.local_endpoint().port();
  } catch (const std::exception& e) {
    return tessera::Error::New(std::string("media server start failed: ") + e.what());
  }
  // Started last, when the socket already listens, so clients can connect as soon as Start
  // returns. The raw pointer stays valid because moving the unique_ptr does not move the object,
  // and the destructor joins the thread.
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

MediaServer::~MediaServer() {
  Stop();
  if (!caFile_.empty()) std::remove(caFile_.c_str());
}

std::string MediaServer::Host() const { return "localhost:" + std::to_string(port_); }

void MediaServer::Script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard l(mu_);
  script_[path] = std::move(replies);
  // The count starts over, so a new script begins with its first reply. Requests already recorded
  // are kept.
  attempts_[path] = 0;
}

// A held request is still recorded and counted before it blocks, so a test can call WaitAttempts,
// act while the client waits, then Release.
void MediaServer::Hold(const std::string& path) {
  std::lock_guard l(mu_);
  held_.insert(path);
}

void MediaServer::Release(const std::string& path) {
  {
    std::lock_guard l(mu_);
    held_.erase(path);
  }
  cv_.notify_all();
}

int MediaServer::Attempts(const std::string& path) const {
  std::lock_guard l(mu_);
  auto it = attempts_.find(path);
  return it == attempts_.end() ? 0 : it->second;
}

bool MediaServer::WaitAttempts(const std::string& path, int n) const {
  std::unique_lock l(mu_);
  // Gives up after 10 seconds with false. The count runs from the last Script call for the path,
  // if there was one.
  return cv_.wait_for(l, std::chrono::seconds(10), [&] {
    auto it = attempts_.find(path);
    return it != attempts_.end() && it->second >= n;
  });
}

std::vector<Request> MediaServer::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

void MediaServer::Stop() {
  {
    std::lock_guard l(mu_);
    // A second call returns at once, so the destructor may follow an explicit Stop.
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // Wake the blocking accept with a connection of our own.
  try {
    tcp::socket wake(impl_->ioc);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
  } catch (...) {
  }
  // Once the accept thread has ended, conns_ cannot grow any more. The threads are joined without
  // mu_, which they may need in order to finish.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard l(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

void MediaServer::acceptLoop() {
  for (;;) {
    tcp::socket sock(impl_->ioc);
    boost::system::error_code ec;
    impl_->acceptor.accept(sock, ec);
    // Taken after the blocking accept, so the stop check and the adding of a thread are one step
    // as seen from Stop.
    std::lock_guard l(mu_);
    if (stopping_) return;
    if (ec) continue;
    // Detaches the descriptor from this socket, which would otherwise close it at the end of the
    // iteration; serve takes it over.
    int fd = sock.release(ec);
    if (ec) continue;
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void MediaServer::serve(int fd) {
  boost::system::error_code ec;
  // Owns the descriptor from here on and closes it on every return path.
  asio::ssl::stream<tcp::socket> stream(tcp::socket(impl_->ioc, tcp::v4(), fd), impl_->tls);
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;  // the client refused the certificate, or went away
  boost::beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::read(stream, buf, req, ec);
  if (ec) return;

  Request rec;
  rec.Target = std::string(req.target());
  // "/a?x=1" gives "/a"; without a "?" the whole target is kept. Scripts, holds and counters go by
  // this path, while Target keeps the query.
  rec.Path = rec.Target.substr(0, rec.Target.find('?'));
  for (const auto& f : req) {
    std::string name(f.name_string());
    // Header names are case-insensitive, so they are stored in lower case for lookup. A repeated
    // header keeps its last value.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rec.Headers[name] = std::string(f.value());
  }
  rec.Host = rec.Headers["host"];

  Reply reply = Status(404);
  {
    std::unique_lock l(mu_);
    requests_.push_back(rec);
    // n is the number of earlier attempts, so the first request gets reply 0.
    int n = attempts_[rec.Path]++;
    cv_.notify_all();
    auto it = script_.find(rec.Path);
    if (it != script_.end() && !it->second.empty()) {
      // The last reply repeats: with 503 then 200 scripted, attempts 0, 1 and 2 give 503, 200 and
      // 200, the third through min(2, 1). The copy is made before the hold, so a Script call
      // during it does not change this answer.
      reply = it->second[std::min<size_t>(static_cast<size_t>(n), it->second.size() - 1)];
    }
    cv_.wait(l, [&] { return stopping_ || held_.count(rec.Path) == 0; });
    if (stopping_) return;
  }
  // Closes the connection without any HTTP response, as a server that goes away mid-request.
  if (reply.Drop) return;
  const size_t len = reply.Body ? reply.Body->size() : 0;
  // Each connection serves one request, which "Connection: close" tells the client. Without a body
  // the length is 0.
  std::string head = "HTTP/1.1 " + std::to_string(reply.Status) + " " + reason(reply.Status) +
                     "\r\nContent-Length: " + std::to_string(len) + "\r\nConnection: close\r\n";
  if (!reply.RetryAfter.empty()) head += "Retry-After: " + reply.RetryAfter + "\r\n";
  head += "\r\n";
  asio::write(stream, asio::buffer(head), ec);
  if (!ec && len) asio::write(stream, asio::buffer(reply.Body->data(), len), ec);
  // Send close_notify without waiting for the client's.
  SSL_shutdown(stream.native_handle());
}

}  // namespace mediatest
