// The stored JSON form of session and sender-key records.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "signal/context.hpp"
#include "signal/messages.hpp"
#include "signal/record_codec.hpp"
#include "signal/session.hpp"
#include "tessera/proto/signal_storage.pb.h"
#include "tessera/store/memory_store.hpp"

namespace tessera::libsignal {
namespace {

using json = nlohmann::json;

// Reads in binary mode so that the bytes compare exactly. A file that cannot be opened comes back
// as an empty string, not as an error, so callers have to check for that themselves.
std::string ReadTestdata(const std::string& name) {
  std::ifstream f(std::string(SQLSTORE_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string Str(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }
// Repeats one character, by default 32 times, the size of the raw keys here. Since a field is
// recognised by its letter, two swapped fields show up as a mismatch.
std::string Key(char fill, size_t n = 32) { return std::string(n, fill); }
// A public key in the library's serialized form: the type byte 0x05 and then 32 key bytes, 33 in
// all.
std::string Pub(char fill) { return "\x05" + Key(fill); }

// A state with every field of the library's session structure set.
void FillState(proto::SessionStructure* s, char seed) {
  // Fills one chain with letters counted up from k: the ratchet key takes k, its private half k+1,
  // the chain key k+2, and the message keys k+3 to k+5.
  auto chain = [&](proto::SessionStructure::Chain* c, char k, bool withPrivate, int keys) {
    c->set_senderratchetkey(Pub(k));
    if (withPrivate) c->set_senderratchetkeyprivate(Key(k + 1));
    c->mutable_chainkey()->set_index(7);
    c->mutable_chainkey()->set_key(Key(k + 2));
    for (int i = 0; i < keys; ++i) {
      auto* mk = c->add_messagekeys();
      // The kept message keys get indexes 3 and 4, below the chain key's index 7, as keys of
      // skipped messages have.
      mk->set_index(static_cast<uint32_t>(3 + i));
      mk->set_cipherkey(Key(k + 3));
      mk->set_mackey(Key(k + 4));
      mk->set_iv(Key(k + 5, 16));
    }
  };
  s->set_sessionversion(3);
  s->set_localidentitypublic(Pub(seed));
  s->set_remoteidentitypublic(Pub(seed + 1));
  s->set_rootkey(Key(seed + 2));
  s->set_previouscounter(11);
  // The offsets do not overlap within one state: identities and root key use seed to seed+2, this
  // chain seed+3 to seed+5, the receiver chains start at seed+10 and seed+20, and the pending
  // parts run from seed+30 to seed+37. The sender chain alone gets a private ratchet key.
  chain(s->mutable_senderchain(), seed + 3, true, 0);
  chain(s->add_receiverchains(), seed + 10, false, 2);
  chain(s->add_receiverchains(), seed + 20, false, 0);
  auto* pke = s->mutable_pendingkeyexchange();
  pke->set_sequence(9);
  pke->set_localbasekey(Pub(seed + 30));
  pke->set_localbasekeyprivate(Key(seed + 31));
  pke->set_localratchetkey(Pub(seed + 32));
  pke->set_localratchetkeyprivate(Key(seed + 33));
  pke->set_localidentitykey(Pub(seed + 34));
  pke->set_localidentitykeyprivate(Key(seed + 35));
  auto* ppk = s->mutable_pendingprekey();
  ppk->set_prekeyid(77);
  ppk->set_signedprekeyid(5);
  ppk->set_basekey(Pub(seed + 36));
  // Above the signed 32-bit maximum: a conversion through a signed type on the way would turn
  // 4294967294 into -2 and be noticed.
  s->set_remoteregistrationid(0xfffffffe);
  s->set_localregistrationid(12345);
  s->set_needsrefresh(true);
  s->set_alicebasekey(Pub(seed + 37));
}

// Follows a record from protobuf through the library's own deserializer into JSON, then back
// through the library's serializer to protobuf, and compares both ends. Spot checks on the JSON in
// between pin its field names and shapes, which a round trip alone would not notice if encoder and
// decoder changed together.
TEST(RecordJSON, EverySessionFieldSurvivesTheStoredForm) {
  proto::RecordStructure want;
  FillState(want.mutable_currentsession(), 'a');
  FillState(want.add_previoussessions(), 'A');
  want.add_previoussessions()->set_sessionversion(3);  // a sparse old state
  std::string raw = want.SerializeAsString();
  SessionRecordPtr rec;
  ASSERT_EQ(session_record_deserialize(rec.out(), reinterpret_cast<const uint8_t*>(raw.data()), raw.size(),
                                       GlobalContext()),
            SG_SUCCESS);

  auto stored = EncodeSessionRecord(rec.get());
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  json j = json::parse(Str(*stored));
  // A const reference on purpose to keep in mind: the const operator[] does not create a missing
  // key as the non-const one would, so the nulls compared through st below have to be written in
  // the text.
  const json& st = j["SessionState"];
  EXPECT_EQ(st["SessionVersion"], 3);
  EXPECT_EQ(st["RemoteRegistrationID"], 0xfffffffeu);
  EXPECT_EQ(st["NeedsRefresh"], true);
  // The one-time prekey id is stored as an object with a Value and an IsEmpty flag, while the
  // signed prekey id is a bare number.
  EXPECT_EQ(st["PendingPreKey"]["PreKeyID"], json({{"Value", 77}, {"IsEmpty", false}}));
  EXPECT_EQ(st["PendingPreKey"]["SignedPreKeyID"], 5);
  // The letter follows from the offsets: seed 'a' plus 3 for the sender chain gives 'd', and its
  // private key is one further, 'e'.
  EXPECT_EQ(st["SenderChain"]["SenderRatchetKeyPrivate"], "ZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWU=");  // 32 x 'e'
  // An empty list is written as null, not as [], and so is an absent key.
  EXPECT_EQ(st["SenderChain"]["MessageKeys"], nullptr);
  EXPECT_EQ(st["ReceiverChains"][0]["SenderRatchetKeyPrivate"], nullptr);
  // The second message key of the first receiver chain, 3 + 1 = 4, which shows that the list keeps
  // its order.
  EXPECT_EQ(st["ReceiverChains"][0]["MessageKeys"][1]["Index"], 4);
  EXPECT_EQ(st["PendingKeyExchange"]["Sequence"], 9);
  EXPECT_EQ(j["PreviousStates"].size(), 2u);
  EXPECT_EQ(j["PreviousStates"][1]["ReceiverChains"], nullptr);
  EXPECT_EQ(j["PreviousStates"][1]["RootKey"], nullptr);

  auto back = DecodeSessionRecord(*stored);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  Buffer out;
  ASSERT_EQ(session_record_serialize(out.out(), back->get()), SG_SUCCESS);
  proto::RecordStructure got;
  ASSERT_TRUE(got.ParseFromArray(out.span().data(), static_cast<int>(out.span().size())));
  // The filled states come back field for field.
  EXPECT_EQ(got.currentsession().SerializeAsString(), want.currentsession().SerializeAsString());
  ASSERT_EQ(got.previoussessions_size(), 2);
  EXPECT_EQ(got.previoussessions(0).SerializeAsString(), want.previoussessions(0).SerializeAsString());
  // Numbers the sparse state leaves out come back as explicit zeros, and
  // nothing else appears in it.
  const auto& sparse = got.previoussessions(1);
  EXPECT_EQ(sparse.sessionversion(), 3u);
  EXPECT_EQ(sparse.previouscounter(), 0u);
  EXPECT_EQ(sparse.remoteregistrationid(), 0u);
  EXPECT_EQ(sparse.localregistrationid(), 0u);
  EXPECT_TRUE(sparse.rootkey().empty());
  EXPECT_TRUE(sparse.localidentitypublic().empty());
  EXPECT_TRUE(sparse.remoteidentitypublic().empty());
  EXPECT_EQ(sparse.receiverchains_size(), 0);
  EXPECT_TRUE(sparse.senderchain().senderratchetkey().empty());
  // And the stored form is a fixed point: storing what was loaded gives
  // the same text.
  auto again = EncodeSessionRecord(back->get());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(Str(*again), Str(*stored));
}

// The protobuf form holds just an iteration and a seed for a message key, while the JSON form also
// writes the IV and cipher key derived from that seed. The test checks that these extras appear in
// the JSON and leave no trace after loading.
TEST(RecordJSON, EverySenderKeyFieldSurvivesAndDerivedKeysAreWritten) {
  proto::SenderKeyRecordStructure want;
  // The letter serves both as the state's id (112 and 113) and as the base of its key fills, so a
  // mix-up of the two states is visible.
  for (char c : {'p', 'q'}) {
    auto* s = want.add_senderkeystates();
    s->set_senderkeyid(static_cast<uint32_t>(c));
    s->mutable_senderchainkey()->set_iteration(40);
    s->mutable_senderchainkey()->set_seed(Key(c));
    s->mutable_sendersigningkey()->set_public_(Pub(c + 1));
    s->mutable_sendersigningkey()->set_private_(Key(c + 2));
    for (uint32_t it : {3u, 9u}) {
      auto* mk = s->add_sendermessagekeys();
      mk->set_iteration(it);
      // For 'p' the seeds are filled with 's' (+3) and 'y' (+9), for 'q' with 't' and 'z'.
      mk->set_seed(Key(static_cast<char>(c + it)));
    }
  }
  std::string raw = want.SerializeAsString();
  SenderKeyRecordPtr rec;
  ASSERT_EQ(sender_key_record_deserialize(rec.out(), reinterpret_cast<const uint8_t*>(raw.data()), raw.size(),
                                          GlobalContext()),
            SG_SUCCESS);
  auto stored = EncodeSenderKeyRecord(rec.get());
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  json j = json::parse(Str(*stored));
  ASSERT_EQ(j["SenderKeyStates"].size(), 2u);
  const json& k = j["SenderKeyStates"][0]["Keys"][1];
  EXPECT_EQ(k["Iteration"], 9);
  // Base64 writes 4 characters for each 3 bytes begun: 16 bytes need 6 groups, so 24 characters,
  // and 32 bytes need 11 groups, so 44.
  EXPECT_EQ(k["IV"].get<std::string>().size(), 24u);         // 16 bytes
  EXPECT_EQ(k["CipherKey"].get<std::string>().size(), 44u);  // 32 bytes

  auto back = DecodeSenderKeyRecord(*stored);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  Buffer out;
  ASSERT_EQ(sender_key_record_serialize(out.out(), back->get()), SG_SUCCESS);
  proto::SenderKeyRecordStructure got;
  ASSERT_TRUE(got.ParseFromArray(out.span().data(), static_cast<int>(out.span().size())));
  EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString());
}

TEST(RecordJSON, EmptyRecordsRoundTrip) {
  auto session = NewSessionRecord();
  auto s = EncodeSessionRecord(session.get());
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(DecodeSessionRecord(*s).ok()) << Str(*s);
  auto sender = NewSenderKeyRecord();
  auto k = EncodeSenderKeyRecord(sender.get());
  ASSERT_TRUE(k.ok());
  // The exact text matters here: the key stays in the record with a null list instead of the
  // record becoming {}.
  EXPECT_EQ(Str(*k), R"({"SenderKeyStates":null})");
  auto back = DecodeSenderKeyRecord(*k);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(sender_key_record_is_empty(back->get()));
}

// Records written by hand from the field list: they load, are written back
// byte for byte, and carry real conversation state.
TEST(RecordJSON, GoldenRecordsDecodeReencodeAndDecrypt) {
  for (const char* name : {"golden_session_bob.json", "golden_session_alice.json"}) {
    std::string golden = ReadTestdata(name);
    // Stops at a missing or empty file, which would otherwise show up as a confusing JSON error.
    ASSERT_FALSE(golden.empty()) << name;
    auto rec = DecodeSessionRecord(Bytes(golden));
    ASSERT_TRUE(rec.ok()) << name << ": " << rec.error().Message();
    auto again = EncodeSessionRecord(rec->get());
    ASSERT_TRUE(again.ok());
    // Compared as text, not as parsed JSON, so key order, spacing and the lack or presence of a
    // final newline in the golden file must match what the encoder writes.
    EXPECT_EQ(Str(*again), golden) << name;
  }
  std::string goldenKey = ReadTestdata("golden_sender_key.json");
  auto key = DecodeSenderKeyRecord(Bytes(goldenKey));
  ASSERT_TRUE(key.ok()) << key.error().Message();
  auto keyAgain = EncodeSenderKeyRecord(key->get());
  ASSERT_TRUE(keyAgain.ok());
  EXPECT_EQ(Str(*keyAgain), goldenKey);

  // Alice encrypts with her hand-written record, Bob decrypts with his.
  const Context bg = Context::Background();
  // Each side gets its own container, so nothing but the encrypted messages passes between them.
  auto aliceC = store::MemoryContainer::New();
  auto bobC = store::MemoryContainer::New();
  auto alice = aliceC->NewDevice();
  auto bob = bobC->NewDevice();
  alice->ID = types::NewJID("111", types::DefaultUserServer);
  bob->ID = types::NewJID("222", types::DefaultUserServer);
  ASSERT_TRUE(alice->Save(bg).ok() && bob->Save(bg).ok());
  const ProtocolAddress aliceAddr{"111", 0}, bobAddr{"222", 0};
  // A session is filed under the other party's address. The golden bytes go into the store as they
  // are, so it is Encrypt and DecryptPreKey that have to load them.
  ASSERT_TRUE(alice->Sessions->PutSession(bg, bobAddr.String(), Bytes(ReadTestdata("golden_session_alice.json"))).ok());
  ASSERT_TRUE(bob->Sessions->PutSession(bg, aliceAddr.String(), Bytes(ReadTestdata("golden_session_bob.json"))).ok());

  std::vector<EncryptedMessage> sent;
  // All three are encrypted before the first is delivered, which allows them to arrive in the
  // order one, three, two.
  for (const char* text : {"message one", "message two", "message three"}) {
    auto m = Encrypt(bg, *alice, bobAddr, Bytes(text));
    ASSERT_TRUE(m.ok()) << m.error().Message();
    // Alice's record still waits for an answer, so she sends prekey messages.
    EXPECT_EQ(m->Type, MessageType::PreKey);
    sent.push_back(*m);
  }
  auto receive = [&](const EncryptedMessage& m) -> Result<std::vector<uint8_t>> {
    TRY_ASSIGN(auto parsed, PreKeySignalMessage::Parse(m.Serialized));
    // The one-time prekey id comes out of Alice's golden record and is repeated in each message
    // while her session is unanswered.
    EXPECT_EQ(parsed.PreKeyID(), std::optional<uint32_t>(7));
    return DecryptPreKey(bg, *bob, aliceAddr, parsed);
  };
  // Message 1 uses the skipped key Bob kept, message 3 his chain key at
  // index 3; message 2 he already had.
  auto one = receive(sent[0]);
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ(Str(*one), "message one");
  auto three = receive(sent[2]);
  ASSERT_TRUE(three.ok()) << three.error().Message();
  EXPECT_EQ(Str(*three), "message three");
  // The second message has index 2, below Bob's chain position of 3, and no key is kept for it.
  // That has to be reported as a duplicate, not as a broken message.
  EXPECT_TRUE(receive(sent[1]).error().Is(ErrDuplicateMessage));
}

TEST(RecordJSON, MalformedStoredRecordsAreErrors) {
  // Deep nesting must end in a normal error: a parser that recursed for each bracket could run out
  // of stack here.
  std::string deep(20000, '[');
  // wantText is looked for anywhere in the message, so a case can pin the path of the bad field,
  // the reason, or both.
  struct Case {
    std::string input;
    std::string wantText;
  } cases[] = {
      {"", "not valid JSON"},
      {"\x0a\x21\x08\x03", "not valid JSON"},  // the library's own protobuf form
      {"[]", "not a JSON object"},
      {deep, "not valid JSON"},
      {R"({"SessionState":[]})", "SessionState: not an object"},
      {R"({"SessionState":{"RootKey":"abc"}})", "SessionState.RootKey: invalid Base64"},
      {R"({"SessionState":{"RootKey":"a=bc"}})", "SessionState.RootKey: invalid Base64"},
      {R"({"SessionState":{"RootKey":7}})", "SessionState.RootKey: not a Base64 text"},
      {R"({"SessionState":{"LocalRegistrationID":-1}})", "LocalRegistrationID: not an unsigned 32-bit number"},
      {R"({"SessionState":{"LocalRegistrationID":4294967296}})", "not an unsigned 32-bit number"},
      {R"({"SessionState":{"LocalRegistrationID":"5"}})", "not an unsigned 32-bit number"},
      {R"({"SessionState":{"NeedsRefresh":"yes"}})", "NeedsRefresh: not a boolean"},
      {R"({"SessionState":{"ReceiverChains":{}}})", "ReceiverChains: not a list"},
      {R"({"SessionState":{"ReceiverChains":[5]}})", "ReceiverChains[0]: not an object"},
      {R"({"SessionState":{"SenderChain":{"ChainKey":{"Index":1.5}}}})", "SenderChain.ChainKey.Index"},
      {R"({"PreviousStates":[{"PendingPreKey":{"PreKeyID":{"Value":true}}}]})", "PreKeyID.Value"},
      // Keys of the wrong size reach the library and are refused there.
      {R"({"SessionState":{"SessionVersion":3,"LocalIdentityPublic":"AAEC"}})", "failed to parse session record"},
  };
  for (const auto& c : cases) {
    auto r = DecodeSessionRecord(Bytes(c.input));
    // Cuts the input to 80 characters, or the nested case would print 20000 brackets on failure.
    ASSERT_FALSE(r.ok()) << c.input.substr(0, 80);
    EXPECT_NE(r.error().Message().find(c.wantText), std::string::npos)
        << c.input.substr(0, 80) << " -> " << r.error().Message();
  }
  const std::string seed = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // A well-formed IV that is not the one derived from the seed is refused. Loading it silently
  // would lose the difference, since the library's form carries the seed alone.
  auto wrongIV = DecodeSenderKeyRecord(Bytes(R"({"SenderKeyStates":[{"Keys":[{"Iteration":1,"IV":"AAAAAAAAAAAAAAAAAAAAAA==","Seed":")" + seed + R"("}]}]})"));
  ASSERT_FALSE(wrongIV.ok());
  EXPECT_NE(wrongIV.error().Message().find("do not match the seed"), std::string::npos) << wrongIV.error().Message();
  // The seed is the one part that cannot be left out, as the other key material is derived from
  // it.
  auto noSeed = DecodeSenderKeyRecord(Bytes(R"({"SenderKeyStates":[{"Keys":[{"Iteration":1}]}]})"));
  ASSERT_FALSE(noSeed.ok());
  EXPECT_NE(noSeed.error().Message().find("Keys[0].Seed: missing"), std::string::npos) << noSeed.error().Message();
  EXPECT_FALSE(DecodeSenderKeyRecord(Bytes(R"({"SenderKeyStates":"x"})")).ok());
}

}  // namespace
}  // namespace tessera::libsignal
