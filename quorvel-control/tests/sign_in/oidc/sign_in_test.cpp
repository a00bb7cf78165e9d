/*
 * Checks, on a real SQLite store, who may sign in to a network and how its sign-in settings are
 * kept. An identity from a provider goes through `match_sso_user`, which finds a known person,
 * adds a new one or refuses; settings go through `set_sso_settings`, `get_sso_settings` and
 * `clear_sso_settings`, with the secret sealed and a record of each change. Results are compared
 * together with the rows left in the tables. Where two writes belong together, a trigger makes one
 * of them fail, so the test can see that neither stayed.
 */
#include "quorvel/control/sign_in/oidc/sign_in.h"

#include "../../network_fixture.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quorvel::control {
namespace {

using testing::control_records;
using testing::FlippingSeal;
using testing::HOME;
using testing::OFFICE;

const std::string EXAMPLE = "example.com";
// Built from `EXAMPLE`, so it has to stay below it: globals of one source file are initialised in
// the order they are written.
const std::vector<std::string> ALLOWED = {EXAMPLE};

// The arguments put the provider's account next to the address and leave the name last so that it
// can be left out; the returned value has the name in second place.
SignInIdentity identity(std::string email, std::string issuer, std::string subject,
                        std::string name = "Someone") {
  return {std::move(email), std::move(name), std::move(issuer), std::move(subject)};
}

// `added` tells whether this very sign-in created the person; it is false for somebody who was
// there before.
SsoMatch sso_member(std::string email, bool added) {
  return {SsoMatch::Member{std::move(email), added}};
}

// The refusal texts have a place for the address, which must be given in its normal form, as the
// code under test reports it.
SsoMatch refusal(std::string_view text, std::string_view email) {
  return {SsoMatch::Refused{fmt::format(fmt::runtime(text), email)}};
}

class SignInTest : public testing::NetworkStoreTest {
protected:
  // Adds a person by hand, past the checks of the store. Without an issuer, `?3` is never bound
  // and SQLite stores NULL, which stands for a person who has not signed in yet; the subject that
  // is written anyway does not count without an issuer.
  void add_person(const std::string& network, const std::string& email,
                  const char* issuer = nullptr) {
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

  // Marks a person as removed from the office, with both the address and the provider's account,
  // since either one is enough to be refused later.
  void block(const std::string& email, const std::string& issuer, const std::string& subject) {
    SQLite::Statement insert(db_, "INSERT INTO blocked (network, email, issuer, subject) VALUES "
                                  "(?1, ?2, ?3, ?4)");
    insert.bind(1, OFFICE);
    insert.bind(2, email);
    insert.bind(3, issuer);
    insert.bind(4, subject);
    insert.exec();
  }

  // For sign-ins that should not fail as a call; a refusal is a normal result here. After a
  // failure it notes the error and returns a refusal with a text that no test expects, so the test
  // can go on without reading an empty result. The time of the sign-in is always 500.
  SsoMatch match(const SignInIdentity& who, const std::vector<std::string>& domains = ALLOWED) {
    base::Result<SsoMatch> got = match_sso_user(store_, OFFICE, who, domains, 500);
    EXPECT_TRUE(got.has_value()) << got.error().chain_text();
    return got.value_or(SsoMatch{SsoMatch::Refused{"(failed)"}});
  }

  // Looks the person up by address alone, in whichever network, so it is meant for tests where the
  // address occurs once.
  std::string identity_of(const std::string& email) {
    SQLite::Statement row(db_, "SELECT issuer || ' ' || subject FROM users WHERE email = ?1");
    row.bind(1, email);
    return row.executeStep() ? row.getColumn(0).getString() : "(none)";
  }
};

TEST_F(SignInTest, APersonIsBoundToOneAccountPerProvider) {
  add_person(OFFICE, "anna@example.com");
  // The first sign-in binds the person, found under the normal form of the address.
  EXPECT_EQ(match(identity(" Anna@Example.COM", "https://a.example", "a-1")),
            sso_member("anna@example.com", false));
  EXPECT_EQ(identity_of("anna@example.com"), "https://a.example a-1");
  EXPECT_EQ(match(identity("whatever@else.org", "https://a.example", "a-1")),
            sso_member("anna@example.com", false));

  // The same provider and the same address, but another subject: the address alone does not open a
  // person who is already bound at that provider.
  EXPECT_EQ(match(identity("anna@example.com", "https://a.example", "a-2")),
            refusal(SIGNED_IN_WITH_ANOTHER_ACCOUNT, "anna@example.com"));

  // Another provider re-binds the person.
  EXPECT_EQ(match(identity("anna@example.com", "https://b.example", "b-1")),
            sso_member("anna@example.com", false));
  EXPECT_EQ(identity_of("anna@example.com"), "https://b.example b-1");
  // The new provider overwrote issuer and subject in the same row. A person holds one account at a
  // time, so the account `a-1` is no longer stored.
  EXPECT_EQ(count_rows("users"), 1);
}

// The cases share one database and run in order. All but the last are refused and must leave no
// row behind, which the query at the end checks.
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
       ALLOWED, sso_member("carl@example.com", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<SsoMatch> got = match_sso_user(store_, OFFICE, c.who, c.domains, 500);
    ASSERT_TRUE(got.has_value()) << got.error().chain_text();
    EXPECT_EQ(*got, c.want);
  }
  // The inner query fixes the order by id, because `group_concat` alone promises none. Two rows
  // remain: the one put in by hand and the one added by the last case.
  EXPECT_EQ(db_.execAndGet("SELECT group_concat(network || ' ' || email, ', ') FROM (SELECT * FROM "
                           "users ORDER BY id)")
                .getString(),
            std::string(HOME) + " carl@example.com, " + OFFICE + " carl@example.com");
}

TEST_F(SignInTest, ANewMemberIsStoredWithACleanShortName) {
  // 67 three-byte characters with a control character among them: 201 bytes.
  std::string name = "\x07";
  for (int i = 0; i < 67; ++i) {
    name += "\xe2\x82\xac";
  }
  EXPECT_EQ(match(identity("dora@example.com", "https://a.example", "d-1", name)),
            sso_member("dora@example.com", true));
  SQLite::Statement row(db_, "SELECT name, role, created_ms, issuer, subject FROM users");
  ASSERT_TRUE(row.executeStep());
  // 126 bytes are 42 characters of three bytes each. The cut falls between two characters, so the
  // stored name stays valid UTF-8.
  EXPECT_EQ(row.getColumn(0).getString().size(), 126u);
  // The first bytes are a whole character: the control character in front was dropped, not
  // replaced.
  EXPECT_EQ(row.getColumn(0).getString().substr(0, 3), "\xe2\x82\xac");
  EXPECT_EQ(row.getColumn(1).getString(), "member");
  // The time that `match` passes along, not the clock of the machine.
  EXPECT_EQ(row.getColumn(2).getInt64(), 500);
  EXPECT_EQ(row.getColumn(3).getString() + " " + row.getColumn(4).getString(),
            "https://a.example d-1");

  // Signing in again finds her by her account.
  EXPECT_EQ(match(identity("dora@example.com", "https://a.example", "d-1")),
            sso_member("dora@example.com", false));

  // An address of an allowed domain that is no address cannot be added.
  base::Result<SsoMatch> bad = match_sso_user(
      store_, OFFICE, identity("a b@example.com", "https://a.example", "x-1"), ALLOWED, 500);
  // The domain after the `@` is allowed, so the identity gets as far as being added, and there the
  // address is found to be invalid. That is an error of the call and not a refusal.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(testing::store_error_of(bad.error()),
            StoreError::invalid("invalid email address a b@example.com"));
}

TEST_F(SignInTest, ANewMemberAndTheirAccountAreStoredTogetherOrNotAtAll) {
  // A new member is first inserted and then given the account by an update of `issuer`. The
  // trigger stops that second step, when the row already exists inside the transaction.
  db_.exec("CREATE TRIGGER refuse_account BEFORE UPDATE OF issuer ON users BEGIN "
           "SELECT RAISE(ABORT, 'the disk is full'); END");
  const SignInIdentity dora = identity("dora@example.com", "https://a.example", "d-1");
  base::Result<SsoMatch> failed = match_sso_user(store_, OFFICE, dora, ALLOWED, 500);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(testing::store_error_of(failed.error()).is<StoreError::Db>())
      << failed.error().chain_text();
  // The insert was rolled back with the failed update. A row left here would be a member without
  // an account.
  EXPECT_EQ(count_rows("users"), 0);

  db_.exec("DROP TRIGGER refuse_account");
  // `added` is true again, so the failed attempt left nothing that the second one could find.
  EXPECT_EQ(match(dora), sso_member("dora@example.com", true));
  EXPECT_EQ(identity_of("dora@example.com"), "https://a.example d-1");
}

TEST_F(SignInTest, StoredSettingsAreReadWithTheSecretOpened) {
  const FlippingSeal seal;
  // A network without settings is not an error: the result holds an empty optional.
  base::Result<std::optional<SsoConfig>> none = get_sso_settings(store_, OFFICE, seal);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // The stored form of a secret is the prefix followed by the sealed bytes in hex. The prefix is
  // what tells it from a secret kept in the clear.
  const std::string sealed =
      std::string(SEALED_SECRET_PREFIX) + base::to_hex(seal.seal("s3cret").value());
  struct Case {
    const char* name;
    std::optional<std::string> stored_secret;
    // Wider than the field of `SsoConfig`, so that a case can store a port that does not fit into
    // it.
    std::int64_t port;
    // Empty: read; else the failure's text.
    std::string failure;
    std::optional<std::string> secret;
  };
  // 65535 is the largest port that fits into 16 bits and is read. 70000 does not fit and must fail
  // as a database error; a plain conversion would silently give 70000 - 65536 = 4464. A secret
  // that cannot be opened fails the whole read, instead of coming back as no secret. The failure
  // "database" is only a mark for the branch below.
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
    // Each case replaces the office's row, so nothing of the case before is left. The domains are
    // one text with a domain on each line, with blanks around them that reading has to remove, and
    // the empty text for the tenants must give an empty list rather than one empty tenant.
    SQLite::Statement write(
        db_, "INSERT OR REPLACE INTO sso (network, issuer, client_id, client_secret, domains, "
             "allow_http, accept_username, allow_unverified_email, allowed_tenants, "
             "redirect_port, domain_hint) VALUES (?1, 'https://id.example', 'quorvel', ?2, "
             "' example.com  \n example.org', 1, 0, 1, '', ?3, NULL)");
    write.bind(1, OFFICE);
    // Left unbound, the column is NULL, which is how a client without a secret is stored.
    if (c.stored_secret) {
      write.bind(2, *c.stored_secret);
    }
    write.bind(3, static_cast<std::int64_t>(c.port));
    write.exec();

    base::Result<std::optional<SsoConfig>> read = get_sso_settings(store_, OFFICE, seal);
    if (c.failure == "database") {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(testing::store_error_of(read.error()).is<StoreError::Db>());
    } else if (!c.failure.empty()) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(testing::store_error_of(read.error()), StoreError::invalid(c.failure));
    } else {
      ASSERT_TRUE(read.has_value()) << read.error().chain_text();
      // The first star opens the result, the second the optional. The three flags stand in the
      // order `allow_http`, `accept_username`, `allow_unverified_email`.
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

// Settings as somebody might type them: blanks, trailing slashes, leading `@` signs and capitals.
// They are valid once normalised, so tests can change one field and know that it alone is refused.
SsoConfig typed_settings() {
  SsoConfig settings;
  settings.issuer = "  https://id.example.com/tenant/// ";
  settings.client_id = " quorvel-app ";
  settings.client_secret = "s3cret-value";
  settings.domains = {" @@Example.COM", "ÉCOLE.example"};
  settings.allowed_tenants = {" 9188040D-6C67 "};
  settings.accept_username = true;
  settings.redirect_port = 8400;
  settings.domain_hint = " Example.com ";
  return settings;
}

TEST_F(SignInTest, SettingsAreStoredNormalisedWithTheSecretSealedAndTheirRecord) {
  const FlippingSeal seal;
  ASSERT_TRUE(
      set_sso_settings(store_, OFFICE, typed_settings(), nullptr, 1000, nullptr, seal).has_value());

  base::Result<std::optional<SsoConfig>> read = get_sso_settings(store_, OFFICE, seal);
  ASSERT_TRUE(read.has_value()) << read.error().chain_text();
  // Issuer, client id and hint lose their blanks, and the issuer its slashes. Domains and tenants
  // are put in lower case as well, É included, but the hint keeps its capital.
  EXPECT_EQ(**read, (SsoConfig{"https://id.example.com/tenant",
                               "quorvel-app",
                               "s3cret-value",
                               {"example.com", "école.example"},
                               false,
                               true,
                               false,
                               {"9188040d-6c67"},
                               8400,
                               "Example.com"}));
  // Read past `get_sso_settings`, which would open the secret, to see what really lies in the
  // table.
  const std::string column = db_.execAndGet("SELECT client_secret FROM sso").getString();
  EXPECT_TRUE(column.starts_with(SEALED_SECRET_PREFIX));
  EXPECT_EQ(column.find("s3cret"), std::string::npos);

  // A second set replaces the whole row; an empty secret is none.
  proto::Device anna;
  anna.id = testing::device_id(9);
  anna.name = "anna-laptop";
  anna.user = "anna@example.com";
  SsoConfig plain;
  plain.issuer = "http://localhost:8080/";
  plain.allow_http = true;
  plain.client_id = "local";
  plain.client_secret = "";
  plain.domain_hint = "  ";
  ASSERT_TRUE(set_sso_settings(store_, OFFICE, plain, &anna, 2000, nullptr, seal).has_value());
  read = get_sso_settings(store_, OFFICE, seal);
  ASSERT_TRUE(read.has_value());
  // Nothing of the first settings shines through: domains, tenant, port and hint are gone,
  // although the second call did not mention them. A hint of blanks is stored as none.
  EXPECT_EQ(**read, (SsoConfig{"http://localhost:8080",
                               "local",
                               std::nullopt,
                               {},
                               true,
                               false,
                               false,
                               {},
                               0,
                               std::nullopt}));

  // The null device of the first call gives "with quorvel-control"; a change made by a device has
  // no such ending. Without domains the record says that only invited people get in, and port 0 is
  // left out. Neither record holds the secret.
  const std::vector<std::string> records = control_records(db_);
  EXPECT_EQ(records, (std::vector<std::string>{
                         "set up sign-in with https://id.example.com/tenant (client quorvel-app; "
                         "@example.com, @école.example, identified by username when there is no "
                         "email, browser back on port 8400) with quorvel-control",
                         "set up sign-in with http://localhost:8080 (client local; invited "
                         "people only)"}));
}

TEST_F(SignInTest, RefusedSettingsWriteNothing) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(SsoConfig&);
    std::string refusal;
  };
  const std::string entra = std::string(ENTRA_SIGN_IN_BASE);
  // The values are checked after normalising, and the texts show the normal form: `Common` is
  // reported as "common" and `@Localhost` as "localhost". Blanks around the hint are gone, but the
  // line break inside it stays and is shown as `\n`, which keeps the text on one line. A blank
  // tenant is refused rather than skipped.
  const Case cases[] = {
      {"an http issuer", [](SsoConfig& s) { s.issuer = "http://id.example.com"; },
       std::string(ISSUER_NOT_HTTPS)},
      {"no scheme", [](SsoConfig& s) { s.issuer = "id.example.com"; },
       std::string(ISSUER_NOT_HTTPS)},
      {"a shared tenant in capitals",
       [](SsoConfig& s) { s.issuer = "https://login.microsoftonline.com/Common/v2.0"; },
       "\"common\" is shared by every Microsoft Entra tenant: use your tenant's ID, " + entra +
           "<tenant ID>/v2.0"},
      {"a hint with a space", [](SsoConfig& s) { s.domain_hint = "exa mple.com"; },
       "invalid domain hint \"exa mple.com\""},
      {"a hint with an underscore", [](SsoConfig& s) { s.domain_hint = "ex_ample.com"; },
       "invalid domain hint \"ex_ample.com\""},
      {"a hint with a line break", [](SsoConfig& s) { s.domain_hint = " exa\nmple.com"; },
       "invalid domain hint \"exa\\nmple.com\""},
      {"a hint without a dot", [](SsoConfig& s) { s.domain_hint = "example"; },
       "invalid domain hint \"example\""},
      {"no client id", [](SsoConfig& s) { s.client_id = "  "; }, std::string(CLIENT_ID_REQUIRED)},
      {"a domain without a dot", [](SsoConfig& s) { s.domains.push_back("@Localhost"); },
       "invalid domain \"localhost\""},
      {"a domain with a space", [](SsoConfig& s) { s.domains.push_back("a b.example"); },
       "invalid domain \"a b.example\""},
      {"an empty tenant", [](SsoConfig& s) { s.allowed_tenants.push_back(" "); },
       "invalid tenant ID \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SsoConfig settings = typed_settings();
    c.change(settings);
    base::Result<void> set =
        set_sso_settings(store_, OFFICE, settings, nullptr, 1000, nullptr, FlippingSeal());
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(testing::store_error_of(set.error()), StoreError::invalid(c.refusal));
  }
  // Counted after all the cases, so neither settings nor a record may come from any of them.
  EXPECT_EQ(count_rows("sso"), 0);
  EXPECT_EQ(count_rows("audit"), 0);

  // A tenant's own id in the tenant's place is what the endpoint wants.
  SsoConfig tenant = typed_settings();
  tenant.issuer = "https://login.microsoftonline.com/9188040d-6c67/v2.0";
  EXPECT_TRUE(
      set_sso_settings(store_, OFFICE, tenant, nullptr, 1000, nullptr, FlippingSeal()).has_value());
}

TEST_F(SignInTest, SettingsAndTheirRecordAreStoredTogetherOrNotAtAll) {
  const FlippingSeal seal;
  ASSERT_TRUE(
      set_sso_settings(store_, OFFICE, typed_settings(), nullptr, 1000, nullptr, seal).has_value());
  // The record is the last part of storing settings. Making it fail shows whether the settings
  // already written are taken back.
  db_.exec("CREATE TRIGGER refuse_activity BEFORE INSERT ON audit BEGIN "
           "SELECT RAISE(ABORT, 'the activity log is full'); END");

  SsoConfig other = typed_settings();
  other.client_id = "other";
  base::Result<void> set = set_sso_settings(store_, OFFICE, other, nullptr, 2000, nullptr, seal);
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(testing::store_error_of(set.error()).is<StoreError::Db>());
  // The old client id is still there, so the replaced row was restored.
  EXPECT_EQ(get_sso_settings(store_, OFFICE, seal).value()->client_id, "quorvel-app");

  // Turning sign-in off is bound to its record in the same way: the row stays when the record
  // cannot be written.
  base::Result<void> cleared = clear_sso_settings(store_, OFFICE, nullptr, 3000, nullptr);
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(count_rows("sso"), 1);

  db_.exec("DROP TRIGGER refuse_activity");
  ASSERT_TRUE(clear_sso_settings(store_, OFFICE, nullptr, 4000, nullptr).has_value());
  EXPECT_EQ(count_rows("sso"), 0);
  // Turning off what is off writes no record.
  ASSERT_TRUE(clear_sso_settings(store_, OFFICE, nullptr, 5000, nullptr).has_value());
  const std::vector<std::string> records = control_records(db_);
  // One record for the first settings and one for turning them off. The two failed calls and the
  // repeated turning off add none.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.back(), "turned sign-in off with quorvel-control");
}

} // namespace
} // namespace quorvel::control
