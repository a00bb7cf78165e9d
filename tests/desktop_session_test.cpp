// The app's network session against a running `quorvel_control run`: a saved membership
// resumes, shows the network, reconnects after the control plane went away, and ends when an
// admin removes the device; a device joins with a ticket, through the browser and with an
// e-mailed code.

#include "control_plane_fixture.h"

#include "quorvel/desktop/session/join_tasks.h"
#include "quorvel/desktop/session/network_session.h"
#include "quorvel/desktop/session/service_ticket.h"
#include "quorvel/desktop/session/session_steps.h"

#include "quorvel/control/testing/oidc_provider.h"

#include "quorvel/base/testing/scoped_env.h"

#include "quorvel/mesh/halves/connection_halves.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <fstream>
#include <sstream>

namespace quorvel::control::e2e {
namespace {

class DesktopSessionTest : public MembersTest {
protected:
  void TearDown() override {
    end_session();
    MembersTest::TearDown();
  }

  // Ends the session as the app does when it quits: the task stops and the node it holds last
  // closes. A join or sign-in binds a node of its own in the member's place; closing the
  // member's own node a second time does nothing.
  void end_session() {
    if (!session_) {
      return;
    }
    session_->abort_session_task();
    (void)eventually([] { return false; }, 20);
    const mesh::MeshNode last = session_->context().node_handle->get();
    run(mesh::close_mesh_endpoint(last.endpoint, base::SystemClock::instance()));
    session_.reset();
  }

  // The app's session on `member`'s node and state folder, as the app builds it at start.
  desktop::NetworkSession& start_session(Member& member) {
    desktop::SessionContext context{
        .state_folder = member.state,
        .node_handle = std::make_shared<desktop::NodeSlot>(member.node),
        .state = nullptr,
        .repaint = [this] { ++repaints_; },
        .key = member.key,
        .keeper_files = &Member::keeper_files(),
        .new_network_flag = nullptr,
        // The shortest delays, so that reconnects follow at once.
        .jitter = [] { return 0.0; },
    };
    session_ = std::make_unique<desktop::NetworkSession>(io_.get_executor(), std::move(context));
    return *session_;
  }

  // Runs the io_context in short steps until `holds` does, for at most `steps` × 10 ms.
  bool eventually(const std::function<bool()>& holds, int steps = 2000) {
    for (int attempt = 0; attempt < steps; ++attempt) {
      if (holds()) {
        return true;
      }
      run(pause_a_little());
    }
    return holds();
  }

  static asio::awaitable<void> pause_a_little() {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  desktop::SessionPhase phase() const { return session_->snapshot().phase; }
  // The phase for a failure message: its number and its text.
  std::string shown() const {
    const desktop::SessionPhase now = phase();
    std::string text = std::to_string(now.value.index());
    if (const auto* lost = std::get_if<desktop::SessionPhase::Reconnecting>(&now.value)) {
      text += ": " + lost->error;
    } else if (const auto* failed = std::get_if<desktop::SessionPhase::JoinFailed>(&now.value)) {
      text += ": " + failed->failure;
    }
    return text;
  }

  std::unique_ptr<desktop::NetworkSession> session_;
  std::atomic<int> repaints_{0};
};

TEST_F(DesktopSessionTest, ASavedMembershipConnectsAndConnectsAgainAfterTheControlPlaneCameBack) {
  TestDevice* admin = network_with_admin_laptop("app-session");
  ASSERT_NE(admin, nullptr);
  const std::optional<std::string> ticket = command({"key", "create", "app-session"});
  ASSERT_TRUE(ticket);
  Member* desk = joined(*ticket, "desk");
  ASSERT_NE(desk, nullptr);

  desktop::NetworkSession& session = start_session(*desk);
  EXPECT_EQ(session.snapshot().phase, desktop::SessionPhase{desktop::SessionPhase::Connecting{}});
  EXPECT_TRUE(session.has_session_task());

  ASSERT_TRUE(eventually([this] { return phase().is_connected(); })) << shown();
  desktop::SessionState state = session.snapshot();
  EXPECT_EQ(state.device_name, std::optional<std::string>(desk->device.name));
  EXPECT_EQ(state.control_id, std::optional<crypto::EndpointId>(desk->control.id));
  EXPECT_TRUE(std::ranges::any_of(
      state.devices, [](const proto::Device& device) { return device.name == "laptop"; }));
  EXPECT_GE(state.devices_version, 1u);
  EXPECT_GT(repaints_.load(), 0);
  // The watch's own connection is among the node's halves, its far end the control plane.
  EXPECT_GE(mesh::get_shared_connection_map(desk->node)->watched_count(), 1u);
  // The allowed ports and the peer map come on watches of their own: their first lists are
  // published even when they open nothing, as here for a person's device without rules.
  ASSERT_TRUE(eventually([&] {
    const desktop::SessionState now = session.snapshot();
    return now.allowed_ports && now.peer_map;
  }));
  state = session.snapshot();
  EXPECT_TRUE(state.allowed_ports->empty());
  EXPECT_EQ(state.peer_map->me.id, desk->node.endpoint.id());
  EXPECT_TRUE(state.peer_map->peers.empty());

  // The control plane goes away: the session says so with the watch's failure.
  const std::optional<transport::NetReport> before = run(desk->node.endpoint.net_report());
  plane_->server->signal(SIGTERM);
  ASSERT_EQ(plane_->server->wait_at_most(STOP_LIMIT), std::optional<int>(0));
  ASSERT_TRUE(eventually([this] {
    return std::holds_alternative<desktop::SessionPhase::Reconnecting>(phase().value);
  }));
  EXPECT_FALSE(std::get<desktop::SessionPhase::Reconnecting>(phase().value).error.empty());
  // Before the next attempt the node was told that the network may have changed: it made a
  // net report of its own, minutes before its regular one.
  const std::uint64_t seen = before ? before->number : 0;
  EXPECT_TRUE(eventually([&] {
    const std::optional<transport::NetReport> now = run(desk->node.endpoint.net_report());
    return now && now->number > seen;
  }));

  // Back: connected again by itself.
  ASSERT_TRUE(start_server());
  ASSERT_TRUE(eventually([this] { return phase().is_connected(); }));
}

TEST_F(DesktopSessionTest, ASavedMembershipEndsWhenAnAdminRemovesTheDevice) {
  TestDevice* admin = network_with_admin_laptop("app-removed");
  ASSERT_NE(admin, nullptr);
  const std::optional<std::string> ticket = command({"key", "create", "app-removed"});
  ASSERT_TRUE(ticket);
  Member* desk = joined(*ticket, "desk");
  ASSERT_NE(desk, nullptr);
  desktop::NetworkSession& session = start_session(*desk);
  ASSERT_TRUE(eventually([this] { return phase().is_connected(); })) << shown();

  // Removed by the admin, without signed rules that still list it: the membership ends.
  const Reply removed = ask(*admin, Request{Request::RemoveDevice{desk->device.name}});
  ASSERT_TRUE(std::holds_alternative<Reply::Removed>(removed.value)) << describe(removed);
  ASSERT_TRUE(eventually([&] { return !session.has_session_task(); }));
  EXPECT_EQ(phase(), desktop::SessionPhase{desktop::SessionPhase::MembershipEnded{}});
  EXPECT_FALSE(std::filesystem::exists(desk->state / mesh::MEMBERSHIP_FILE));
  EXPECT_TRUE(session.snapshot().devices.empty());
}

TEST_F(DesktopSessionTest, NewRelaysOfTheNetworkAreSavedAndTheNodeIsBoundThroughThem) {
  TestDevice* admin = network_with_admin_laptop("app-hop");
  ASSERT_NE(admin, nullptr);
  const std::optional<std::string> ticket = command({"key", "create", "app-hop"});
  ASSERT_TRUE(ticket);
  Member* desk = joined(*ticket, "desk");
  ASSERT_NE(desk, nullptr);
  desktop::NetworkSession& session = start_session(*desk);
  ASSERT_TRUE(eventually([this] { return phase().is_connected(); })) << shown();
  const mesh::MeshNode before = session.context().node_handle->get();
  // Read before the change: the new node's first view may come before the test sees the node.
  const std::uint64_t seen = session.snapshot().devices_version;

  // The same relay by another name is another relay list.
  const std::string own_relay = fmt::format("http://localhost:{}", plane_->relay_port);
  const Reply set = ask(*admin, Request{Request::SetRelays{{own_relay}, false, true}});
  ASSERT_TRUE(std::holds_alternative<Reply::Relays>(set.value)) << describe(set);
  ASSERT_TRUE(eventually([&] {
    return session.context().node_handle->get().endpoint.id() == before.endpoint.id() &&
           session.context().node_handle->get().relay_urls != before.relay_urls;
  }));
  auto membership = mesh::load_control_toml(desk->state).value();
  ASSERT_TRUE(membership);
  EXPECT_EQ(membership->relays, (std::vector<std::string>{own_relay}));
  EXPECT_TRUE(before.endpoint.is_closed() ||
              eventually([&] { return before.endpoint.is_closed(); }));
  // The new node opens a watch of its own, whose first view is published. On a busy machine its
  // first connection to the control plane can run out of time ("timed out waiting for the
  // control plane"), and the session connects again: the wait leaves room for that.
  const mesh::MeshNode after = session.context().node_handle->get();
  ASSERT_TRUE(eventually(
      [&] {
        return mesh::get_shared_connection_map(after)->watched_count() >= 1 &&
               session.snapshot().devices_version > seen;
      },
      6000))
      << shown();
  EXPECT_TRUE(phase().is_connected());
  EXPECT_TRUE(session.has_session_task());
}

TEST_F(DesktopSessionTest, ATicketJoinsAndTheKeysOfOtherSignInsEndWithTheirOwnFailures) {
  TestDevice* admin = network_with_admin_laptop("app-join");
  ASSERT_NE(admin, nullptr);
  const std::optional<std::string> ticket_text = command({"key", "create", "app-join"});
  ASSERT_TRUE(ticket_text);
  auto ticket = mesh::decode_join_ticket(*ticket_text);
  ASSERT_TRUE(ticket) << ticket.error().chain_text();
  Member* desk = new_member(*ticket);
  ASSERT_NE(desk, nullptr);

  desktop::NetworkSession& session = start_session(*desk);
  EXPECT_EQ(session.snapshot().phase, desktop::SessionPhase{desktop::SessionPhase::NotInNetwork{}});
  EXPECT_FALSE(session.has_session_task());

  // The e-mail sign-in's ticket has a flow of its own.
  proto::JoinTicket email = *ticket;
  email.key = " qvm-email\n";
  session.context().state->publish_phase(desktop::SessionPhase{desktop::SessionPhase::Joining{}});
  session.replace_session_task(desktop::join_with_ticket(session.context(), email));
  ASSERT_TRUE(eventually([&] { return !session.has_session_task(); }));
  EXPECT_EQ(phase(), desktop::SessionPhase{desktop::SessionPhase::JoinFailed{
                         std::string(desktop::EMAIL_TICKET_TEXT)}});
  EXPECT_FALSE(std::filesystem::exists(desk->state / mesh::MEMBERSHIP_FILE));

  // A people sign-in key of a network that has no identity provider: the control plane's
  // refusal of the browser sign-in ends it; no code is asked for.
  proto::JoinTicket people = *ticket;
  people.key = std::string(mesh::NETWORK_SIGN_IN_KEY_PREFIX) + network_id("app-join");
  session.context().state->publish_phase(desktop::SessionPhase{desktop::SessionPhase::Joining{}});
  session.replace_session_task(desktop::join_with_ticket(session.context(), people));
  ASSERT_TRUE(eventually([&] { return !session.has_session_task(); }));
  EXPECT_EQ(phase(), desktop::SessionPhase{desktop::SessionPhase::JoinFailed{
                         "sign-in is not set up for app-join; ask for an invite"}})
      << shown();

  proto::JoinTicket padded = *ticket;
  padded.key = "  " + ticket->key + "\n";
  desktop::start_join(session, padded);
  EXPECT_EQ(phase(), desktop::SessionPhase{desktop::SessionPhase::Joining{}});
  ASSERT_TRUE(eventually([this] { return phase().is_connected(); })) << "the phase is " << shown();
  EXPECT_TRUE(std::filesystem::exists(desk->state / mesh::MEMBERSHIP_FILE));
  const desktop::SessionState state = session.snapshot();
  EXPECT_TRUE(state.network_name);
  EXPECT_EQ(state.control_id, std::optional<crypto::EndpointId>(ticket->control));
  EXPECT_TRUE(std::ranges::any_of(
      state.devices, [](const proto::Device& device) { return device.name == "laptop"; }));
}

// A browser for the test, started as the person's browser with the sign-in page's address: it
// asks the page, which sends it on to the app's listener, and goes there first with the state of
// another sign-in, then as it was sent. It keeps the address and both pages beside itself, and
// trusts the identity provider's authority, which lies there too.
constexpr std::string_view FOLLOWING_BROWSER = R"(#!/usr/bin/python3
import http.client, os, re, ssl, sys, urllib.parse

here = os.path.dirname(os.path.abspath(__file__))

def keep(name, text):
    with open(os.path.join(here, name + ".partial"), "w") as out:
        out.write(text)
    os.rename(os.path.join(here, name + ".partial"), os.path.join(here, name))

def get(url, context=None):
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":
        connection = http.client.HTTPSConnection(parts.hostname, parts.port, context=context)
    else:
        connection = http.client.HTTPConnection(parts.hostname, parts.port)
    connection.request("GET", parts.path + "?" + parts.query)
    return connection.getresponse()

keep("address", " ".join(sys.argv[1:]))
authority = ssl.create_default_context(cafile=os.path.join(here, "provider-ca.pem"))
back = get(sys.argv[1], authority).getheader("location")
keep("wrong", get(re.sub("state=[^&]*", "state=another-sign-in", back)).read().decode())
keep("right", get(back).read().decode())
)";

std::string text_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(DesktopSessionTest, APeopleSignInKeyJoinsThroughTheBrowserOnceTheProviderIsTrusted) {
  base::testing::TempFolder folder;
  testing::OidcProvider provider(folder.path());
  provider.set_person("grace@example.com");
  ASSERT_TRUE(command({"network", "create", "app-browser", "--admin", "ada@example.com"}));
  ASSERT_TRUE(command({"sso", "set", "app-browser", "--issuer", provider.issuer(), "--client-id",
                       std::string(testing::OIDC_CLIENT_ID), "--allow-domain", "example.com"}));
  const std::optional<std::string> ticket_text = command({"sso", "ticket", "app-browser"});
  ASSERT_TRUE(ticket_text);
  auto ticket = mesh::decode_join_ticket(*ticket_text);
  ASSERT_TRUE(ticket) << ticket.error().chain_text();
  EXPECT_TRUE(ticket->key.starts_with(desktop::PEOPLE_SIGN_IN_PREFIX));

  const std::filesystem::path browser = folder.path() / "browser";
  std::ofstream(browser) << FOLLOWING_BROWSER;
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  base::testing::ScopedEnv browsing("BROWSER", browser.c_str());
  Member* desk = new_member(*ticket);
  ASSERT_NE(desk, nullptr);
  desktop::NetworkSession& session = start_session(*desk);
  // The control plane trusts the provider's own authority only when told so.
  desktop::start_join(session, *ticket);
  ASSERT_TRUE(eventually([&] { return !session.has_session_task(); }));
  const desktop::SessionPhase refused = phase();
  const auto* failed = std::get_if<desktop::SessionPhase::JoinFailed>(&refused.value);
  ASSERT_NE(failed, nullptr) << shown();
  EXPECT_TRUE(failed->failure.starts_with("reading " + provider.issuer() +
                                          "/.well-known/openid-configuration: "))
      << failed->failure;
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "address"));
  EXPECT_TRUE(provider.requests(testing::TOKEN_PATH).empty());

  ASSERT_TRUE(restart_server({"--provider-roots", provider.ca_file().string()}));
  desktop::start_join(session, *ticket);
  ASSERT_TRUE(eventually([this] { return phase().is_connected(); })) << "the phase is " << shown();
  EXPECT_TRUE(std::filesystem::exists(desk->state / mesh::MEMBERSHIP_FILE));
  EXPECT_EQ(session.snapshot().network_name, std::optional<std::string>("app-browser"));
  EXPECT_EQ(provider.requests(testing::TOKEN_PATH).size(), 1u);

  // The browser got the provider's page with the listener as the way back, as one argument; the
  // listener turned the other sign-in's state away and took this one's.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder.path() / "right"); }));
  const std::string address = text_of(folder.path() / "address");
  EXPECT_TRUE(address.starts_with(provider.issuer() + "/authorize?")) << address;
  EXPECT_NE(address.find("&redirect_uri=http://127.0.0.1:"), std::string::npos) << address;
  EXPECT_EQ(address.find(' '), std::string::npos) << address;
  EXPECT_NE(text_of(folder.path() / "wrong").find("Nothing here."), std::string::npos);
  EXPECT_NE(text_of(folder.path() / "right")
                .find("You are signed in to Quorvel. You can close this tab."),
            std::string::npos);
  end_session();
  ASSERT_TRUE(restart_server());
}

// While the browser sign-in waits for the browser it also listens to the control plane: a
// control plane that stops refuses the waiting sign-in and closes its stream, which ends the
// wait at once, not at the sign-in page's expiry a quarter of an hour later.
TEST_F(DesktopSessionTest, ABrowserSignInEndsWhenTheControlPlaneRefusesItMeanwhile) {
  base::testing::TempFolder folder;
  testing::OidcProvider provider(folder.path());
  ASSERT_TRUE(command({"network", "create", "app-gone", "--admin", "ada@example.com"}));
  ASSERT_TRUE(command({"sso", "set", "app-gone", "--issuer", provider.issuer(), "--client-id",
                       std::string(testing::OIDC_CLIENT_ID), "--allow-domain", "example.com"}));
  const std::optional<std::string> ticket_text = command({"sso", "ticket", "app-gone"});
  ASSERT_TRUE(ticket_text);
  auto ticket = mesh::decode_join_ticket(*ticket_text);
  ASSERT_TRUE(ticket) << ticket.error().chain_text();
  ASSERT_TRUE(restart_server({"--provider-roots", provider.ca_file().string()}));

  // A browser that keeps the address and never comes back.
  const std::filesystem::path browser = folder.path() / "browser";
  std::ofstream(browser) << "#!/bin/sh\necho \"$1\" > \"$(dirname \"$0\")/address\"\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  base::testing::ScopedEnv browsing("BROWSER", browser.c_str());
  Member* desk = new_member(*ticket);
  ASSERT_NE(desk, nullptr);
  desktop::NetworkSession& session = start_session(*desk);
  desktop::start_join(session, *ticket);
  ASSERT_TRUE(eventually([&] {
    return std::holds_alternative<desktop::SessionPhase::SignInPrompt>(phase().value);
  })) << shown();

  ASSERT_TRUE(restart_server());
  ASSERT_TRUE(eventually([&] { return !session.has_session_task(); })) << shown();
  const desktop::SessionPhase ended = phase();
  const auto* failed = std::get_if<desktop::SessionPhase::JoinFailed>(&ended.value);
  ASSERT_NE(failed, nullptr) << shown();
  EXPECT_EQ(failed->failure, "nobody finished signing in in the browser");
  EXPECT_FALSE(std::filesystem::exists(desk->state / mesh::MEMBERSHIP_FILE));
}

TEST_F(DesktopSessionTest, AnEmailSignInTakesTheMailedCodeAfterAWrongOne) {
  const std::optional<std::string> ticket_text = command({"email", "ticket"});
  ASSERT_TRUE(ticket_text);
  std::optional<proto::JoinTicket> service;
  {
    // The ticket comes from the environment; a join key's ticket is no service ticket.
    const std::string padded_ticket = " " + *ticket_text + "\n";
    base::testing::ScopedEnv padded("QUORVEL_SERVICE", padded_ticket.c_str());
    auto read = desktop::read_service_ticket();
    ASSERT_TRUE(read && *read) << (read ? "none" : read.error().chain_text());
    service = **read;
    EXPECT_EQ(service->key, "qvm-email");
  }
  {
    base::testing::ScopedEnv off("QUORVEL_SERVICE", "  ");
    auto read = desktop::read_service_ticket();
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
  }
  {
    base::testing::ScopedEnv wrong("QUORVEL_SERVICE", "qvj-nothing");
    auto read = desktop::read_service_ticket();
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().chain_text().starts_with("the service's ticket: "))
        << read.error().chain_text();
  }
  {
    const std::optional<std::string> join =
        command({"network", "create", "not-mail", "--admin", "ada@example.com"});
    ASSERT_TRUE(join);
    base::testing::ScopedEnv keyed("QUORVEL_SERVICE", join->c_str());
    auto read = desktop::read_service_ticket();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().chain_text(),
              "QUORVEL_SERVICE must be the ticket from `quorvel-control email ticket`");
  }

  Member* desk = new_member(*service);
  ASSERT_NE(desk, nullptr);
  const std::string env_ticket = *ticket_text;
  base::testing::ScopedEnv from_env("QUORVEL_SERVICE", env_ticket.c_str());
  desktop::NetworkSession& session = start_session(*desk);
  ASSERT_EQ(session.service_ticket(), service);
  const std::string email = " erin@example.com ";
  const std::size_t printed_before = plane_->server->out().text().size();
  desktop::start_email_sign_in(session, email);
  EXPECT_EQ(phase(), desktop::SessionPhase{desktop::SessionPhase::Joining{}});
  const desktop::SessionPhase waiting{desktop::SessionPhase::EmailCode{email, std::nullopt}};
  ASSERT_TRUE(eventually([&] { return phase() == waiting; })) << "the phase is " << shown();

  std::string code;
  const std::string marker = "sign-in code for erin@example.com: ";
  ASSERT_TRUE(eventually([&] {
    const std::string out = plane_->server->out().text();
    const std::size_t at = out.find(marker, printed_before);
    const std::size_t end = at == std::string::npos ? at : out.find('\n', at);
    if (end == std::string::npos) {
      return false;
    }
    code = out.substr(at + marker.size(), end - at - marker.size());
    return true;
  }));

  const mesh::MeshNode node = session.context().node_handle->get();
  const std::string wrong = code == "00000000" ? "11111111" : "00000000";
  session.replace_session_task(
      desktop::finish_email_sign_in(session.context(), node, *service, wrong, email));
  ASSERT_TRUE(eventually([&] {
    const desktop::SessionPhase now = phase();
    const auto* shown = std::get_if<desktop::SessionPhase::EmailCode>(&now.value);
    return shown != nullptr && shown->error;
  }));
  EXPECT_EQ(std::get<desktop::SessionPhase::EmailCode>(phase().value).email, email);
  EXPECT_FALSE(std::filesystem::exists(desk->state / mesh::MEMBERSHIP_FILE));

  desktop::submit_email_code(session, " " + code + " ");
  ASSERT_TRUE(eventually([this] { return phase().is_connected(); })) << "the phase is " << shown();
  EXPECT_TRUE(std::filesystem::exists(desk->state / mesh::MEMBERSHIP_FILE));
}

TEST_F(DesktopSessionTest, TheFirstAdminOfANewNetworkTurnsSignedRulesOnByItselfAndASecondDoesNot) {
  const std::optional<std::string> ticket_text =
      command({"network", "create", "app-new", "--admin", "ada@example.com"});
  ASSERT_TRUE(ticket_text);
  auto ticket = mesh::decode_join_ticket(*ticket_text);
  ASSERT_TRUE(ticket) << ticket.error().chain_text();
  Member* laptop = new_member(*ticket);
  ASSERT_NE(laptop, nullptr);
  desktop::NetworkSession& session = start_session(*laptop);
  session.replace_session_task(desktop::join_with_ticket(session.context(), *ticket));
  ASSERT_TRUE(eventually([this] { return phase().is_connected(); })) << "the phase is " << shown();
  ASSERT_TRUE(eventually([&] { return session.context().new_network_flag->load(); }));
  EXPECT_TRUE(laptop->keeper->state()->known);

  // A second admin device in a network that has one already: nothing is turned on.
  end_session();
  TestDevice* other = network_with_admin_laptop("app-old");
  ASSERT_NE(other, nullptr);
  const std::optional<std::string> old_ticket_text =
      command({"key", "create", "app-old", "--admin"});
  ASSERT_TRUE(old_ticket_text);
  auto old_ticket = mesh::decode_join_ticket(*old_ticket_text);
  ASSERT_TRUE(old_ticket);
  Member* tablet = new_member(*old_ticket);
  ASSERT_NE(tablet, nullptr);
  desktop::NetworkSession& later = start_session(*tablet);
  later.replace_session_task(desktop::join_with_ticket(later.context(), *old_ticket));
  ASSERT_TRUE(eventually([this] { return phase().is_connected(); }));
  // Long enough for the first pass of the duties, which asks four questions on loopback.
  (void)eventually([] { return false; }, 300);
  EXPECT_FALSE(later.context().new_network_flag->load());
  EXPECT_FALSE(tablet->keeper->state()->known);
}

} // namespace
} // namespace quorvel::control::e2e
