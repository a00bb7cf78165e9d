#include "quorvel/mesh/https/authority_keeper.h"

#include "quorvel/mesh/rules/keeper/network_https_authorities.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/https_authority.h"

#include "quorvel/sys/folder_handle.h"

#include "quorvel/base/testing/text_file.h"

#include "https_rules_fixture.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::testing::read_text;
using base::testing::write_text;

constexpr std::uint64_t DAY_MS = 86'400'000;
using Ensured = base::Result<std::optional<HttpsAuthority>>;
using testing::T0;
using testing::TrustReply;
using testing::TrustRequest;

asio::awaitable<void> store_into(asio::awaitable<Ensured> task,
                                 std::shared_ptr<std::optional<Ensured>> into) {
  *into = co_await std::move(task);
}

// Starts one call, makes a second while the first runs, and gives the second's result once
// both ended.
asio::awaitable<Ensured> two_at_once(RulesAsker asker, fs::path folder,
                                     std::shared_ptr<std::optional<Ensured>> first) {
  auto executor = co_await asio::this_coro::executor;
  transport::testing::spawn(
      executor,
      store_into(ensure_https_authority(asker, folder, false, std::chrono::seconds(5)), first));
  auto second = co_await ensure_https_authority(asker, folder, false, std::chrono::seconds(5));
  while (!first->has_value()) {
    co_await asio::post(executor, asio::use_awaitable);
  }
  co_return second;
}

class AuthorityKeeperTest : public testing::HttpsRulesFixture {
protected:
  Ensured ensure(bool force = false) {
    return finish(ensure_https_authority(asker(), state_.path(), force, std::chrono::seconds(5)));
  }

  fs::path key_file() const { return state_.path() / "https-authority.key"; }
  fs::path new_key_file() const { return state_.path() / "https-authority.key.new"; }

  // Rules that already list `authority` as this device's, with its key stored.
  void start_with_stored(Document document, const HttpsAuthority& authority) {
    document.https.authorities.push_back({device_key_.id(), authority.cert});
    start(document);
    write_text(key_file(), authority.key_pem);
  }

  HttpsAuthority made(std::vector<std::string> domains, std::uint64_t at_ms) {
    auto authority = make_https_authority("office", domains, at_ms);
    EXPECT_TRUE(authority) << authority.error().chain_text();
    return *authority;
  }
};

TEST_F(AuthorityKeeperTest, WhileHttpsIsOffNothingIsMadeOrAsked) {
  Document document = https_network();
  document.https.on = false;
  start(document);
  auto ensured = ensure();
  ASSERT_TRUE(ensured) << ensured.error().chain_text();
  EXPECT_FALSE(*ensured);
  EXPECT_TRUE(asked_.empty());
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(AuthorityKeeperTest, WithoutSignedRulesItRefusesAndWritesNothing) {
  serve([](const TrustRequest&) { return TrustReply{TrustReply::Unsigned{}}; });
  auto ensured = ensure();
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().message(), HTTPS_NEEDS_SIGNED_RULES);
  EXPECT_TRUE(fs::is_empty(state_.path()));
}

TEST_F(AuthorityKeeperTest, ANewAuthorityIsPublishedBeforeItsKeyIsKeptAndThenReused) {
  start(https_network());
  auto ensured = ensure();
  ASSERT_TRUE(ensured && *ensured) << (ensured ? "none" : ensured.error().chain_text());
  EXPECT_EQ(given_versions_, 1u);
  ASSERT_EQ(own_authorities(), std::vector<base::Bytes>{(*ensured)->cert});
  EXPECT_TRUE(
      proto::check_network_authority((*ensured)->cert, collect_network_https_domains(rules())));
  EXPECT_EQ(read_text(key_file()), (*ensured)->key_pem);
  EXPECT_FALSE(fs::exists(new_key_file()));
  EXPECT_EQ(fs::status(key_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(state_.path()).permissions(), fs::perms::owner_all);

  auto again = ensure();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **ensured);
  EXPECT_EQ(given_versions_, 1u);

  auto forced = ensure(true);
  ASSERT_TRUE(forced && *forced);
  EXPECT_NE((*forced)->cert, (*ensured)->cert);
  EXPECT_EQ(given_versions_, 2u);
  EXPECT_EQ(own_authorities(), std::vector<base::Bytes>{(*forced)->cert});
  EXPECT_EQ(read_text(key_file()), (*forced)->key_pem);
}

// What the rules hold of a stored authority, and whether the keeper keeps it.
struct StoredCase {
  std::string what;
  // The authority was made this long before now, for "office.quorvel".
  std::uint64_t age_ms;
  // The DNS settings have moved the network to "home", keeping "office" for a while.
  bool moved_home;
  // The key file holds the key of another authority.
  bool other_key;
  bool kept;
};

class StoredAuthorityTest : public AuthorityKeeperTest,
                            public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredAuthorityTest, AStoredAuthorityIsKeptOnlyWhileItFitsTheRules) {
  const StoredCase& c = GetParam();
  const std::uint64_t now = now_ms();
  const HttpsAuthority stored = made({"office.quorvel"}, now - c.age_ms);
  Document document = https_network();
  if (c.moved_home) {
    document.dns.domain = "home";
    document.dns.old_domains.push_back({"office", now + 30 * DAY_MS});
  }
  start_with_stored(document, stored);
  if (c.other_key) {
    write_text(key_file(), made({"office.quorvel"}, now).key_pem);
  }
  auto ensured = ensure();
  ASSERT_TRUE(ensured && *ensured) << (ensured ? "none" : ensured.error().chain_text());
  EXPECT_EQ((*ensured)->cert == stored.cert, c.kept);
  EXPECT_EQ(given_versions_, c.kept ? 0u : 1u);
  EXPECT_EQ(own_authorities(), std::vector<base::Bytes>{(*ensured)->cert});
  if (c.moved_home) {
    EXPECT_EQ(read_certificate((*ensured)->cert)->permitted,
              (std::vector<std::string>{"home.quorvel", "office.quorvel"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredAuthorityTest,
    ::testing::Values(StoredCase{"fits", DAY_MS, false, false, true},
                      StoredCase{"another key is stored", DAY_MS, false, true, false},
                      StoredCase{"ends within the hour", 1825 * DAY_MS - 3'600'000, false, false,
                                 true},
                      StoredCase{"has ended", 1825 * DAY_MS + 1000, false, false, false},
                      StoredCase{"lacks the new domain", DAY_MS, true, false, false}),
    [](const ::testing::TestParamInfo<StoredCase>& info) {
      std::string name;
      for (char c : info.param.what) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
          name += c;
        }
      }
      return name;
    });

TEST_F(AuthorityKeeperTest, ADeviceThatIsNoAdminAnyMoreKeepsItsOldKey) {
  static const testing::DeviceKeys other = testing::device_keys(7);
  const std::vector<const testing::DeviceKeys*> admins = {&other};
  Document document = testing::network_of(admins, 1, true);
  document.directory = directory_digest(directory_bytes());
  document.https.on = true;
  document.https.known = true;
  chain_.add(document, other, T0);
  proto::TrustState state = chain_.state();
  state.directory = directory_bytes();
  keep(state);
  keeper_->set_in_step(true);
  serve([](const TrustRequest&) { return TrustReply{TrustReply::Done{}}; });
  write_text(key_file(), "the old key");

  auto ensured = ensure();
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().message(), proto::ONLY_ADMIN_DEVICES);
  EXPECT_EQ(read_text(key_file()), "the old key");
  EXPECT_FALSE(fs::exists(new_key_file()));
}

// Two calls at once, as the signing pass and an HTTPS action make them: before they took turns
// both made an authority and wrote the new key file at the same time.
TEST_F(AuthorityKeeperTest, TwoCallsAtOnceMakeOneAuthority) {
  start(https_network());
  auto first = std::make_shared<std::optional<Ensured>>();
  Ensured second = finish(two_at_once(asker(), state_.path(), first));
  ASSERT_TRUE(first->has_value());
  const Ensured& one = **first;
  ASSERT_TRUE(one && *one && second && *second);
  EXPECT_EQ(**one, **second);
  EXPECT_EQ(given_versions_, 1u);
  EXPECT_EQ(read_text(key_file()), (*one)->key_pem);
}

// A link planted where the new key goes is replaced, never written through.
TEST_F(AuthorityKeeperTest, TheNewKeyIsNeverWrittenThroughALink) {
  start(https_network());
  base::testing::TempFolder elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  write_text(victim, "untouched");
  fs::create_symlink(victim, new_key_file());

  auto ensured = ensure();
  ASSERT_TRUE(ensured && *ensured) << (ensured ? "none" : ensured.error().chain_text());
  EXPECT_EQ(read_text(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(key_file()));
  EXPECT_EQ(read_text(key_file()), (*ensured)->key_pem);
}

TEST(AuthorityStillFits, ItMustReadCoverEveryDomainAndNotHaveEnded) {
  CertificateFacts facts;
  facts.permitted = {"office.quorvel", "home.quorvel"};
  facts.not_after_ms = 5000;
  const std::vector<std::string> both = {"home.quorvel", "office.quorvel"};
  const std::vector<std::string> other = {"lab.quorvel"};
  EXPECT_TRUE(authority_still_fits(facts, both, 4999));
  EXPECT_FALSE(authority_still_fits(facts, both, 5000));
  EXPECT_FALSE(authority_still_fits(facts, other, 1000));
  EXPECT_TRUE(authority_still_fits(facts, {}, 1000));
  EXPECT_FALSE(authority_still_fits(base::Error("unreadable"), {}, 1000));
}

} // namespace
} // namespace quorvel::mesh
