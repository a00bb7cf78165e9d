#include "quorvel/control/sign_in.h"

#include "network_fixture.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quorvel::control {
namespace {

using testing::HOME;
using testing::OFFICE;

// Seals by turning each byte over behind a marker byte, so a test sees both forms.
class FlippingSeal final : public SecretSeal {
public:
  base::Result<base::Bytes> seal(std::string_view secret) const override {
    // The marker makes even an empty secret one byte long, which is why `open` may refuse empty
    // input. "a" (0x61) seals to 5e 9e.
    base::Bytes out{0x5e};
    for (char c : secret) {
      // `~` works on an int, so the outer cast cuts the result back to eight bits; the inner one
      // keeps a negative char from being sign-extended.
      out.push_back(static_cast<std::uint8_t>(~static_cast<std::uint8_t>(c)));
    }
    return out;
  }
  base::Result<std::string> open(base::ByteView sealed) const override {
    // The empty check has to come first, since `sealed[0]` needs a byte to read.
    if (sealed.empty() || sealed[0] != 0x5e) {
      return std::unexpected(base::Error("not sealed here"));
    }
    std::string out;
    // Skips the marker; turning a byte over a second time gives the first byte back, 9e to 61.
    for (std::uint8_t byte : sealed.subspan(1)) {
      out.push_back(static_cast<char>(static_cast<std::uint8_t>(~byte)));
    }
    return out;
  }
};

const std::string EXAMPLE = "example.com";
const std::vector<std::string> ALLOWED = {EXAMPLE};

// The name comes last here so that it can have a default, while `SignInIdentity` takes it second.
// Mind the different order when adding an argument.
SignInIdentity identity(std::string email, std::string issuer, std::string subject,
                        std::string name = "Someone") {
  return {std::move(email), std::move(name), std::move(issuer), std::move(subject)};
}

// `added` is true where the call is expected to have created the person's row and false where it
// found an existing one.
SsoMatch member(std::string email, bool added) {
  return {SsoMatch::Member{std::move(email), added}};
}

// `fmt::runtime` is needed because `text` is a parameter: fmt checks a plain format string at
// compile time, which takes a constant.
SsoMatch refusal(std::string_view text, std::string_view email) {
  return {SsoMatch::Refused{fmt::format(fmt::runtime(text), email)}};
}

class SignInTest : public testing::NetworkStoreTest {
protected:
  void add_person(const std::string& network, const std::string& email,
                  const char* issuer = nullptr) {
    // Without an issuer, parameter 3 stays unbound and SQLite stores NULL: a person known by
    // address but not yet bound to a provider, even though the subject column is filled.
    SQLite::Statement insert(db_, "INSERT INTO users (network, email, name, role, created_ms, "
                                  "issuer, subject) VALUES (?1, ?2, 'Person', 'member', 1, ?3, "
                                  "'old-subject')");
    insert.bind(1, network);
    insert.bind(2, email);
    if (issuer != nullptr) {
      insert.bind(3, issuer);
    }
    insert.exec();
  }

  void block(const std::string& email, const std::string& issuer, const std::string& subject) {
    // A blocked row holds an address and an identity, and either one is enough for a refusal. The
    // cases for rita match by address alone, the one for g-1 by issuer and subject alone.
    SQLite::Statement insert(db_, "INSERT INTO blocked (network, email, issuer, subject) VALUES "
                                  "(?1, ?2, ?3, ?4)");
    insert.bind(1, OFFICE);
    insert.bind(2, email);
    insert.bind(3, issuer);
    insert.bind(4, subject);
    insert.exec();
  }

  SsoMatch match(const SignInIdentity& who, const std::vector<std::string>& domains = ALLOWED) {
    // 500 is the current time handed in; it comes back as `created_ms` of a person added by this
    // call.
    StoreResult<SsoMatch> got = match_sso_user(store_, OFFICE, who, domains, 500);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return. `got.error()` is evaluated only when the check fails, so it is not called on a
    // success.
    EXPECT_TRUE(got.has_value()) << got.error().to_string();
    return got.value_or(SsoMatch{SsoMatch::Refused{"(failed)"}});
  }

  std::string identity_of(const std::string& email) {
    // Looks the address up in every network, so use it only where one row has that address. In
    // SQL, NULL joined with text is NULL, so an unbound person does not read as "(none)", which
    // means no row.
    SQLite::Statement row(db_, "SELECT issuer || ' ' || subject FROM users WHERE email = ?1");
    row.bind(1, email);
    return row.executeStep() ? row.getColumn(0).getString() : "(none)";
  }
};

TEST_F(SignInTest, APersonIsBoundToOneAccountPerProvider) {
  add_person(OFFICE, "anna@example.com");
  // The first sign-in binds the person, found under the normal form of the address.
  EXPECT_EQ(match(identity(" Anna@Example.COM", "https://a.example", "a-1")),
            member("anna@example.com", false));
  EXPECT_EQ(identity_of("anna@example.com"), "https://a.example a-1");
  // The bound account is looked up before the address counts: else.org is not an allowed domain,
  // yet the person is found and reported under the stored address.
  EXPECT_EQ(match(identity("whatever@else.org", "https://a.example", "a-1")),
            member("anna@example.com", false));

  // The issuer is the one already bound, but the subject is a-2 and not a-1, so the matching
  // address does not help.
  EXPECT_EQ(match(identity("anna@example.com", "https://a.example", "a-2")),
            refusal(SIGNED_IN_WITH_ANOTHER_ACCOUNT, "anna@example.com"));

  // Another provider re-binds the person.
  EXPECT_EQ(match(identity("anna@example.com", "https://b.example", "b-1")),
            member("anna@example.com", false));
  // Issuer and subject are replaced together, so nothing of the a.example binding is left on the
  // row.
  EXPECT_EQ(identity_of("anna@example.com"), "https://b.example b-1");
  // The re-binding changed the row in place and added no second one.
  EXPECT_EQ(count_rows("users"), 1);
}

TEST_F(SignInTest, StrangersJoinOnlyFromAllowedDomainsAndNeverAfterRemoval) {
  add_person(HOME, "carl@example.com");
  block("rita@example.com", "https://a.example", "r-1");
  block("gone@example.com", "https://a.example", "g-1");
  struct Case {
    const char* name;
    SignInIdentity who;
    std::vector<std::string> domains;
    SsoMatch want;
  };
  // The cases run in order on one database. An allowed domain matches exactly, so mail.example.com
  // does not pass for example.com. Carl has a row in HOME only, which does not make him a member
  // of OFFICE, so he joins as a new person.
  const Case cases[] = {
      {"no allowed domains",
       identity("bob@example.com", "https://a.example", "b-1"),
       {},
       refusal(NOT_INVITED, "bob@example.com")},
      {"another domain", identity("bob@example.org", "https://a.example", "b-1"), ALLOWED,
       refusal(NOT_INVITED, "bob@example.org")},
      {"a subdomain", identity("bob@mail.example.com", "https://a.example", "b-1"), ALLOWED,
       refusal(NOT_INVITED, "bob@mail.example.com")},
      {"removed, with a new account", identity("rita@example.com", "https://b.example", "r-2"),
       ALLOWED, refusal(REMOVED_BY_ADMIN, "rita@example.com")},
      {"removed, in other letter case", identity("RITA@example.COM", "https://b.example", "r-3"),
       ALLOWED, refusal(REMOVED_BY_ADMIN, "rita@example.com")},
      {"a removed identity under a new address",
       identity("new@example.com", "https://a.example", "g-1"), ALLOWED,
       refusal(REMOVED_BY_ADMIN, "new@example.com")},
      {"a person of another network", identity("Carl@example.com", "https://a.example", "c-1"),
       ALLOWED, member("carl@example.com", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreResult<SsoMatch> got = match_sso_user(store_, OFFICE, c.who, c.domains, 500);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(db_.execAndGet("SELECT group_concat(network || ' ' || email, ', ') FROM (SELECT * FROM "
                           "users ORDER BY id)")
                .getString(),
            std::string(HOME) + " carl@example.com, " + OFFICE + " carl@example.com");
}

TEST_F(SignInTest, ANewMemberIsStoredWithACleanShortName) {
  // 67 three-byte characters with a control character among them: 201 bytes.
  std::string name = "\x07";
  // Each turn adds the three bytes of one character, so the name grows to 202 bytes with the
  // control character in front.
  for (int i = 0; i < 67; ++i) {
    name += "\xe2\x82\xac";
  }
  EXPECT_EQ(match(identity("dora@example.com", "https://a.example", "d-1", name)),
            member("dora@example.com", true));
  // No WHERE is needed, as nobody was seeded and dora's is the only row.
  SQLite::Statement row(db_, "SELECT name, role, created_ms, issuer, subject FROM users");
  ASSERT_TRUE(row.executeStep());
  // 126 bytes are 42 whole characters of three bytes, and a 43rd would make 129. The cut falls
  // between characters, so the stored text stays valid UTF-8.
  EXPECT_EQ(row.getColumn(0).getString().size(), 126u);
  // Starting with the first whole character shows that the leading 0x07 was dropped.
  EXPECT_EQ(row.getColumn(0).getString().substr(0, 3), "\xe2\x82\xac");
  EXPECT_EQ(row.getColumn(1).getString(), "member");
  EXPECT_EQ(row.getColumn(2).getInt64(), 500);
  EXPECT_EQ(row.getColumn(3).getString() + " " + row.getColumn(4).getString(),
            "https://a.example d-1");

  // Signing in again finds her by her account.
  EXPECT_EQ(match(identity("dora@example.com", "https://a.example", "d-1")),
            member("dora@example.com", false));

  // An address of an allowed domain that is no address cannot be added.
  StoreResult<SsoMatch> bad = match_sso_user(
      store_, OFFICE, identity("a b@example.com", "https://a.example", "x-1"), ALLOWED, 500);
  // The domain check passes, and adding the person then fails with a `StoreError`, not with a
  // `Refused` match. That is why this goes past `match`, which expects a value.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), StoreError::invalid("invalid email address a b@example.com"));
}

TEST_F(SignInTest, StoredSettingsAreReadWithTheSecretOpened) {
  const FlippingSeal seal;
  // A network without a settings row is a success holding an empty optional, not an error.
  StoreResult<std::optional<SsoConfig>> none = get_sso_settings(store_, OFFICE, seal);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // The stored form is the prefix followed by the sealed bytes in hex. The prefix tells a sealed
  // secret from one kept in the clear, which is returned as it stands.
  const std::string sealed =
      std::string(SEALED_SECRET_PREFIX) + base::to_hex(seal.seal("s3cret").value());
  struct Case {
    const char* name;
    std::optional<std::string> stored_secret;
    // Wider than a port, so that 70000 can be written to the row and refused on reading.
    std::int64_t port;
    // Empty: read; else the failure's text.
    std::string failure;
    std::optional<std::string> secret;
  };
  // 65535 is the highest port that fits 16 bits. "00ff" decodes to the bytes 00 ff, and
  // `FlippingSeal` refuses them because the first is not its marker.
  const Case cases[] = {
      {"a sealed secret", sealed, 8400, "", "s3cret"},
      {"a secret an older version kept in the clear", "plain", 0, "", "plain"},
      {"no secret", std::nullopt, 65535, "", std::nullopt},
      {"a sealed secret of another machine", std::string(SEALED_SECRET_PREFIX) + "00ff", 0,
       std::string(SECRET_NOT_OPENED), std::nullopt},
      {"a port out of range", std::nullopt, 70000, "database", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three flags are 1, 0, 1, so mixing up two neighbouring columns shows in the comparison
    // below. The domains carry stray spaces and a line break, to be read as two trimmed names.
    SQLite::Statement write(
        db_, "INSERT OR REPLACE INTO sso (network, issuer, client_id, client_secret, domains, "
             "allow_http, accept_username, allow_unverified_email, allowed_tenants, "
             "redirect_port, domain_hint) VALUES (?1, 'https://id.example', 'quorvel', ?2, "
             "' example.com  \n example.org', 1, 0, 1, '', ?3, NULL)");
    write.bind(1, OFFICE);
    // The statement is new in each turn, so an unbound secret is NULL and not the value of the
    // case before.
    if (c.stored_secret) {
      write.bind(2, *c.stored_secret);
    }
    write.bind(3, static_cast<std::int64_t>(c.port));
    write.exec();

    StoreResult<std::optional<SsoConfig>> read = get_sso_settings(store_, OFFICE, seal);
    // "database" is a mark for this branch, not an expected text: only the kind of the error is
    // checked.
    if (c.failure == "database") {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().is<StoreError::Db>());
    } else if (!c.failure.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), StoreError::invalid(c.failure));
    } else {
      ASSERT_TRUE(read.has_value()) << read.error().to_string();
      // The first `*` unwraps the result, the second the optional. Ports that get here fit 16
      // bits, so the cast below loses nothing. Empty `allowed_tenants` read as an empty list and a
      // NULL `domain_hint` as no value.
      EXPECT_EQ(**read, (SsoConfig{"https://id.example",
                                   "quorvel",
                                   c.secret,
                                   {"example.com", "example.org"},
                                   true,
                                   false,
                                   true,
                                   {},
                                   static_cast<std::uint16_t>(c.port),
                                   std::nullopt}));
    }
  }
}

} // namespace
} // namespace quorvel::control
