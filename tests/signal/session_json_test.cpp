// The hand-written session record JSON against a general JSON library: the
// same text for the same record, and any valid JSON spelling of a record reads
// back to the same fields.
#include "signal/session_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "signal/base64.hpp"

namespace tessera::libsignal {
namespace {

namespace pb = tessera::proto;
using ojson = nlohmann::ordered_json;

// ---- the stored form written with nlohmann, field by field ----

ojson B(bool has, const std::string& v) { return has ? ojson(Base64(v)) : ojson(nullptr); }

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// dumped text, and moving one breaks the exact text comparison. Absent byte fields become null,
// while present but empty ones stay strings.
ojson RefChain(const pb::SessionStructure::Chain& c) {
  ojson j = ojson::object();
  j["SenderRatchetKeyPublic"] = B(c.has_senderratchetkey(), c.senderratchetkey());
  j["SenderRatchetKeyPrivate"] = B(c.has_senderratchetkeyprivate(), c.senderratchetkeyprivate());
  // An absent chain key is null, but a present one with nothing set is an object with a null Key
  // and Index 0.
  if (c.has_chainkey()) {
    j["ChainKey"] = ojson{{"Key", B(c.chainkey().has_key(), c.chainkey().key())}, {"Index", c.chainkey().index()}};
  } else {
    j["ChainKey"] = nullptr;
  }
  // Protobuf does not distinguish an empty repeated field from an absent one, so no keys is
  // written as null and never as [].
  if (c.messagekeys_size() == 0) {
    j["MessageKeys"] = nullptr;
  } else {
    ojson keys = ojson::array();
    for (const auto& k : c.messagekeys())
      keys.push_back(ojson{{"CipherKey", B(k.has_cipherkey(), k.cipherkey())},
                           {"MacKey", B(k.has_mackey(), k.mackey())},
                           {"IV", B(k.has_iv(), k.iv())},
                           {"Index", k.index()}});
    j["MessageKeys"] = keys;
  }
  return j;
}

// Numbers and the flag are written without a presence check, so an absent one reads as 0 or false.
// Byte fields and submessages keep the difference by way of null.
ojson RefState(const pb::SessionStructure& s) {
  ojson j = ojson::object();
  j["LocalIdentityPublic"] = B(s.has_localidentitypublic(), s.localidentitypublic());
  j["LocalRegistrationID"] = s.localregistrationid();
  j["NeedsRefresh"] = s.needsrefresh();
  if (s.has_pendingkeyexchange()) {
    const auto& p = s.pendingkeyexchange();
    j["PendingKeyExchange"] = ojson{{"Sequence", p.sequence()},
                                    {"LocalBaseKeyPublic", B(p.has_localbasekey(), p.localbasekey())},
                                    {"LocalBaseKeyPrivate", B(p.has_localbasekeyprivate(), p.localbasekeyprivate())},
                                    {"LocalRatchetKeyPublic", B(p.has_localratchetkey(), p.localratchetkey())},
                                    {"LocalRatchetKeyPrivate", B(p.has_localratchetkeyprivate(), p.localratchetkeyprivate())},
                                    {"LocalIdentityKeyPublic", B(p.has_localidentitykey(), p.localidentitykey())},
                                    {"LocalIdentityKeyPrivate", B(p.has_localidentitykeyprivate(), p.localidentitykeyprivate())}};
  } else {
    j["PendingKeyExchange"] = nullptr;
  }
  if (s.has_pendingprekey()) {
    const auto& p = s.pendingprekey();
    ojson x = ojson::object();
    // This number does keep its presence: absent is null, while a prekey ID of 0 is
    // {"Value":0,"IsEmpty":false}.
    x["PreKeyID"] = p.has_prekeyid() ? ojson{{"Value", p.prekeyid()}, {"IsEmpty", false}} : ojson(nullptr);
    // The protobuf field is signed but the stored form is not: -1 is written as 4294967295.
    x["SignedPreKeyID"] = static_cast<uint32_t>(p.signedprekeyid());
    x["BaseKey"] = B(p.has_basekey(), p.basekey());
    j["PendingPreKey"] = x;
  } else {
    j["PendingPreKey"] = nullptr;
  }
  j["PreviousCounter"] = s.previouscounter();
  if (s.receiverchains_size() == 0) {
    j["ReceiverChains"] = nullptr;
  } else {
    ojson chains = ojson::array();
    for (const auto& c : s.receiverchains()) chains.push_back(RefChain(c));
    j["ReceiverChains"] = chains;
  }
  j["RemoteIdentityPublic"] = B(s.has_remoteidentitypublic(), s.remoteidentitypublic());
  j["RemoteRegistrationID"] = s.remoteregistrationid();
  j["RootKey"] = B(s.has_rootkey(), s.rootkey());
  j["SenderBaseKey"] = B(s.has_alicebasekey(), s.alicebasekey());
  j["SenderChain"] = s.has_senderchain() ? RefChain(s.senderchain()) : ojson(nullptr);
  j["SessionVersion"] = s.sessionversion();
  return j;
}

// SessionState comes before PreviousStates, which is not alphabetical, so a writer that sorts its
// keys gives a different text.
ojson RefRecord(const pb::RecordStructure& r) {
  ojson j = ojson::object();
  j["SessionState"] = r.has_currentsession() ? RefState(r.currentsession()) : ojson(nullptr);
  if (r.previoussessions_size() == 0) {
    j["PreviousStates"] = nullptr;
  } else {
    ojson prev = ojson::array();
    for (const auto& s : r.previoussessions()) prev.push_back(RefState(s));
    j["PreviousStates"] = prev;
  }
  return j;
}

// ---- random records: every field present or not, lists of 0..3 ----

class Gen {
 public:
  // The standard fixes the output of std::mt19937, so a seed gives the same records on each run
  // and a failing index can be reproduced. Adding or moving a draw changes the records that follow
  // it.
  explicit Gen(uint32_t seed) : rng_(seed) {}
  bool Coin() { return rng_() % 2 == 0; }
  // Zero and UINT32_MAX each come up at least one time in four, so both ends of the range are
  // tested often. A field set to 0 is also present, unlike one left out.
  uint32_t U32() {
    switch (rng_() % 4) {
      case 0: return 0;
      case 1: return UINT32_MAX;
      default: return static_cast<uint32_t>(rng_());
    }
  }
  // Lengths run from 0 to 33; 31, 32 and 33, for example, leave 1, 2 and 0 bytes over after groups
  // of three. The bytes take any value, so they need not be valid UTF-8.
  std::string Bytes() {
    std::string s(rng_() % 34, '\0');  // every remainder of the Base64 groups, empty included
    for (auto& c : s) c = static_cast<char>(rng_());
    return s;
  }
  void Chain(pb::SessionStructure::Chain* c) {
    if (Coin()) c->set_senderratchetkey(Bytes());
    if (Coin()) c->set_senderratchetkeyprivate(Bytes());
    if (Coin()) {
      if (Coin()) c->mutable_chainkey()->set_key(Bytes());
      if (Coin()) c->mutable_chainkey()->set_index(U32());
      // Creates the submessage even when both coins above came up false, so a chain key that is
      // present but empty occurs too.
      c->mutable_chainkey();
    }
    for (int i = rng_() % 4; i > 0; --i) {
      auto* k = c->add_messagekeys();
      if (Coin()) k->set_index(U32());
      if (Coin()) k->set_cipherkey(Bytes());
      if (Coin()) k->set_mackey(Bytes());
      if (Coin()) k->set_iv(Bytes());
    }
  }
  void State(pb::SessionStructure* s) {
    if (Coin()) s->set_sessionversion(U32());
    if (Coin()) s->set_localidentitypublic(Bytes());
    if (Coin()) s->set_remoteidentitypublic(Bytes());
    if (Coin()) s->set_rootkey(Bytes());
    if (Coin()) s->set_previouscounter(U32());
    if (Coin()) Chain(s->mutable_senderchain());
    for (int i = rng_() % 4; i > 0; --i) Chain(s->add_receiverchains());
    if (Coin()) {
      // Taking the mutable pointer already marks the submessage as present, so it can turn up with
      // no field set. The pending prekey below works the same way.
      auto* p = s->mutable_pendingkeyexchange();
      if (Coin()) p->set_sequence(U32());
      if (Coin()) p->set_localbasekey(Bytes());
      if (Coin()) p->set_localbasekeyprivate(Bytes());
      if (Coin()) p->set_localratchetkey(Bytes());
      if (Coin()) p->set_localratchetkeyprivate(Bytes());
      if (Coin()) p->set_localidentitykey(Bytes());
      if (Coin()) p->set_localidentitykeyprivate(Bytes());
    }
    if (Coin()) {
      auto* p = s->mutable_pendingprekey();
      if (Coin()) p->set_prekeyid(U32());
      // UINT32_MAX turns into -1 here, which exercises the conversion back to an unsigned number
      // in the writer.
      if (Coin()) p->set_signedprekeyid(static_cast<int32_t>(U32()));
      if (Coin()) p->set_basekey(Bytes());
    }
    if (Coin()) s->set_remoteregistrationid(U32());
    if (Coin()) s->set_localregistrationid(U32());
    if (Coin()) s->set_needsrefresh(Coin());
    if (Coin()) s->set_alicebasekey(Bytes());
  }
  pb::RecordStructure Record() {
    pb::RecordStructure r;
    // One draw in five leaves out the current session, so a null SessionState is covered. Up to
    // two previous sessions follow, independent of that choice.
    if (rng_() % 5 != 0) State(r.mutable_currentsession());
    for (int i = rng_() % 3; i > 0; --i) State(r.add_previoussessions());
    return r;
  }

 private:
  std::mt19937 rng_;
};

// Fields the stored form writes as numbers come back set (zero when they were
// absent), so records compare by value: by the text of the field-by-field
// reference writer above, which is independent of the code under test.
::testing::AssertionResult SameRecord(const pb::RecordStructure& want, const pb::RecordStructure& got) {
  // An absent number equals a zero one in this comparison, but absent bytes still differ from
  // empty bytes, because one prints as null and the other as a string.
  std::string w = RefRecord(want).dump(), g = RefRecord(got).dump();
  if (w == g) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "want " << w << "\n got " << g;
}

TEST(SessionJSON, SameTextAsTheGeneralWriterAndReadsBack) {
  Gen gen(20261215);
  for (int i = 0; i < 400; ++i) {
    pb::RecordStructure rec = gen.Record();
    std::string text = WriteSessionJSON(rec);
    // The comparison is exact: key order, no spaces, and the '/' of Base64 left unescaped, as
    // dump() writes it.
    ASSERT_EQ(text, RefRecord(rec).dump()) << "record " << i;
    pb::RecordStructure back;
    ASSERT_FALSE(ReadSessionJSON(text, &back)) << text;
    ASSERT_TRUE(SameRecord(rec, back)) << text;
  }
}

// The same record spelled as other writers may spell it.
TEST(SessionJSON, ReadsOtherSpellingsOfTheSameRecord) {
  Gen gen(7);
  for (int i = 0; i < 100; ++i) {
    pb::RecordStructure rec = gen.Record();
    ojson ref = RefRecord(rec);
    // The plain json type keeps its keys in a sorted map, so PreviousStates now comes before
    // SessionState and the reader cannot count on the order of the writer.
    nlohmann::json sorted = nlohmann::json::parse(ref.dump());  // keys in alphabetical order
    ojson extra = ref;
    // The inner list mixes integer, fraction, string, null and boolean, so skipping an unknown key
    // has to cope with nested values of several kinds.
    extra["Unknown"] = {{"nested", {1, 2.5, "x", nullptr, true}}};
    // The check matters: indexing a null value by key would turn it into an object and so change
    // the record. The string ends in a backslash and a quote, which the reader must not take for
    // the end of the value.
    if (extra["SessionState"].is_object()) extra["SessionState"]["AlsoUnknown"] = "\u00e9\\\"";
    // The forms differ in indentation, key order, unknown keys, and a byte order mark with white
    // space around the text. Each must read back to the same record.
    for (const std::string& spelling : {ref.dump(2), sorted.dump(), sorted.dump(1, '\t'), extra.dump(),
                                        "\xEF\xBB\xBF \r\n" + ref.dump() + "\n"}) {
      pb::RecordStructure back;
      Error err = ReadSessionJSON(spelling, &back);
      ASSERT_FALSE(err) << err.Message() << "\n" << spelling;
      ASSERT_TRUE(SameRecord(rec, back)) << spelling;
    }
  }
}

TEST(SessionJSON, EscapesRepeatedKeysAndSignedZero) {
  const std::string root = Base64(std::string(32, 'r'));
  std::string escapedRoot = root;
  escapedRoot.replace(0, 1, "\\u0063");  // 'c', the first Base64 character of "rrr"
  ASSERT_EQ(root[0], 'c');
  struct Case {
    std::string text;
    bool hasRoot;
    uint32_t version;
  } cases[] = {
      {R"({"SessionState":{"RootKey":")" + escapedRoot + R"(","SessionVersion":3}})", true, 3},
      {R"({"Session\u0053tate":{"RootKey":")" + root + R"(","SessionVersion":-0}})", true, 0},
      // The last of repeated fields wins, a null included.
      {R"({"SessionState":{"RootKey":")" + root + R"(","RootKey":null,"SessionVersion":2,"SessionVersion":4}})",
       false, 4},
      {R"({"SessionState":5,"SessionState":{"SessionVersion":1}})", false, 1},
  };
  for (const auto& c : cases) {
    pb::RecordStructure rec;
    Error err = ReadSessionJSON(c.text, &rec);
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    // currentsession() returns a default instance when none is set, so these checks need no test
    // for presence first.
    EXPECT_EQ(rec.currentsession().has_rootkey(), c.hasRoot) << c.text;
    if (c.hasRoot) EXPECT_EQ(rec.currentsession().rootkey(), std::string(32, 'r'));
    EXPECT_EQ(rec.currentsession().sessionversion(), c.version) << c.text;
    // The general parser agrees that these are valid.
    EXPECT_TRUE(nlohmann::json::accept(c.text)) << c.text;
  }
}

// Whatever the general parser accepts or refuses, the validator does too.
TEST(SessionJSON, ValidatorAgreesWithTheGeneralParser) {
  const char* inputs[] = {
      "{}", "[]", "null", "0", "-0", "1.5e-3", "\"\"", " {\"a\" : [ 1 , true , null ] } ",
      "\xEF\xBB\xBF{}", "{\"a\":\"\\ud83d\\ude00\"}", "{\"a\":\"\xC3\xA9\"}", "{\"a\":\"\xF0\x9F\x98\x80\"}",
      // refused
      "", " ", "{", "}", "{,}", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "[1,]", "[,1]", "{a:1}", "{'a':1}",
      "01", "1.", ".5", "-", "+1", "1e", "1e+", "0x10", "NaN", "tru", "nul", "truex", "{} {}", "{}x",
      "\"a", "\"\\x\"", "\"\\u12\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\t\"",
      "\"\xC3\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xFF\"", "[1 2]", "{\"a\" 1}",
      "{\"a\":1 \"b\":2}", "[[[]]", "[]]", "\xEF\xBB{}",
  };
  for (const char* in : inputs) {
    // The expected answer comes from the general parser at run time, so a new input needs no
    // verdict written beside it. Inputs are C strings and end at their first zero byte; that case
    // is tested separately below.
    EXPECT_EQ(IsValidJSON(in), nlohmann::json::accept(in)) << "\"" << in << "\"";
  }
  // Unclosed brackets are refused, but the same 20000 levels are accepted once closed, so the
  // validator may not set a nesting limit below that.
  std::string deep(20000, '[');
  EXPECT_FALSE(IsValidJSON(deep));
  EXPECT_TRUE(IsValidJSON(deep + std::string(20000, ']')));
  // The explicit length of 7 keeps the zero byte and the brace after it. Without it the string
  // would stop after the colon, and the zero byte would not be tested.
  EXPECT_FALSE(IsValidJSON(std::string("{\"a\":\0}", 7)));
}

TEST(SessionJSON, TruncatedRecordsAreErrorsNotCrashes) {
  Gen gen(99);
  pb::RecordStructure rec = gen.Record();
  while (!rec.has_currentsession()) rec = gen.Record();
  std::string text = WriteSessionJSON(rec);
  // The cut length stops one short of the full text. The record is one object closed by its last
  // character, so each shorter piece, the empty one included, is invalid JSON.
  for (size_t n = 0; n < text.size(); ++n) {
    pb::RecordStructure back;
    Error err = ReadSessionJSON(std::string_view(text).substr(0, n), &back);
    ASSERT_TRUE(err) << n;
    // The wording shows that the piece was refused as JSON, not for a missing field.
    EXPECT_NE(err.Message().find("not valid JSON"), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace tessera::libsignal
