// Session records rebuilt from the memo must be the records their stored
// bytes read back as, and a memo must never serve a record the store no
// longer holds.
#include <gtest/gtest.h>

#include "signal/parties.hpp"
#include "signal/record_codec.hpp"
#include "signal/session.hpp"
#include "signal/session_memo.hpp"

namespace tessera::libsignal {
namespace {

using testing::Bytes;
using testing::NewParty;
using testing::Party;
using testing::Receive;

const Context bg = Context::Background();

// The library's own serialisation: two records are the same record when
// these are equal.
std::vector<uint8_t> Native(const session_record* rec) {
  Buffer buf;
  EXPECT_EQ(session_record_serialize(buf.out(), rec), SG_SUCCESS);
  auto s = buf.span();
  return {s.begin(), s.end()};
}

std::vector<uint8_t> Stored(Party& p, const ProtocolAddress& peer) {
  auto raw = p.mem->GetSession(bg, peer.String());
  EXPECT_TRUE(raw.ok() && raw->has_value());
  return raw.ok() && raw->has_value() ? **raw : std::vector<uint8_t>{};
}

// Records in the states a session passes through: a prekey session not yet
// answered, one with skipped message keys kept for messages still to come,
// one with the previous session archived beside a new one.
TEST(SessionMemo, KeptFormIsTheRecordItsStoredBytesReadBackAs) {
  Party alice = NewParty("6281111", 0);
  Party bob = NewParty("6282222", 3);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> states;

  ASSERT_FALSE(ProcessBundle(bg, *alice.device, bob.addr, bob.Bundle()));
  states.emplace_back("unanswered prekey session", Stored(alice, bob.addr));
  auto first = Encrypt(bg, *alice.device, bob.addr, Bytes("satu"));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(Receive(bob, alice, *first).ok());
  std::vector<EncryptedMessage> late;
  for (int i = 0; i < 3; ++i) {
    auto m = Encrypt(bg, *bob.device, alice.addr, Bytes("balasan"));
    ASSERT_TRUE(m.ok());
    late.push_back(*m);
  }
  ASSERT_TRUE(Receive(alice, bob, late.back()).ok());
  states.emplace_back("skipped message keys", Stored(alice, bob.addr));
  ASSERT_TRUE(Receive(alice, bob, late.front()).ok());
  states.emplace_back("one skipped key used", Stored(alice, bob.addr));
  ASSERT_FALSE(ProcessBundle(bg, *alice.device, bob.addr, bob.Bundle()));
  states.emplace_back("previous session archived", Stored(alice, bob.addr));

  for (const auto& [name, stored] : states) {
    SCOPED_TRACE(name);
    auto rec = DecodeSessionRecord(stored);
    ASSERT_TRUE(rec.ok()) << rec.error().Message();
    auto forms = EncodeSessionRecordForms(rec->get());
    ASSERT_TRUE(forms.ok()) << forms.error().Message();
    EXPECT_EQ(forms->stored, stored);

    auto fromStored = DecodeSessionRecord(forms->stored);
    auto fromNative = SessionRecordFromNative(forms->native);
    ASSERT_TRUE(fromStored.ok() && fromNative.ok());
    EXPECT_EQ(Native(fromNative->get()), Native(fromStored->get()));

    std::vector<uint8_t> native;
    auto decoded = DecodeSessionRecord(stored, &native);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(native, Native(decoded->get()));
  }
}

TEST(SessionMemo, ServesOnlyTheRecordTheStoredBytesHold) {
  Party alice = NewParty("6281111", 0);
  Party bob = NewParty("6282222", 3);
  ASSERT_FALSE(ProcessBundle(bg, *alice.device, bob.addr, bob.Bundle()));
  auto rec = DecodeSessionRecord(Stored(alice, bob.addr));
  ASSERT_TRUE(rec.ok());

  // Three successive states of one session, each encoded through the memo.
  SessionMemo memo(2);
  const std::string a = bob.addr.String();
  std::vector<std::vector<uint8_t>> stored, native;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      // One message sent moves the sending chain on.
      ASSERT_TRUE(Encrypt(bg, *alice.device, bob.addr, Bytes("x")).ok());
      rec = DecodeSessionRecord(Stored(alice, bob.addr));
      ASSERT_TRUE(rec.ok());
    }
    auto bytes = memo.Encode(a, rec->get());
    ASSERT_TRUE(bytes.ok());
    stored.push_back(*bytes);
    native.push_back(Native(rec->get()));
  }
  ASSERT_NE(stored[0], stored[2]);

  struct Case {
    const char* name;
    std::string address;
    size_t state;
  } cases[] = {
      {"the bytes last encoded", a, 2},
      {"older bytes (a rollback)", a, 0},
      {"an earlier state again", a, 1},
      {"the same bytes under another address", "6283333:1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = memo.Decode(c.address, stored[c.state]);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Native(got->get()), native[c.state]);
  }
  EXPECT_EQ(memo.Size(), 2u);

  // Bytes that are no record are an error, whatever the memo holds.
  std::vector<uint8_t> broken = stored[2];
  broken.resize(broken.size() / 2);
  EXPECT_FALSE(memo.Decode(a, broken).ok());
  EXPECT_FALSE(memo.Decode(a, Bytes("{}x")).ok());
  auto again = memo.Decode(a, stored[2]);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Native(again->get()), native[2]);
}

}  // namespace
}  // namespace tessera::libsignal
