// End-to-end messages per second through a Client and the in-process
// message server: sending a text to one recipient with two devices
// (sessions established, the server acks at once), and receiving a message
// (decrypt, unpad, decode, event, ack).
#include <benchmark/benchmark.h>

#include "support/fakewa/message_server.hpp"
#include "support/fakewa/peer_device.hpp"
#include "tessera/client.hpp"
#include "tessera/store/memory_store.hpp"

namespace {

using namespace tessera;
using binary::Node;
using types::JID;

JID mustJID(const char* s) { return *types::ParseJID(s); }

struct Setup {
  JID own = mustJID("628000:4@s.whatsapp.net");
  std::shared_ptr<store::MemoryContainer> container = store::MemoryContainer::New();
  std::shared_ptr<store::Device> device;
  fakewa::MessageServer server{own};
  std::unique_ptr<Client> client;

  Setup() {
    device = container->NewDevice();
    device->ID = own;
    proto::ADVSignedDeviceIdentity account;
    account.set_details("details");
    device->Account = account;
    if (device->Save(Context::Background())) std::abort();
    client = NewClient(device);
    server.client = client.get();
    client->sendNodeHook = [this](const Node& n) { return server.Handle(n); };
  }
};

void BM_SendText(benchmark::State& state) {
  Setup s;
  fakewa::PeerDevice d0(mustJID("628111:0@s.whatsapp.net"));
  fakewa::PeerDevice d3(mustJID("628111:3@s.whatsapp.net"));
  fakewa::PeerDevice self(s.own);
  for (auto* p : {&d0, &d3, &self}) s.server.Add(*p);
  s.server.decryptCopies = false;
  s.server.keepNodes = false;
  const JID to = mustJID("628111@s.whatsapp.net");
  proto::Message msg;
  msg.set_conversation("Transaksi berhasil, saldo Anda 125.000");
  // First send: device lists and prekey bundles, sessions built.
  if (s.client->SendMessage(Context::Background(), to, msg).second) std::abort();
  for (auto _ : state) {
    auto [resp, err] = s.client->SendMessage(Context::Background(), to, msg);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(resp);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendText)->Unit(benchmark::kMicrosecond);

void BM_ReceiveDecryptAck(benchmark::State& state) {
  Setup s;
  s.server.keepNodes = false;
  s.client->SynchronousAck = true;
  std::atomic<int64_t> events{0};
  s.client->AddEventHandler([&](const events::EventPtr& e) {
    if (events::As<events::Message>(e)) ++events;
  });
  fakewa::PeerDevice peer(mustJID("628111:3@s.whatsapp.net"));
  auto bundle = fakewa::BundleOf(*s.device);
  proto::Message msg;
  msg.set_conversation("cek saldo");
  auto first = peer.EncryptFor(s.own, msg, *bundle);
  Node node{"message", {{"from", peer.JID()}, {"id", "M0"}, {"t", "1700000000"}, {"type", "text"}},
            binary::Value::Nodes{*first}};
  s.client->handleEncryptedMessage(node);
  int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto enc = peer.EncryptFor(s.own, msg, std::nullopt);
    node.Attrs["id"] = "M" + std::to_string(++i);
    node.Content = binary::Value::Nodes{*enc};
    state.ResumeTiming();
    s.client->handleEncryptedMessage(node);
  }
  if (events.load() != i + 1) state.SkipWithError("not every message produced an event");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveDecryptAck)->Unit(benchmark::kMicrosecond);

}  // namespace
