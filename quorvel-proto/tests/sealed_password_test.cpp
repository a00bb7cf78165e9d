#include "quorvel/proto/sealed_password.h"

#include "message_test_support.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::proto {
namespace {

using testing::hex;

crypto::Ed25519SecretKey new_device_key() {
  auto key = crypto::Ed25519SecretKey::generate();
  EXPECT_TRUE(key);
  return std::move(*key);
}

EndpointId id_of(const crypto::Ed25519SecretKey& key) {
  return EndpointId(key.public_key());
}

EndpointId id_from_hex(std::string_view text) {
  return *EndpointId::from_bytes(hex(text));
}

// The Ed25519 key of the first test vector of RFC 8032.
constexpr std::string_view RFC8032_SEED =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view RFC8032_PUBLIC =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(SealedPassword, OpensOnTheMachineItWasSealedTo) {
  const auto machine = new_device_key();
  const std::vector<std::string> passwords = {"", "hunter2", "p\xc3\xa4sswort \xe2\x9c\x93",
                                              std::string(5000, 'x')};
  for (const auto& password : passwords) {
    SCOPED_TRACE(password.size());
    auto sealed = seal_run_as_password(id_of(machine), ".\\svc", 7, base::as_bytes(password));
    ASSERT_TRUE(sealed) << sealed.error().chain_text();
    EXPECT_EQ(sealed->machine, id_of(machine));
    EXPECT_EQ(sealed->account, ".\\svc");
    EXPECT_EQ(sealed->version, 7u);
    // The ciphertext is as long as the password, then the tag.
    EXPECT_EQ(sealed->sealed.size(), password.size() + 16);
    auto opened = open_sealed_password(*sealed, machine);
    ASSERT_TRUE(opened) << opened.error().chain_text();
    EXPECT_EQ(*opened, password);
  }
}

TEST(SealedPassword, EverySealUsesAFreshOneTimeKey) {
  const auto machine = new_device_key();
  auto first = seal_run_as_password(id_of(machine), "a", 1, base::as_bytes("same"));
  auto second = seal_run_as_password(id_of(machine), "a", 1, base::as_bytes("same"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->ephemeral, second->ephemeral);
  EXPECT_NE(first->sealed, second->sealed);
}

TEST(SealedPassword, OpensASealMadeWithoutThisCode) {
  // Made with Python's X25519 and AES-GCM and b3sum's key derivation, following the layout
  // in the header: the RFC 8032 key as the machine, the one-time secret 00 01 .. 1f, account
  // "alice", version 3, password "hunter2".
  auto machine = crypto::Ed25519SecretKey::from_bytes(hex(RFC8032_SEED));
  ASSERT_TRUE(machine);
  Sealed sealed;
  sealed.machine = id_from_hex(RFC8032_PUBLIC);
  sealed.account = "alice";
  sealed.version = 3;
  const auto ephemeral = hex("8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f");
  std::copy(ephemeral.begin(), ephemeral.end(), sealed.ephemeral.begin());
  sealed.sealed = hex("e363b657a86891558917ad40de2674026a00f7e70f009b");
  auto opened = open_sealed_password(sealed, *machine);
  ASSERT_TRUE(opened) << opened.error().chain_text();
  EXPECT_EQ(*opened, "hunter2");
}

class OpenSealedPasswordTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto made = seal_run_as_password(id_of(machine_), "alice", 3, base::as_bytes("hunter2"));
    ASSERT_TRUE(made) << made.error().chain_text();
    sealed_ = std::move(*made);
  }

  crypto::Ed25519SecretKey machine_ = new_device_key();
  crypto::Ed25519SecretKey other_machine_ = new_device_key();
  Sealed sealed_;
};

TEST_F(OpenSealedPasswordTest, RefusesWhatChangedOnTheWayOrIsForAnother) {
  auto other_id = id_of(other_machine_);
  struct Case {
    std::string name;
    std::function<void(Sealed&)> change;
    const crypto::Ed25519SecretKey* key;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"a ciphertext bit flipped", [](Sealed& s) { s.sealed[0] ^= 1; }, &machine_,
       SEALED_PASSWORD_UNOPENABLE},
      {"a tag bit flipped", [](Sealed& s) { s.sealed.back() ^= 0x80; }, &machine_,
       SEALED_PASSWORD_UNOPENABLE},
      {"another account", [](Sealed& s) { s.account = "bob"; }, &machine_,
       SEALED_PASSWORD_UNOPENABLE},
      {"another version", [](Sealed& s) { s.version = 4; }, &machine_, SEALED_PASSWORD_UNOPENABLE},
      {"another one-time key", [](Sealed& s) { s.ephemeral[5] ^= 1; }, &machine_,
       SEALED_PASSWORD_UNOPENABLE},
      {"shorter than the tag", [](Sealed& s) { s.sealed.resize(15); }, &machine_,
       SEALED_PASSWORD_UNOPENABLE},
      {"nothing sealed", [](Sealed& s) { s.sealed.clear(); }, &machine_,
       SEALED_PASSWORD_UNOPENABLE},
      {"a byte appended", [](Sealed& s) { s.sealed.push_back(0); }, &machine_,
       SEALED_PASSWORD_UNOPENABLE},
      // The one-time key of small order gives the all-zero secret.
      {"a one-time key of zeros", [](Sealed& s) { s.ephemeral.fill(0); }, &machine_,
       NOT_SEALED_PROPERLY},
      {"opened by another machine", [](Sealed&) {}, &other_machine_, SEALED_TO_ANOTHER_MACHINE},
      // Relabelled for the other machine, it still needs the first machine's secret.
      {"relabelled for another machine", [&](Sealed& s) { s.machine = other_id; }, &other_machine_,
       SEALED_PASSWORD_UNOPENABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sealed changed = sealed_;
    c.change(changed);
    auto opened = open_sealed_password(changed, *c.key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.want);
    EXPECT_TRUE(opened.error().is(base::ErrorKind::InvalidData));
  }
}

TEST_F(OpenSealedPasswordTest, PasswordThatIsNoTextIsRefused) {
  auto sealed = seal_run_as_password(id_of(machine_), "alice", 3, hex("ff fe"));
  ASSERT_TRUE(sealed);
  auto opened = open_sealed_password(*sealed, machine_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), SEALED_PASSWORD_NOT_TEXT);
}

TEST(SealRunAsPassword, RefusesMachineIdsItCannotSealTo) {
  struct Case {
    std::string name;
    std::string id;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      // y = 0 is a point of order 4; y = 1 is the neutral point.
      {"32 zero bytes", std::string(64, '0'), MACHINE_KEY_NOT_SEALABLE},
      {"the neutral point", "01" + std::string(62, '0'), MACHINE_KEY_NOT_SEALABLE},
      {"y = 2, which is on no point", "02" + std::string(62, '0'), MACHINE_KEY_NOT_A_KEY},
      {"y above the field prime", std::string(62, 'f') + "7f", MACHINE_KEY_NOT_A_KEY},
      {"x = 0 written as negative", "01" + std::string(60, '0') + "80", MACHINE_KEY_NOT_A_KEY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = seal_run_as_password(id_from_hex(c.id), "a", 1, base::as_bytes("pw"));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), c.want);
  }
}

} // namespace
} // namespace quorvel::proto
