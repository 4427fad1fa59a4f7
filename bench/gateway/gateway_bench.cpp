// The gateway in both directions, measured on the real lintas program of
// this build (a child process) against the in-process chat server and a
// private MariaDB:
//
//  - OutboxBacklog: a backlog of outbox rows, from their insert until every
//    row has been sent, acked by the server and deleted, once with the
//    server acking at once and once with it acking each message 100 ms
//    after it came (a link with latency; link_ratio is the second rate over
//    the first); beside it the raw rate of the same statements (the insert,
//    the select of the day's rows, one delete per row) issued by a plain
//    loop on one connection, and the rate at which a Client alone sends the
//    same texts without waiting for each ack, on the program's device store.
//  - InboundStored: messages from contacts' devices until their rows are in
//    the inbox (and, with the automatic reply, until every reply reached the
//    server), with the automatic reply and without; beside it a plain loop
//    of the same INSERT. With the reply, a second round over the 100 ms link.
//  - OutboxDrainFootprint: the peak thread count and resident memory of the
//    program while a large backlog drains over the 100 ms link.
//  - OversizedFrames: resident memory of the program before, at the peak of
//    and 3 s after two hostile frames: a 16 MB node, and a small compressed
//    frame that inflates past the 64 MB cap.
//  - IdleFootprint: resident memory and threads of the paired program idling,
//    split into its own (anonymous) pages and the pages of its binary and
//    shared libraries.
//
// The private MariaDB runs like the test suite's, without a disk sync at each
// commit, unless LINTAS_BENCH_DURABLE_DB=1 asks for MariaDB's default (the
// log flushed at every commit, as an IRS server in production runs it); the
// raw loops then pay that sync too.
//
// Every figure is one run (manual time, one iteration); the ratio counters
// are gateway rate / raw rate. Nothing is fixed in advance: a run whose rows
// were not all delivered exactly once is reported as an error instead.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "bench_rig.hpp"
#include "support/gateway/gateway_rig.hpp"
#include "support/mariadb/mariadb_server.hpp"
#include "tessera/binary/node.hpp"
#include "tessera/client.hpp"
#include "tessera/store/sqlstore/container.hpp"
#include "tessera/util/log/log.hpp"

namespace {

// Chosen before the first benchmark starts the shared server.
const bool kDurableDb = [] {
  const char* v = std::getenv("LINTAS_BENCH_DURABLE_DB");
  bool on = v && std::string(v) == "1";
  if (on) lintas::testing::UseDurableSharedMariaDb();
  return on;
}();

using namespace std::chrono_literals;
using lintas::DB;
using namespace lintas::bench;

// The latency of the slow link: the server acks each message this long
// after it came.
constexpr auto kLinkDelay = std::chrono::milliseconds(100);

// ---- the child's /proc status ----------------------------------------------

long statusField(pid_t pid, const std::string& name) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// Samples the child's thread count and resident set every few milliseconds
// and keeps the largest values seen.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~Sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long MaxThreads() const { return maxThreads_; }
  long MaxRssKB() const { return maxRss_; }
  long Samples() const { return samples_; }

 private:
  void run() {
    while (!stop_) {
      long t = statusField(pid_, "Threads");
      long r = statusField(pid_, "VmRSS");
      if (t > maxThreads_) maxThreads_ = t;
      if (r > maxRss_) maxRss_ = r;
      ++samples_;
      std::this_thread::sleep_for(5ms);
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> maxThreads_{0}, maxRss_{0}, samples_{0};
  std::thread thread_;
};

// A rig with the contacts, the program started and paired; null (and the
// benchmark skipped) when that failed.
std::unique_ptr<GatewayRig> startRig(benchmark::State& state, std::vector<Contact>& contacts,
                                     const std::string& pesanProses = "Pesan anda sedang diproses...") {
  RigOptions o;
  o.pesanProses = pesanProses;
  auto rig = StartRig(o, contacts);
  if (!rig.ok()) {
    state.SkipWithError(rig.error().Message().c_str());
    return nullptr;
  }
  return std::move(rig).value();
}

// The client's own limit for the same work: texts sent one after the
// other by a Client in this process, on the program's device store (the
// program has ended) and over the same chat server. Sends per second.
tessera::Result<double> clientSendRate(GatewayRig& rig, int n, std::map<std::string, double>& timings) {
  using tessera::Context;
  auto container = tessera::store::sqlstore::Container::New(
      Context::Background(), "sqlite3", "file:" + (rig.Dir() / "wa.db").string() + "?_foreign_keys=on",
      tessera::log::Noop());
  if (!container.ok()) return container.error();
  auto device = (*container)->GetFirstDevice(Context::Background());
  if (!device.ok()) return device.error();
  auto client = tessera::NewClient(*device, tessera::log::Noop());
  client->WebSocketURL = rig.Chat().URL();
  std::array<uint8_t, 32> root{};
  const std::string hex = rig.Chat().RootKeyHex();
  for (size_t i = 0; i < root.size(); ++i) root[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  client->ServerRootKey = root;
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  client->AddEventHandler([&](const tessera::events::EventPtr& e) {
    if (tessera::events::As<tessera::events::Connected>(e)) {
      std::lock_guard<std::mutex> l(mu);
      connected = true;
      cv.notify_all();
    }
  });
  if (auto e = client->Connect()) return e;
  {
    std::unique_lock<std::mutex> l(mu);
    if (!cv.wait_for(l, 30s, [&] { return connected; })) return tessera::Error::New("client did not connect");
  }
  tessera::proto::Message m;
  tessera::Duration tq{}, tm{}, tg{}, tp{}, ts{}, tr{};
  int done = 0;
  tessera::Error failed;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    m.set_conversation(fmt::format("Transaksi #{} berhasil. Saldo Anda Rp 125.000", i));
    auto to = tessera::types::NewJID(ContactUser(i % kContacts), tessera::types::DefaultUserServer);
    client->SendMessageAsync(Context::Background(), to, m, [&](tessera::SendResponse resp, tessera::Error err) {
      std::lock_guard<std::mutex> l(mu);
      if (err && !failed) failed = err;
      auto& d = resp.DebugTimings;
      tq += d.Queue;
      tm += d.Marshal;
      tg += d.GetDevices;
      tp += d.PeerEncrypt;
      ts += d.Send;
      tr += d.Resp;
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return done == n; });
    if (failed) return failed;
  }
  double rate = n / Seconds(Clock::now() - t0);
  // Where one send's time goes, microseconds on average.
  auto us = [&](tessera::Duration x) { return std::chrono::duration<double, std::micro>(x).count() / n; };
  timings = {{"us_encrypt", us(tp)}, {"us_send", us(ts)}, {"us_resp", us(tr)}, {"us_other", us(tq + tm + tg)}};
  client->Disconnect();
  client.reset();
  (*container)->Close();
  return rate;
}

// One drain of n rows; rows per second, or the reason it failed.
tessera::Result<double> drainOutbox(GatewayRig& rig, int n) {
  const std::string terminal = rig.Options().userTerminal;
  Seen before = SeenBy(rig);
  auto t0 = Clock::now();
  if (auto e = InsertBacklog(rig.Db(), terminal, n)) return e;
  if (!WaitCount(rig.Db(), "pesankirimcenterGT", terminal, 0, 300s)) {
    return tessera::Error::Format("{} rows left", CountRows(rig.Db(), "pesankirimcenterGT", terminal));
  }
  double elapsed = Seconds(Clock::now() - t0);
  if (auto bad = DeliveredOnce(rig, before, n); !bad.empty()) return tessera::Error::New(bad);
  return n / elapsed;
}

void BM_OutboxBacklog(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<Contact> contacts;
  auto rig = startRig(state, contacts);
  if (!rig) return;
  for (auto _ : state) {
    auto raw = RawOutbox(rig->Db(), n);
    if (!raw.ok()) {
      state.SkipWithError(("raw loop: " + raw.error().Message()).c_str());
      break;
    }
    auto fast = drainOutbox(*rig, n);
    if (!fast.ok()) {
      state.SkipWithError(("immediate acks: " + fast.error().Message()).c_str());
      break;
    }
    rig->Chat().SetAckDelay(kLinkDelay);
    auto slow = drainOutbox(*rig, n);
    rig->Chat().SetAckDelay(std::chrono::milliseconds(0));
    if (!slow.ok()) {
      state.SkipWithError(("acks after 100 ms: " + slow.error().Message()).c_str());
      break;
    }
    state.SetIterationTime(n / *fast);
    state.counters["rows_per_s"] = *fast;
    state.counters["raw_rows_per_s"] = *raw;
    state.counters["ratio"] = *fast / *raw;
    state.counters["rows_per_s_100ms"] = *slow;
    state.counters["link_ratio"] = *slow / *fast;
    state.counters["durable_db"] = kDurableDb ? 1 : 0;
    if (rig->Stop() != 0) {
      state.SkipWithError("the program did not exit cleanly");
      break;
    }
    std::map<std::string, double> timings;
    auto client = clientSendRate(*rig, n, timings);
    if (!client.ok()) {
      state.SkipWithError(("client alone: " + client.error().Message()).c_str());
      break;
    }
    // How much of the client's own sending rate the dispatcher turns into
    // delivered and deleted rows.
    state.counters["client_sends_per_s"] = *client;
    state.counters["of_client"] = *fast / *client;
    for (const auto& [name, v] : timings) state.counters[name] = v;
  }
  if (rig->Running() && rig->Stop() != 0) state.SkipWithError("the program did not exit cleanly");
}
BENCHMARK(BM_OutboxBacklog)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Messages from the contacts' devices, encrypted beforehand so that the
// sending side costs nothing while the clock runs.
void BM_InboundStored(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool reply = state.range(1) != 0;
  state.SetLabel(reply ? "with reply" : "no reply");
  std::vector<Contact> contacts;
  auto rig = startRig(state, contacts, reply ? "Pesan anda sedang diproses..." : "");
  if (!rig) return;
  const std::string terminal = rig->Options().userTerminal;
  auto& chat = rig->Chat();
  // One message from every device first: sessions on both sides, device
  // lists cached.
  int warm = 0;
  for (auto& c : contacts) {
    for (auto* d : c.devices) {
      if (auto e = rig->SendText(*d, "halo", fmt::format("W{}", warm++))) {
        state.SkipWithError(("warm-up: " + e.Message()).c_str());
        return;
      }
    }
  }
  if (!WaitCount(rig->Db(), "pesanterimacentergt", terminal, warm, 60s)) {
    state.SkipWithError("warm-up rows missing");
    return;
  }
  // The replies of the warm-up are acked before the chat server's devices
  // are used here.
  size_t wantReplies = reply ? static_cast<size_t>(warm) : 0;
  auto until = Clock::now() + 30s;
  while (chat.SentIDs().size() < wantReplies && Clock::now() < until) std::this_thread::sleep_for(5ms);
  size_t sentBefore = chat.SentIDs().size();

  // Two rounds with the reply (acks at once, then over the 100 ms link), one
  // without; all encrypted now, in the order they will be sent.
  const int rounds = reply ? 2 : 1;
  std::vector<std::vector<tessera::binary::Node>> nodes(rounds);
  const int64_t t = rig->Now();
  std::vector<fakewa::PeerDevice*> all;
  for (auto& c : contacts) all.insert(all.end(), c.devices.begin(), c.devices.end());
  for (int r = 0; r < rounds; ++r) {
    nodes[r].reserve(n);
    for (int i = 0; i < n; ++i) {
      auto* from = all[i % all.size()];
      tessera::proto::Message m;
      m.set_conversation(fmt::format("SAL.{}.{}.1234", r, i));
      auto enc = from->EncryptFor(GatewayRig::Account(), m, std::nullopt);
      if (!enc.ok()) {
        state.SkipWithError(("encrypt: " + enc.error().Message()).c_str());
        return;
      }
      nodes[r].push_back(tessera::binary::Node{
          "message",
          {{"from", from->JID()}, {"id", fmt::format("B{}-{}", r, i)}, {"t", std::to_string(t)}, {"type", "text"}},
          tessera::binary::Value::Nodes{std::move(*enc)}});
    }
  }

  // One round: until every row is stored and, with the reply, every reply
  // has reached the server. Messages per second.
  long stored = warm;
  auto round = [&](const std::vector<tessera::binary::Node>& batch) -> tessera::Result<double> {
    auto t0 = Clock::now();
    for (const auto& node : batch) {
      if (auto e = chat.Send(node)) return tessera::Error::Wrap("send", e);
    }
    stored += n;
    if (!WaitCount(rig->Db(), "pesanterimacentergt", terminal, stored, 300s)) {
      return tessera::Error::Format("{} of {} rows", CountRows(rig->Db(), "pesanterimacentergt", terminal) - (stored - n), n);
    }
    if (reply) {
      auto until2 = Clock::now() + 120s;
      while (chat.SentIDs().size() < sentBefore + n && Clock::now() < until2) std::this_thread::sleep_for(5ms);
      if (chat.SentIDs().size() != sentBefore + n) {
        return tessera::Error::Format("{} replies for {} messages", chat.SentIDs().size() - sentBefore, n);
      }
      sentBefore += n;
    }
    return n / Seconds(Clock::now() - t0);
  };

  for (auto _ : state) {
    auto raw = RawInbox(rig->Db(), n, rig->Options().jalurharga);
    if (!raw.ok()) {
      state.SkipWithError(("raw loop: " + raw.error().Message()).c_str());
      break;
    }
    auto fast = round(nodes[0]);
    if (!fast.ok()) {
      state.SkipWithError(fast.error().Message().c_str());
      break;
    }
    state.SetIterationTime(n / *fast);
    state.counters["rows_per_s"] = *fast;
    state.counters["raw_rows_per_s"] = *raw;
    state.counters["ratio"] = *fast / *raw;
    state.counters["durable_db"] = kDurableDb ? 1 : 0;
    if (reply) {
      chat.SetAckDelay(kLinkDelay);
      auto slow = round(nodes[1]);
      chat.SetAckDelay(std::chrono::milliseconds(0));
      if (!slow.ok()) {
        state.SkipWithError(("over the 100 ms link: " + slow.error().Message()).c_str());
        break;
      }
      state.counters["rows_per_s_100ms"] = *slow;
      state.counters["link_ratio"] = *slow / *fast;
    }
  }
  if (rig->Stop() != 0) state.SkipWithError("the program did not exit cleanly");
}
BENCHMARK(BM_InboundStored)
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_OutboxDrainFootprint(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<Contact> contacts;
  auto rig = startRig(state, contacts);
  if (!rig) return;
  const std::string terminal = rig->Options().userTerminal;
  const pid_t pid = rig->Process().Pid();
  rig->Chat().SetAckDelay(kLinkDelay);
  for (auto _ : state) {
    Seen before = SeenBy(*rig);
    Sampler sampler(pid);
    auto t0 = Clock::now();
    if (auto e = InsertBacklog(rig->Db(), terminal, n)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
    bool drained = WaitCount(rig->Db(), "pesankirimcenterGT", terminal, 0, 600s);
    double elapsed = Seconds(Clock::now() - t0);
    sampler.Stop();
    state.SetIterationTime(elapsed);
    if (!drained) {
      state.SkipWithError(fmt::format("{} rows left", CountRows(rig->Db(), "pesankirimcenterGT", terminal)).c_str());
      break;
    }
    if (auto bad = DeliveredOnce(*rig, before, n); !bad.empty()) {
      state.SkipWithError(bad.c_str());
      break;
    }
    state.counters["rows_per_s"] = n / elapsed;
    state.counters["max_threads"] = static_cast<double>(sampler.MaxThreads());
    state.counters["max_rss_MB"] = sampler.MaxRssKB() / 1024.0;
    state.counters["hwm_MB"] = statusField(pid, "VmHWM") / 1024.0;
    state.counters["samples"] = static_cast<double>(sampler.Samples());
  }
  if (rig->Stop() != 0) state.SkipWithError("the program did not exit cleanly");
}
BENCHMARK(BM_OutboxDrainFootprint)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OversizedFrames(benchmark::State& state) {
  std::vector<Contact> contacts;
  auto rig = startRig(state, contacts);
  if (!rig) return;
  const pid_t pid = rig->Process().Pid();
  for (auto _ : state) {
    std::this_thread::sleep_for(2s);
    const long before = statusField(pid, "VmRSS");
    Sampler sampler(pid);
    auto t0 = Clock::now();
    // A node as large as a frame can be: 16 MB less the room for its tags.
    tessera::binary::Node big{"notification",
                              {{"id", "BIG1"}, {"type", "test"}, {"from", tessera::types::ServerJID}},
                              tessera::binary::Bytes(std::vector<uint8_t>((16 << 20) - 256, 'x'))};
    if (auto e = rig->Chat().Send(big)) {
      state.SkipWithError(("big frame: " + e.Message()).c_str());
      break;
    }
    // Zeros deflate about a thousand to one: 80 MB fits in a small frame.
    std::vector<uint8_t> zeros(80 << 20, 0);
    uLongf n = compressBound(zeros.size());
    std::vector<uint8_t> bomb(n + 1);
    if (compress2(bomb.data() + 1, &n, zeros.data(), zeros.size(), 9) != Z_OK) {
      state.SkipWithError("compress");
      break;
    }
    bomb.resize(n + 1);
    bomb[0] = 0x02;
    zeros = {};
    if (auto e = rig->Chat().SendFrameBytes(bomb)) {
      state.SkipWithError(("compressed frame: " + e.Message()).c_str());
      break;
    }
    std::this_thread::sleep_for(3s);
    sampler.Stop();
    state.SetIterationTime(Seconds(Clock::now() - t0));
    state.counters["before_MB"] = before / 1024.0;
    state.counters["peak_MB"] = sampler.MaxRssKB() / 1024.0;
    state.counters["after_MB"] = statusField(pid, "VmRSS") / 1024.0;
    if (!rig->Running()) state.SkipWithError("the program ended");
  }
  if (rig->Running() && rig->Stop() != 0) state.SkipWithError("the program did not exit cleanly");
}
BENCHMARK(BM_OversizedFrames)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The paired program at its prompt with nothing to do: the poller reads the
// empty outbox every 200 ms, the client keeps its connection.
void BM_IdleFootprint(benchmark::State& state) {
  std::vector<Contact> contacts;
  auto rig = startRig(state, contacts);
  if (!rig) return;
  const pid_t pid = rig->Process().Pid();
  for (auto _ : state) {
    std::this_thread::sleep_for(3s);  // a good dozen polls after the start
    Sampler sampler(pid);
    std::this_thread::sleep_for(2s);
    sampler.Stop();
    state.SetIterationTime(2.0);
    state.counters["rss_MB"] = statusField(pid, "VmRSS") / 1024.0;
    // What the resident set is made of: the program's own memory, and the
    // code and data pages of the binary and the shared libraries.
    state.counters["anon_MB"] = statusField(pid, "RssAnon") / 1024.0;
    state.counters["file_MB"] = statusField(pid, "RssFile") / 1024.0;
    state.counters["max_rss_MB"] = sampler.MaxRssKB() / 1024.0;
    state.counters["max_threads"] = static_cast<double>(sampler.MaxThreads());
  }
  if (rig->Stop() != 0) state.SkipWithError("the program did not exit cleanly");
}
BENCHMARK(BM_IdleFootprint)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
