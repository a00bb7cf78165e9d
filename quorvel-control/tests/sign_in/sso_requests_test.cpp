/*
 * Tests how the control plane answers a device that reads or changes its network's sign-in
 * settings. Requests go straight to `answer_sso` and `answer_set_sso`, while `set_sso_settings`
 * and `get_sso_settings` prepare and inspect what is stored. New settings are accepted only when
 * their provider answers, so the fixture runs one and makes the server trust its authority. The
 * tests also follow what a change does beyond the table: the reply and its ticket, the record and
 * the announcement to other parts of the server.
 */
#include "quorvel/control/sign_in/sso_requests.h"

#include "../control_server_fixture.h"
#include "../store_test_support.h"

#include "quorvel/control/devices/device_view.h"
#include "quorvel/control/sign_in/oidc/sign_in.h"
#include "quorvel/control/testing/oidc_provider.h"

#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/control_error.h"
#include "quorvel/proto/typed_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::OFFICE;

const proto::EndpointId ADMIN = device_id(1);
const proto::EndpointId MEMBER = device_id(2);
constexpr std::string_view TENANT = "9188040d-6c67-4c5b-b112-36a304b66dad";

// Gives the path back so that a member's initialiser can create the folder and use it in one
// expression. A folder that already exists is no error.
std::filesystem::path made_folder(std::filesystem::path path) {
  std::filesystem::create_directories(path);
  return path;
}

// An admin device of the office changes its sign-in settings with the provider of the test,
// whose authority the control plane trusts.
class SsoRequestsTest : public testing::ControlServerTest {
protected:
  // `seal_` and `provider_` are declared at the end of the class but are ready here, since members
  // are initialised before the body of the constructor runs. The server shares the seal with the
  // tests, so each can open what the other stored.
  SsoRequestsTest() {
    server_.sign_in()->seal = seal_;
    server_.sign_in()->provider_roots = sys::RootStore::at(provider_.ca_file());
    add_device(ADMIN, OFFICE, "admin-laptop", "client");
    set(ADMIN, "role = 'admin'");
    add_device(MEMBER, OFFICE, "member-laptop", "client");
  }

  // No settings means turning sign-in off. The caller is the admin device unless a test names
  // another.
  base::Result<proto::ControlReply> set_sso(std::optional<proto::SsoSettings> settings,
                                            const proto::EndpointId& caller = ADMIN) {
    return run(answer_set_sso(parts<SsoRequestParts>(), caller,
                              {proto::ControlRequest::SetSso{std::move(settings)}}));
  }
  base::Result<proto::ControlReply> sso() {
    return run(answer_sso(parts<SsoRequestParts>(), ADMIN, {proto::ControlRequest::Sso{}}));
  }

  // Leaves the other fields at their defaults; a test sets them on the returned value.
  proto::SsoSettings wanted(std::string issuer, std::string client_id,
                            std::optional<std::string> secret = std::nullopt) {
    proto::SsoSettings settings;
    settings.issuer = std::move(issuer);
    settings.client_id = std::move(client_id);
    settings.client_secret = std::move(secret);
    return settings;
  }

  // What the command line would have stored: a secret, a tenant, and plain http allowed.
  void store_with_command_line_values() {
    SsoConfig config;
    config.issuer = provider_.issuer();
    config.client_id = std::string(testing::OIDC_CLIENT_ID);
    config.client_secret = "kept-secret";
    config.allow_http = true;
    config.allow_unverified_email = true;
    config.allowed_tenants = {std::string(TENANT)};
    // Stores directly, without asking the provider and without a device, so it works even when the
    // server does not trust that provider.
    auto stored = set_sso_settings(store_, OFFICE, config, nullptr, 1, nullptr, *seal_);
    // A failed assertion leaves only this helper, not the test that called it; the test goes on
    // with whatever is stored.
    ASSERT_TRUE(stored) << stored.error().chain_text();
  }
  // Opens the secret with the server's seal. When nothing is stored it notes a failure and returns
  // defaults, so that the caller need not check.
  SsoConfig stored() {
    auto config = get_sso_settings(store_, OFFICE, *seal_);
    EXPECT_TRUE(config && *config);
    return config && *config ? **config : SsoConfig{};
  }

  // Turns a reply into one comparable text: the number of the code and the message for a
  // `ControlError`, otherwise the whole chain. A reply that succeeded gives "no refusal", so an
  // expected refusal that did not come fails with a readable text.
  static std::string refusal_of(const base::Result<proto::ControlReply>& reply) {
    if (reply) {
      return "no refusal";
    }
    const auto* refusal = reply.error().reason<proto::ControlError>();
    return refusal ? fmt::format("{}: {}", static_cast<int>(refusal->code), refusal->message)
                   : reply.error().chain_text();
  }

  std::shared_ptr<const SecretSeal> seal_ = std::make_shared<testing::FlippingSeal>();
  testing::OidcProvider provider_{made_folder(folder_.path() / "first")};
};

TEST_F(SsoRequestsTest, TheReplyShowsTheSettingsAndTheTicketButNeverTheSecret) {
  base::Result<proto::ControlReply> none = sso();
  ASSERT_TRUE(none) << none.error().chain_text();
  EXPECT_EQ(*none, (proto::ControlReply{proto::ControlReply::Sso{}}));

  // Subscribed before the change, so an announcement made by it would be waiting ahead of the
  // marker sent later.
  auto changes = server_.live()->changes.subscribe(io_.get_executor());
  proto::SsoSettings settings =
      wanted(" " + provider_.issuer() + "//\n", std::string(testing::OIDC_CLIENT_ID), "s3cret-1");
  settings.domains = {"example.com"};
  settings.redirect_port = 53682;
  base::Result<proto::ControlReply> set = set_sso(settings);
  ASSERT_TRUE(set) << set.error().chain_text();
  EXPECT_EQ(stored().client_secret, "s3cret-1");

  const auto* reply = std::get_if<proto::ControlReply::Sso>(&set->value);
  ASSERT_TRUE(reply && reply->settings && reply->ticket);
  // The expected reply has the issuer without blanks and slashes and no secret, only `has_secret`,
  // which tells the device that one is stored.
  proto::SsoSettings shown = wanted(provider_.issuer(), std::string(testing::OIDC_CLIENT_ID));
  shown.has_secret = true;
  shown.domains = {"example.com"};
  shown.redirect_port = 53682;
  EXPECT_EQ(*reply->settings, shown);
  // The ticket is worked out a second time from the server's own state, so the test does not
  // depend on a fixed text.
  auto ticket = run(relays_for_network(server_.store(), server_.identity(), OFFICE,
                                       std::string("qvl-") + OFFICE));
  ASSERT_TRUE(ticket);
  EXPECT_EQ(reply->ticket, mesh::encode_join_ticket(*ticket).value());
  // Searches the encoded bytes of the whole reply, so the secret would be found in any field, the
  // ticket included.
  const base::Bytes wire = proto::encode(*set).value();
  EXPECT_EQ(std::string(wire.begin(), wire.end()).find("s3cret-1"), std::string::npos);
  // Reading the settings gives the same reply as having just set them.
  EXPECT_EQ(sso(), set);

  // Storing settings announces nothing.
  announce_network_change(*server_.live(), "marker");
  auto first = run(changes.next());
  ASSERT_TRUE(first);
  // The marker comes first, so nothing was announced before it.
  EXPECT_EQ(std::get<std::string>(*first), "marker");

  // The same settings were accepted from the admin device, so only the caller can be the reason
  // for the refusal.
  EXPECT_EQ(refusal_of(set_sso(settings, MEMBER)),
            fmt::format("{}: {}", static_cast<int>(proto::ControlErrorCode::Forbidden),
                        proto::ONLY_ADMIN_DEVICES));
}

TEST_F(SsoRequestsTest, WhatOnlyTheCommandLineSetsCarriesOverForTheSameIssuerAndClient) {
  struct Case {
    const char* name;
    proto::SsoSettings request;
    std::optional<std::string> secret;
    bool allow_http;
    bool carried;
  };
  const std::string client(testing::OIDC_CLIENT_ID);
  // Issuer and client id are compared after normalising, so slashes and blanks do not make them
  // different. With another client id the secret, the unverified addresses and the tenants are
  // dropped, but `allow_http` stays, because it depends on the issuer alone. A secret in the
  // request wins over the stored one.
  const Case cases[] = {
      {"the same issuer with a trailing / and the client id with blanks",
       wanted(provider_.issuer() + "/", "  " + client + " "), "kept-secret", true, true},
      {"a new secret replaces the stored one", wanted(provider_.issuer(), client, "new-secret"),
       "new-secret", true, true},
      {"another client id", wanted(provider_.issuer(), "another-client"), std::nullopt, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored anew for each case, since the case before has replaced the settings.
    store_with_command_line_values();
    base::Result<proto::ControlReply> set = set_sso(c.request);
    ASSERT_TRUE(set) << refusal_of(set);
    const SsoConfig now = stored();
    EXPECT_EQ(now.client_secret, c.secret);
    EXPECT_EQ(now.allow_http, c.allow_http);
    EXPECT_EQ(now.allow_unverified_email, c.carried);
    EXPECT_EQ(now.allowed_tenants.size(), c.carried ? 1u : 0u);
    EXPECT_EQ(now.client_id, std::string(proto::trim_white_space(c.request.client_id)));
  }
}

TEST_F(SsoRequestsTest, AnotherIssuerDropsWhatOnlyTheCommandLineSets) {
  // The new issuer is the only provider asked; the client trusts its authority.
  testing::OidcProvider second(made_folder(folder_.path() / "second"));
  // From here on the server trusts only the second authority. If it asked the first provider, the
  // old issuer, the request would fail.
  server_.sign_in()->provider_roots = sys::RootStore::at(second.ca_file());
  store_with_command_line_values();
  base::Result<proto::ControlReply> set =
      set_sso(wanted(second.issuer(), std::string(testing::OIDC_CLIENT_ID)));
  ASSERT_TRUE(set) << refusal_of(set);
  const SsoConfig now = stored();
  EXPECT_EQ(now.issuer, second.issuer());
  EXPECT_FALSE(now.allow_http) << "plain http was allowed for the issuer before";
  // A secret belongs to the client at one provider and is not handed to another, even though the
  // client id is the same.
  EXPECT_EQ(now.client_secret, std::nullopt);
  EXPECT_FALSE(now.allow_unverified_email);
  EXPECT_TRUE(now.allowed_tenants.empty());
}

TEST_F(SsoRequestsTest, AProviderThatDoesNotAnswerChangesNothing) {
  store_with_command_line_values();
  const SsoConfig before = stored();
  // Nothing listens on that port, so the settings are valid in form and fail only when the
  // provider is asked.
  base::Result<proto::ControlReply> set = set_sso(wanted("https://localhost:1", "client"));
  const std::string prefix =
      fmt::format("{}: {}", static_cast<int>(proto::ControlErrorCode::Invalid),
                  std::string("the identity provider does not answer: "));
  // Only the start is fixed; the rest tells how the connection failed.
  EXPECT_TRUE(refusal_of(set).starts_with(prefix)) << refusal_of(set);
  // Compares the whole configuration, the opened secret and the tenants included.
  EXPECT_EQ(stored(), before);
}

TEST_F(SsoRequestsTest, TurningSignInOffIsRecordedAndAnnounced) {
  store_with_command_line_values();
  auto changes = server_.live()->changes.subscribe(io_.get_executor());
  base::Result<proto::ControlReply> off = set_sso(std::nullopt);
  ASSERT_TRUE(off) << refusal_of(off);
  // An empty reply, without settings and without a ticket, the same as for a network that never
  // had sign-in.
  EXPECT_EQ(*off, (proto::ControlReply{proto::ControlReply::Sso{}}));
  EXPECT_FALSE(get_sso_settings(store_, OFFICE, *seal_).value());
  EXPECT_EQ(testing::control_records(db_).back(), SIGN_IN_TURNED_OFF);
  auto announced = run(changes.next());
  ASSERT_TRUE(announced);
  // Unlike storing settings, turning them off is announced, and the message is the name of the
  // network concerned.
  EXPECT_EQ(std::get<std::string>(*announced), OFFICE);
}

} // namespace
} // namespace quorvel::control
