#pragma once
// A client connected to the scripted fake server, with a logger and an event
// handler that record what happened, and waits that end as soon as the
// awaited thing is there.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fakewa/script.hpp"
#include "tessera/client.hpp"
#include "tessera/store/memory_store.hpp"

namespace tessera::testing {

using namespace std::chrono_literals;

// Upper bound for waits that normally end within milliseconds.
inline constexpr auto kWait = 10s;

// Records every line; tests wait for lines and count them.
class RecordingLogger final : public log::Logger, public std::enable_shared_from_this<RecordingLogger> {
 public:
  struct Line {
    log::Level level;
    std::string module;
    std::string text;
  };
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Line> lines;
  };

  RecordingLogger() : shared_(std::make_shared<Shared>()) {}
  RecordingLogger(std::shared_ptr<Shared> s, std::string mod) : shared_(std::move(s)), mod_(std::move(mod)) {}

  log::LoggerPtr Sub(std::string_view name) override {
    return std::make_shared<RecordingLogger>(shared_, mod_.empty() ? std::string(name) : mod_ + "/" + std::string(name));
  }
  bool Enabled(log::Level) const override { return true; }
  void Write(log::Level lvl, std::string_view msg) override {
    {
      std::lock_guard<std::mutex> l(shared_->mu);
      shared_->lines.push_back({lvl, mod_, std::string(msg)});
    }
    shared_->cv.notify_all();
  }

  // Lines containing text.
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> l(shared_->mu);
    int n = 0;
    for (const auto& line : shared_->lines)
      if (line.text.find(text) != std::string::npos) ++n;
    return n;
  }
  bool WaitFor(const std::string& text, int atLeast = 1, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> l(shared_->mu);
    return shared_->cv.wait_for(l, timeout, [&] {
      int n = 0;
      for (const auto& line : shared_->lines)
        if (line.text.find(text) != std::string::npos) ++n;
      return n >= atLeast;
    });
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::string mod_;
};

// Records every event in order.
class EventRecorder {
 public:
  void operator()(const events::EventPtr& e) {
    {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(e);
    }
    cv_.notify_all();
  }
  template <typename T>
  int Count() {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& e : events_)
      if (events::As<T>(e)) ++n;
    return n;
  }
  template <typename T>
  std::vector<const T*> All() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<const T*> out;
    for (const auto& e : events_)
      if (auto p = events::As<T>(e)) out.push_back(p);
    return out;
  }
  template <typename T>
  bool WaitFor(int atLeast = 1, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] {
      int n = 0;
      for (const auto& e : events_)
        if (events::As<T>(e)) ++n;
      return n >= atLeast;
    });
  }
  // Forgets the events recorded so far (a recorded message event holds its
  // acknowledgement while acknowledgements are held back).
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    events_.clear();
  }
  std::vector<std::string> Kinds() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e->Kind());
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<events::EventPtr> events_;
};

// Waits until pred holds, polling briefly; for state without a signal.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// Runs fn when it goes out of scope (releasing a handler a test holds back
// before the client that runs it is stopped, for example).
class [[nodiscard]] AtExit {
 public:
  explicit AtExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~AtExit() {
    if (fn_) fn_();
  }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  std::function<void()> fn_;
};

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = fakewa::Scripted::Start();
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    server = std::move(srv).value();
    container = store::MemoryContainer::New();
    device = container->NewDevice();
    logger = std::make_shared<RecordingLogger>();
  }
  void TearDown() override {
    client.reset();
    server.reset();
  }

  // Gives the device an account, as pairing would.
  void Pair() {
    device->ID = types::JID{"628123456", 0, 7, 0, std::string(types::DefaultUserServer)};
    ASSERT_FALSE(device->Save(Context::Background()));
  }

  // A client pointed at the fake server; edit it before Connect.
  Client& MakeClient() {
    client = NewClient(device, logger);
    client->WebSocketURL = server->URL();
    client->ServerRootKey = server->RootPub();
    client->AddEventHandler([this](const events::EventPtr& e) { recorder(e); });
    return *client;
  }

  // Connects and waits until the post-login steps are done: Connected is
  // raised at their end (WaitForConnection may return as soon as the server
  // accepted the login).
  void ConnectAndWait() {
    int before = recorder.Count<events::Connected>();
    ASSERT_FALSE(client->Connect());
    ASSERT_TRUE(client->WaitForConnection(kWait));
    ASSERT_TRUE(recorder.WaitFor<events::Connected>(before + 1));
  }

  // Ends the client (joining its reconnects, hooks, handlers and send
  // callbacks) when it goes out of scope. A test that gives the client or
  // the server callbacks capturing its own locals declares one right after
  // those locals, so the client is gone before they are, also when an
  // assertion leaves the test early.
  struct [[nodiscard]] ClientStopper {
    std::unique_ptr<Client>& client;
    ~ClientStopper() { client.reset(); }
  };
  ClientStopper StopClientAtExit() { return ClientStopper{client}; }

  std::unique_ptr<fakewa::Scripted> server;
  std::shared_ptr<store::MemoryContainer> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<RecordingLogger> logger;
  EventRecorder recorder;
  std::unique_ptr<Client> client;
};

}  // namespace tessera::testing
