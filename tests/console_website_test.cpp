// The console website against a running `quorvel_control run`: a test website of its own key,
// set with `quorvel_control console set`, opens an admin's console from a one-time link, looks
// at the network and asks for a change; the admin's app registers the link and sees its
// console open.

#include "console_entry.h"
#include "control_plane_fixture.h"

#include "quorvel/mesh/control_client/control_connection.h"

#include "quorvel/proto/console_messages.h"
#include "quorvel/proto/exchange.h"

namespace quorvel::control::e2e {
namespace {

using proto::ConsoleReply;
using proto::ConsoleRequest;

class ConsoleWebsiteTest : public MembersTest {
protected:
  // A connection of `member`'s node to its control plane on the console protocol.
  std::optional<transport::Connection> console_of(Member& member) {
    auto connected = run(mesh::connect_control_before(
        member.node, member.control, proto::CONSOLE_PROTOCOL,
        mesh::control_deadline(base::SystemClock::instance(), Member::LIMIT)));
    if (!connected || !*connected) {
      ADD_FAILURE() << "connecting: "
                    << (connected ? connected->error().chain_text() : "no time left");
      return std::nullopt;
    }
    return std::move(**connected);
  }

  // The reply to `request` on a stream of its own; none when none could be read.
  std::optional<ConsoleReply> ask(transport::Connection& connection, ConsoleRequest request) {
    auto reply = run(proto::request_control_answer<ConsoleReply>(connection, std::move(request)));
    if (!reply) {
      ADD_FAILURE() << reply.error().chain_text();
      return std::nullopt;
    }
    return std::move(*reply);
  }

  template <class Kind> static bool is(const std::optional<ConsoleReply>& reply) {
    return reply && std::holds_alternative<Kind>(reply->value);
  }
};

TEST_F(ConsoleWebsiteTest, AnAdminsLinkOpensAConsoleThatLooksAtTheNetworkAndEnds) {
  const std::optional<std::string> ticket =
      command({"network", "create", "console-site", "--admin", "ada@example.com"});
  ASSERT_TRUE(ticket);
  Member* admin = joined(*ticket, "laptop");
  ASSERT_NE(admin, nullptr);
  // The website is no device of the network: a node of its own key, named in the settings.
  auto parts = mesh::decode_join_ticket(*ticket);
  ASSERT_TRUE(parts);
  Member* website = new_member(*parts);
  ASSERT_NE(website, nullptr);
  ASSERT_TRUE(command(
      {"console", "set", "https://console.example", website->node.endpoint.id().to_string()}));
  std::optional<transport::Connection> app = console_of(*admin);
  std::optional<transport::Connection> site = console_of(*website);
  ASSERT_TRUE(app && site);

  const std::string from = "198.51.100.4";
  const std::optional<proto::ConsoleKey> entered =
      enter_console([&](ConsoleRequest request) { return ask(*app, std::move(request)); },
                    [&](ConsoleRequest request) { return ask(*site, std::move(request)); }, from);
  ASSERT_TRUE(entered);
  const proto::ConsoleKey session = *entered;

  // The app sees where its console is open.
  std::optional<ConsoleReply> state = ask(*app, {ConsoleRequest::State{}});
  ASSERT_TRUE(is<ConsoleReply::State>(state));
  EXPECT_EQ(std::get<ConsoleReply::State>(state->value).site, "https://console.example");
  ASSERT_TRUE(std::get<ConsoleReply::State>(state->value).open);
  EXPECT_EQ(std::get<ConsoleReply::State>(state->value).open->from, from);

  // What the website is shown is the admin's view.
  const auto look = [&](proto::ConsoleQuestion question) {
    return ask(*site, {ConsoleRequest::Ask{session, false, std::move(question)}});
  };
  std::optional<ConsoleReply> overview = look({proto::ConsoleQuestion::Network{}});
  ASSERT_TRUE(is<proto::Overview>(overview));
  EXPECT_EQ(std::get<proto::Overview>(overview->value).network, "console-site");
  EXPECT_EQ(std::get<proto::Overview>(overview->value).viewer, admin->device.id);
  EXPECT_TRUE(is<proto::AuditPage>(look({proto::AuditQuery{.limit = 10}})));
  EXPECT_TRUE(is<ConsoleReply::Releases>(look({proto::ConsoleQuestion::Releases{}})));
  EXPECT_TRUE(is<proto::ConnectionMap>(look({proto::ConsoleQuestion::ConnectionMap{}})));

  // Without signed rules a wish is refused in words the website shows.
  std::optional<ConsoleReply> wish =
      ask(*site, {ConsoleRequest::AskWish{session, {{proto::WishChange::EncryptNames{true}}}}});
  ASSERT_TRUE(is<proto::ControlError>(wish));
  EXPECT_EQ(std::get<proto::ControlError>(wish->value).message, proto::WISHES_NEED_SIGNED_RULES);

  // Leaving ends the console for the website and the app.
  EXPECT_TRUE(is<ConsoleReply::Done>(ask(*site, {ConsoleRequest::Leave{session}})));
  EXPECT_TRUE(is<ConsoleReply::Closed>(look({proto::ConsoleQuestion::Releases{}})));
  state = ask(*app, {ConsoleRequest::State{}});
  ASSERT_TRUE(is<ConsoleReply::State>(state));
  EXPECT_FALSE(std::get<ConsoleReply::State>(state->value).open);
}

} // namespace
} // namespace quorvel::control::e2e
