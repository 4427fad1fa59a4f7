// Login and registration payloads and the process-wide payload settings.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <optional>

#include "tessera/store/clientpayload.hpp"

namespace tessera::store {
namespace {

// Has keys but no ID, and that is what makes GetClientPayload build a registration payload. The
// four bytes of the registration id all differ, so a wrong byte order would show.
Device RegisteredDevice() {
  Device d;
  d.NoiseKey = keys::NewKeyPair();
  d.IdentityKey = keys::NewKeyPair();
  d.SignedPreKey = d.IdentityKey.CreateSignedPreKey(1);
  d.RegistrationID = 0x01020304;
  return d;
}

TEST(ClientPayloadTest, VersionTextAndHash) {
  EXPECT_EQ(WAVersion.String(), "2.3000.1022781640");
  // The text is written out again and not taken from String(), so the expected hash does not
  // depend on the code under test.
  std::string text = "2.3000.1022781640";
  std::array<uint8_t, 16> md5{};
  unsigned n = 0;
  // EVP_Digest returns 1 on success. Hash() has to equal the MD5 of the dotted text, not of the
  // three numbers in binary.
  ASSERT_EQ(EVP_Digest(text.data(), text.size(), md5.data(), &n, EVP_md5(), nullptr), 1);
  EXPECT_EQ(WAVersion.Hash(), md5);
}

TEST(ClientPayloadTest, ParseVersion) {
  struct Case {
    const char* text;
    // nullopt means that parsing must fail. The bounds are those of uint32_t: 4294967295 is the
    // largest part accepted and 4294967296 is one too many. Exactly three parts are required, with
    // no empty part, sign, space or trailing letter.
    std::optional<std::array<uint32_t, 3>> want;
  } cases[] = {
      {"2.3000.1012345678", std::array<uint32_t, 3>{2, 3000, 1012345678}},
      {"0.0.0", std::array<uint32_t, 3>{0, 0, 0}},
      {"4294967295.1.2", std::array<uint32_t, 3>{4294967295u, 1, 2}},
      {"4294967296.1.2", std::nullopt},
      {"99999999999.1.2", std::nullopt},
      {"2.3000", std::nullopt},
      {"2.3000.1.4", std::nullopt},
      {"2.3000.", std::nullopt},
      {".2.3", std::nullopt},
      {"2..3", std::nullopt},
      {"2.3000.1a", std::nullopt},
      {" 2.3.4", std::nullopt},
      {"2.3.4 ", std::nullopt},
      {"-2.3.4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseWAVersion(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Parts, *c.want);
  }
}

// A version set at start replaces the built-in one in both payloads: the
// login's user agent and the registration's build hash.
TEST(ClientPayloadTest, SetVersionReplacesTheAnnouncedOne) {
  const WAVersionContainer v{{2, 3000, 1012345678}};
  SetWAVersion(v);
  Device d = RegisteredDevice();
  // The ID decides the kind of payload: without one this is a registration, and once an ID is set
  // the same device gives a login.
  auto reg = GetClientPayload(d);
  d.ID = types::JID{};
  d.ID->User = "123456";
  auto login = GetClientPayload(d);
  // All results that depend on the changed version are collected before it is set back, and the
  // assertions follow only then, so a failing ASSERT cannot leave the test with the version still
  // changed.
  const WAVersionContainer now = CurrentWAVersion();
  SetWAVersion(WAVersion);  // other tests expect the built-in one
  ASSERT_TRUE(reg.ok() && login.ok());
  EXPECT_EQ(now.String(), "2.3000.1012345678");
  for (const auto* p : {&*reg, &*login}) {
    const auto& av = p->useragent().appversion();
    EXPECT_EQ(av.primary(), 2u);
    EXPECT_EQ(av.secondary(), 3000u);
    EXPECT_EQ(av.tertiary(), 1012345678u);
  }
  auto hash = v.Hash();
  EXPECT_EQ(reg->devicepairingdata().buildhash(), std::string(hash.begin(), hash.end()));
  EXPECT_EQ(CurrentWAVersion().String(), WAVersion.String());
  // A payload built after the reset has the built-in number again, so the version is read on each
  // call and not kept from an earlier one.
  EXPECT_EQ(GetClientPayload(d)->useragent().appversion().tertiary(), WAVersion.Parts[2]);
}

TEST(ClientPayloadTest, RegistrationPayload) {
  Device d = RegisteredDevice();
  auto p = GetClientPayload(d);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_TRUE(p->has_devicepairingdata());
  const auto& reg = p->devicepairingdata();
  // The registration id 0x01020304 as four bytes, most significant first.
  EXPECT_EQ(reg.eregid(), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(reg.ekeytype(), std::string("\x05", 1));
  EXPECT_EQ(reg.eident(), std::string(d.IdentityKey.Pub.begin(), d.IdentityKey.Pub.end()));
  // The key id 1 as three bytes. The explicit length is needed because the literal starts with
  // zero bytes; without it the string would end at the first one and be empty.
  EXPECT_EQ(reg.eskeyid(), std::string("\x00\x00\x01", 3));
  EXPECT_EQ(reg.eskeyval(), std::string(d.SignedPreKey.Pub.begin(), d.SignedPreKey.Pub.end()));
  EXPECT_EQ(reg.eskeysig(), std::string(d.SignedPreKey.Signature->begin(), d.SignedPreKey.Signature->end()));
  auto hash = WAVersion.Hash();
  EXPECT_EQ(reg.buildhash(), std::string(hash.begin(), hash.end()));
  proto::DeviceProps props;
  ASSERT_TRUE(props.ParseFromString(reg.deviceprops()));
  // Compared with the current DeviceProps() and not with fixed text, since SetOSInfo can change
  // them for the whole process.
  EXPECT_EQ(props.SerializeAsString(), DeviceProps().SerializeAsString());
  // Present on the wire with the value false.
  EXPECT_TRUE(p->has_passive() && !p->passive());
  EXPECT_TRUE(p->has_pull() && !p->pull());
  EXPECT_FALSE(p->has_username());

  // A signed prekey id above 24 bits keeps only its low three bytes.
  d.SignedPreKey.KeyID = 0xAABBCCDD;
  // 0xAABBCCDD becomes BB CC DD; the leading AA is dropped without an error.
  EXPECT_EQ(GetClientPayload(d)->devicepairingdata().eskeyid(), std::string("\xBB\xCC\xDD", 3));
}

TEST(ClientPayloadTest, LoginPayloadAndEmptyJID) {
  Device d = RegisteredDevice();
  d.ID = types::JID{};
  d.ID->User = "123456";
  d.ID->Device = 7;
  d.ID->Server = "s.whatsapp.net";
  auto p = GetClientPayload(d);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The user part of the JID is text, but the payload carries it as a number.
  EXPECT_EQ(p->username(), 123456u);
  EXPECT_EQ(p->device(), 7u);
  EXPECT_TRUE(p->passive());
  EXPECT_TRUE(p->pull());
  EXPECT_FALSE(p->has_devicepairingdata());
  EXPECT_EQ(p->useragent().device(), "Desktop");

  // An empty JID is not the same as no ID: the optional has a value, so this does not count as a
  // registration and is refused with an error.
  d.ID = types::EmptyJID;
  auto bad = GetClientPayload(d);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "GetClientPayload called with empty JID");
}

TEST(ClientPayloadTest, BaseFieldsAreOnTheWireEvenWhenZeroAndSetOSInfoChangesThem) {
  proto::ClientPayload base = BaseClientPayload();
  const auto& ua = base.useragent();
  EXPECT_EQ(ua.platform(), proto::ClientPayload::UserAgent::WEB);
  EXPECT_EQ(ua.appversion().primary(), 2u);
  EXPECT_EQ(ua.appversion().secondary(), 3000u);
  EXPECT_EQ(ua.appversion().tertiary(), 1022781640u);
  EXPECT_EQ(ua.mcc(), "000");
  EXPECT_EQ(ua.mnc(), "000");
  EXPECT_EQ(ua.localelanguageiso6391(), "en");
  EXPECT_EQ(ua.localecountryiso31661alpha2(), "en");
  // Zero and empty values must still be sent.
  EXPECT_TRUE(ua.has_manufacturer());
  EXPECT_TRUE(ua.has_releasechannel());
  EXPECT_TRUE(base.webinfo().has_websubplatform());
  EXPECT_EQ(base.connecttype(), proto::ClientPayload::WIFI_UNKNOWN);
  EXPECT_EQ(base.connectreason(), proto::ClientPayload::USER_ACTIVATED);
  // Parsing the serialized bytes again shows that the fields really were written; checking only
  // the object in memory would not prove that.
  proto::ClientPayload reparsed;
  ASSERT_TRUE(reparsed.ParseFromString(base.SerializeAsString()));
  EXPECT_TRUE(reparsed.useragent().has_manufacturer());
  EXPECT_TRUE(reparsed.useragent().has_releasechannel());
  EXPECT_TRUE(reparsed.webinfo().has_websubplatform());
  EXPECT_FALSE(DeviceProps().requirefullsync());
  // The value is false but explicitly set, so it is sent and not left for the receiver to assume.
  EXPECT_TRUE(DeviceProps().has_requirefullsync());

  // One call changes two places, the device properties and the user agent of the base payload,
  // where the three parts are joined into "3.14.15" for both the OS version and the build number.
  SetOSInfo("Lintas", WAVersionContainer{{3, 14, 15}});
  EXPECT_EQ(DeviceProps().os(), "Lintas");
  EXPECT_EQ(DeviceProps().version().secondary(), 14u);
  EXPECT_EQ(BaseClientPayload().useragent().osversion(), "3.14.15");
  EXPECT_EQ(BaseClientPayload().useragent().osbuildnumber(), "3.14.15");
  // The registration payload carries the changed properties.
  proto::DeviceProps sent;
  ASSERT_TRUE(sent.ParseFromString(GetClientPayload(RegisteredDevice())->devicepairingdata().deviceprops()));
  EXPECT_EQ(sent.os(), "Lintas");

  // The setting lasts beyond this test, so another one is put in place of "Lintas". The next base
  // payload shows it at once.
  SetOSInfo("tessera", WAVersionContainer{{0, 1, 0}});
  EXPECT_EQ(BaseClientPayload().useragent().osversion(), "0.1.0");
}

}  // namespace
}  // namespace tessera::store
