// End-to-end messages per second over the real connection: a Client talks
// WebSocket, Noise and the binary codec to the in-process fake server, whose
// message server plays the other side. Sending: a text to one recipient with
// two devices (sessions established, the server acks at once). Receiving: a
// message pushed by the server, decrypted, unpadded, decoded, raised as an
// event and acked (the ack marks the end of each message).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/fakewa/message_server.hpp"
#include "support/fakewa/peer_device.hpp"
#include "support/fakewa/script.hpp"
#include "tessera/client.hpp"
#include "tessera/store/memory_store.hpp"

namespace {

using namespace tessera;
using namespace std::chrono_literals;
using binary::Node;
using types::JID;

JID mustJID(const char* s) { return *types::ParseJID(s); }

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "messaging_bench: %s\n", what);
  std::abort();
}

struct Setup {
  JID own = mustJID("628000:4@s.whatsapp.net");
  std::unique_ptr<fakewa::Scripted> script;
  std::shared_ptr<store::MemoryContainer> container = store::MemoryContainer::New();
  std::shared_ptr<store::Device> device;
  fakewa::MessageServer server{own};
  std::unique_ptr<Client> client;
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;

  Setup() {
    auto s = fakewa::Scripted::Start();
    if (!s) die("fake server did not start");
    script = std::move(s).value();
    script->SetPreKeyCount(50);
    script->KeepReceived(false);
    server.keepNodes = false;
    server.Attach(*script);
    device = container->NewDevice();
    device->ID = own;
    proto::ADVSignedDeviceIdentity account;
    account.set_details("details");
    device->Account = account;
    if (device->Save(Context::Background())) die("device not saved");
    client = NewClient(device);
    client->WebSocketURL = script->URL();
    client->ServerRootKey = script->RootPub();
    client->AddEventHandler([this](const events::EventPtr& e) {
      if (!events::As<events::Connected>(e)) return;
      std::lock_guard l(mu);
      connected = true;
      cv.notify_all();
    });
  }
  // Connects and waits for the end of the post-login steps.
  void Connect() {
    if (client->Connect()) die("connect failed");
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 10s, [&] { return connected; })) die("not connected");
  }
  ~Setup() {
    server.Stop();
    client.reset();
    script.reset();
  }
};

void BM_SendText(benchmark::State& state) {
  Setup s;
  fakewa::PeerDevice d0(mustJID("628111:0@s.whatsapp.net"));
  fakewa::PeerDevice d3(mustJID("628111:3@s.whatsapp.net"));
  fakewa::PeerDevice self(s.own);
  for (auto* p : {&d0, &d3, &self}) s.server.Add(*p);
  s.server.decryptCopies = false;
  s.Connect();
  const JID to = mustJID("628111@s.whatsapp.net");
  proto::Message msg;
  msg.set_conversation("Transaksi berhasil, saldo Anda 125.000");
  // First send: device lists and prekey bundles, sessions built.
  if (s.client->SendMessage(Context::Background(), to, msg).second) die("first send failed");
  for (auto _ : state) {
    auto [resp, err] = s.client->SendMessage(Context::Background(), to, msg);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(resp);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendText)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReceiveDecryptAck(benchmark::State& state) {
  Setup s;
  // The ack goes out after the message is handled, so it marks the end.
  s.client->SynchronousAck = true;
  std::atomic<int64_t> events{0};
  s.client->AddEventHandler([&](const events::EventPtr& e) {
    if (events::As<events::Message>(e)) ++events;
  });
  s.Connect();
  fakewa::PeerDevice peer(mustJID("628111:3@s.whatsapp.net"));
  auto bundle = fakewa::BundleOf(*s.device);
  if (!bundle) die("no bundle");
  proto::Message msg;
  msg.set_conversation("cek saldo");
  auto first = peer.EncryptFor(s.own, msg, *bundle);
  if (!first) die("encrypt failed");
  Node node{"message", {{"from", peer.JID()}, {"id", "M0"}, {"t", "1700000000"}, {"type", "text"}},
            binary::Value::Nodes{*first}};
  int64_t i = 0;
  const int64_t base = s.server.Locked([&] { return s.server.acks; });
  auto deliverAndWait = [&] {
    if (s.script->Send(node)) die("send to client failed");
    const int64_t want = base + i + 1;
    if (!s.server.WaitFor([&] { return s.server.acks >= want; })) die("no ack");
  };
  deliverAndWait();
  for (auto _ : state) {
    state.PauseTiming();
    auto enc = peer.EncryptFor(s.own, msg, std::nullopt);
    if (!enc) die("encrypt failed");
    node.Attrs["id"] = "M" + std::to_string(++i);
    node.Content = binary::Value::Nodes{*enc};
    state.ResumeTiming();
    deliverAndWait();
  }
  if (events.load() != i + 1) state.SkipWithError("not every message produced an event");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveDecryptAck)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
