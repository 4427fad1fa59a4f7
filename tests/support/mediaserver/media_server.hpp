#pragma once
// MediaServer: an HTTPS server on loopback for download tests. At start it
// makes a CA and a server certificate signed by it (nothing is kept in the
// repository) and writes the CA to a PEM file that clients trust through
// SSL_CERT_FILE or their CA option. Answers are scripted per path: status,
// body, "Retry-After", a dropped connection, or an answer held back until the
// test releases it; every request is recorded.
//
// Threads: one accepting thread and one per connection; Stop (or the
// destructor) releases held answers and joins them all.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessera/util/result.hpp"

namespace mediatest {

struct Reply {
  int Status = 200;
  // Shared, so that large bodies are never copied.
  std::shared_ptr<const std::vector<uint8_t>> Body;
  std::string RetryAfter;  // sent when not empty
  bool Drop = false;       // close the connection without an answer
};

Reply Ok(std::vector<uint8_t> body);
Reply Status(int status, std::string retryAfter = "");

struct Request {
  std::string Host;    // the Host header
  std::string Target;  // path and query
  std::string Path;
  std::map<std::string, std::string> Headers;  // names in lower case
};

struct Options {
  // Subject alternative names of the server certificate.
  std::string SubjectAltNames = "DNS:localhost,IP:127.0.0.1";
};

class MediaServer {
 public:
  static tessera::Result<std::unique_ptr<MediaServer>> Start(Options opts = {});
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  int Port() const { return port_; }
  // "localhost:<port>": a media host name as the chat server hands it out.
  std::string Host() const;
  // PEM file of the CA that signed the server certificate.
  const std::string& CAFile() const { return caFile_; }

  // Requests for path get these answers in order; the last one repeats.
  // Paths not scripted get 404.
  void Script(const std::string& path, std::vector<Reply> replies);
  // Answers for path wait until Release(path).
  void Hold(const std::string& path);
  void Release(const std::string& path);
  // Requests for path so far (held ones included).
  int Attempts(const std::string& path) const;
  // Waits until at least n requests for path arrived; false after 10 s.
  bool WaitAttempts(const std::string& path, int n) const;
  std::vector<Request> Requests() const;

  void Stop();

 private:
  MediaServer() = default;
  void acceptLoop();
  void serve(int fd);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string caFile_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::vector<Reply>> script_;
  std::map<std::string, int> attempts_;
  std::set<std::string> held_;
  std::vector<Request> requests_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
  bool stopping_ = false;
};

}  // namespace mediatest
