/*
 * Runs the console service on a loopback node and talks to it as an admin's app, a member's device
 * and the website. The app registers the digest of a one-time link, the website enters with the
 * link itself and gets a session key, and later questions carry that key. Time moves when a test
 * advances the fixture's clock, so lifetimes are checked without waiting for them. Settings and
 * devices sit in the fixture's store, which the service and the tests share. A test calls
 * start_console before it opens connections and stop_console as its last step.
 */
#include "control_service_fixture.h"

#include "quorvel/control/console_server.h"
#include "quorvel/control/settings.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/console_messages.h"
#include "quorvel/proto/frame.h"

#include "quorvel/crypto/random.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::control::testing {
namespace {

using proto::ConsoleReply;
using proto::ConsoleRequest;
using R = ConsoleReply;

proto::ConsoleKey random_key() {
  proto::ConsoleKey key{};
  crypto::random_bytes(key);
  return key;
}

// None covers both a missing reply and a reply of another kind, so a test that needs a certain
// answer compares the reply itself.
std::optional<proto::ControlError> refusal_of(const std::optional<R>& reply) {
  if (reply && std::holds_alternative<proto::ControlError>(reply->value)) {
    return std::get<proto::ControlError>(reply->value);
  }
  return std::nullopt;
}

// A missing reply is not Closed, so a broken stream cannot pass for an ended session.
bool is_closed(const std::optional<R>& reply) {
  return reply && std::holds_alternative<R::Closed>(reply->value);
}

// The node and the router exist only after start_console has run; the other helpers dereference
// them without a check.
class ConsoleServerTest : public ControlServiceFixture {
protected:
  // The console service on its own node beside the fixture's, on the same shared state.
  boost::asio::awaitable<void> start_console() {
    auto executor = co_await boost::asio::this_coro::executor;
    // Held by shared pointer because the server on the router uses the same state that a test may
    // read directly.
    consoles_ = std::make_shared<ConsoleState>(
        *control_, ReleaseStore(folder_.path() / UPDATES_FOLDER, test_release_key().public_key()),
        make_consoles(clock_.unix_time_ms()), executor);
    auto key = transport::SecretKey::generate().value();
    // The id is read before the key is moved into bind; open_console later dials the service by
    // it.
    console_id_ = key.public_id();
    std::vector<std::string> protocols = {std::string(proto::CONSOLE_PROTOCOL)};
    auto bound = transport::Endpoint::bind(executor, std::move(key),
                                           transport::testing::loopback_config(protocols));
    EXPECT_TRUE(bound);
    console_node_.emplace(*bound);
    std::vector<transport::ProtocolRoute> routes;
    routes.push_back(
        {std::string(proto::CONSOLE_PROTOCOL), std::make_shared<ConsoleServer>(consoles_)});
    console_router_.emplace(
        transport::Router::spawn(executor, *console_node_, std::move(routes), clock_));
  }
  boost::asio::awaitable<void> stop_console() {
    // The tests' connections go first, then the router gets up to a second to finish, and the node
    // it runs on closes last.
    connections_.clear();
    co_await console_router_->shutdown(std::chrono::seconds(1));
    co_await console_node_->close();
  }

  boost::asio::awaitable<std::optional<transport::Connection>>
  open_console(transport::Endpoint& from) {
    std::vector<sys::SocketAddress> at;
    for (const sys::SocketAddress& bound : console_node_->local_addresses()) {
      // Just the port is taken from each bound address; the address dialled is the IPv4 loopback
      // one.
      at.push_back({base::IpAddress::loopback(base::IpFamily::V4), bound.port});
    }
    std::vector<std::string> protocols = {std::string(proto::CONSOLE_PROTOCOL)};
    auto connection = co_await from.connect(console_id_, at, protocols);
    EXPECT_TRUE(connection) << connection.error().chain_text();
    if (!connection) {
      co_return std::nullopt;
    }
    // A copy is kept so that the connection stays held when the caller's own goes away, until
    // stop_console clears the list.
    connections_.push_back(*connection);
    co_return *connection;
  }

  // One request on a new stream of `connection`.
  static boost::asio::awaitable<std::optional<R>> ask_on(transport::Connection& connection,
                                                         const ConsoleRequest& request) {
    // Both parameters are references that the coroutine uses after it has been suspended, so the
    // connection and the request must live until the co_await is done. A failed exchange and an
    // answer that cannot be decoded both come back as none.
    const base::Bytes body = proto::encode(request).value();
    base::Result<base::Bytes> answer = co_await exchange(connection, body);
    if (!answer) {
      co_return std::nullopt;
    }
    auto reply = proto::decode<R>(*answer);
    if (!reply) {
      co_return std::nullopt;
    }
    co_return std::move(*reply);
  }

  // An admin's device and the website, each with a connection to the console service.
  struct Parties {
    // Either connection may be none after a failed connect, so tests check `app` and `site` before
    // using them.
    transport::Endpoint admin;
    transport::Endpoint website;
    std::optional<transport::Connection> app;
    std::optional<transport::Connection> site;
  };
  boost::asio::awaitable<Parties> parties() {
    transport::Endpoint admin = co_await client();
    transport::Endpoint website = co_await client();
    Parties made{admin, website, {}, {}};
    // The admin's role and the website's key are stored before either party connects.
    make_admin(made.admin, "laptop");
    set_website(made.website);
    made.app = co_await open_console(made.admin);
    made.site = co_await open_console(made.website);
    co_return made;
  }
  // The session key of a console the app's new link opened on the website; none on failure.
  static boost::asio::awaitable<std::optional<proto::ConsoleKey>> enter_console(Parties& at) {
    // Dereferences both connections, so the caller must have checked them first.
    proto::ConsoleKey link{};
    crypto::random_bytes(link);
    const ConsoleRequest open{ConsoleRequest::Open{proto::console_link_digest(link)}};
    const std::optional<R> registered = co_await ask_on(*at.app, open);
    // The visitor's address travels as the characters of its text, not as four packed bytes.
    const ConsoleRequest entering{
        ConsoleRequest::Enter{link, {'1', '9', '2', '.', '0', '.', '2', '.', '7'}}};
    const std::optional<R> entered = co_await ask_on(*at.site, entering);
    // Both answers are judged here: the app's must be exactly Done and the website's must hold a
    // session.
    if (registered != R{R::Done{}} || !entered ||
        !std::holds_alternative<R::Entered>(entered->value)) {
      co_return std::nullopt;
    }
    co_return std::get<R::Entered>(entered->value).session;
  }

  void set_website(const transport::Endpoint& website) {
    // ASSERT leaves just this helper when it fails; the calling test goes on. The website is
    // recognised by the id of its key, stored as text.
    ASSERT_TRUE(
        set_console_settings(store_, Website{"https://console.example", website.id().to_string()}));
  }
  void make_admin(const transport::Endpoint& device, const std::string& name) {
    // Enrolling comes first, because the role is then set on the device it added.
    enrol(device, name, "client");
    set(device.id(), "role = 'admin'");
  }

  std::shared_ptr<ConsoleState> consoles_;
  crypto::EndpointId console_id_;
  // Optional because start_console makes them inside a coroutine, after construction. The router
  // is declared after the node, so it is destroyed before it.
  std::optional<transport::Endpoint> console_node_;
  std::optional<transport::Router> console_router_;
};

// `from` is passed on as it stands, without a check, so that tests can also send a text that is no
// address.
ConsoleRequest enter(const proto::ConsoleKey& link, std::string_view from = "192.0.2.7") {
  return ConsoleRequest{
      ConsoleRequest::Enter{link, std::vector<std::uint8_t>(from.begin(), from.end())}};
}

TEST_F(ConsoleServerTest, AOneTimeLinkOpensOneSessionForTheAdminsDevice) {
  run([&]() -> boost::asio::awaitable<void> {
    co_await start_console();
    transport::Endpoint admin = co_await client();
    transport::Endpoint website = co_await client();
    make_admin(admin, "laptop");
    set_website(website);
    std::optional<transport::Connection> app = co_await open_console(admin);
    std::optional<transport::Connection> site = co_await open_console(website);
    CO_ASSERT_TRUE(app && site);

    const proto::ConsoleKey link = random_key();
    // The app sends the digest and the website the link, so the service has to digest what the
    // website sends to match the two.
    const ConsoleRequest open{ConsoleRequest::Open{proto::console_link_digest(link)}};
    std::optional<R> reply = co_await ask_on(*app, open);
    EXPECT_EQ(reply, R{R::Done{}});
    // Kept in a variable because the very same request is sent again below to show that the link
    // works once.
    const ConsoleRequest entering = enter(link);
    reply = co_await ask_on(*site, entering);
    CO_ASSERT_TRUE(reply && std::holds_alternative<R::Entered>(reply->value));
    const proto::ConsoleKey session = std::get<R::Entered>(reply->value).session;

    // The app sees its console open, from the visitor's address.
    const ConsoleRequest state{ConsoleRequest::State{}};
    reply = co_await ask_on(*app, state);
    CO_ASSERT_TRUE(reply && std::holds_alternative<R::State>(reply->value));
    const R::State& seen = std::get<R::State>(reply->value);
    EXPECT_EQ(seen.site, "https://console.example");
    CO_ASSERT_TRUE(seen.open.has_value());
    EXPECT_EQ(seen.open->from, "192.0.2.7");

    // The website looks; nothing is published, so no release is listed.
    const ConsoleRequest releases{
        ConsoleRequest::Ask{session, false, {proto::ConsoleQuestion::Releases{}}}};
    reply = co_await ask_on(*site, releases);
    EXPECT_EQ(reply, R{R::Releases{}});

    // The link again: Closed, and then nothing at all to match.
    reply = co_await ask_on(*site, entering);
    EXPECT_TRUE(is_closed(reply));
    reply = co_await ask_on(*site, entering);
    EXPECT_TRUE(is_closed(reply));

    // Leaving ends the session; the website's next question is Closed.
    const ConsoleRequest leave{ConsoleRequest::Leave{session}};
    // `releases` was answered with this session key earlier, so the Closed that follows comes from
    // leaving and not from a wrong key.
    reply = co_await ask_on(*site, leave);
    EXPECT_EQ(reply, R{R::Done{}});
    reply = co_await ask_on(*site, releases);
    EXPECT_TRUE(is_closed(reply));
    reply = co_await ask_on(*app, state);
    CO_ASSERT_TRUE(reply && std::holds_alternative<R::State>(reply->value));
    // The app is still answered after the session has ended; its state just shows no open console.
    EXPECT_FALSE(std::get<R::State>(reply->value).open);
    co_await stop_console();
  });
}

TEST_F(ConsoleServerTest, LinksAndSessionsKeepToTheirTimes) {
  run([&]() -> boost::asio::awaitable<void> {
    co_await start_console();
    Parties at = co_await parties();
    CO_ASSERT_TRUE(at.app && at.site);
    transport::Endpoint& admin = at.admin;
    std::optional<transport::Connection>& app = at.app;
    std::optional<transport::Connection>& site = at.site;

    // 120 seconds after it was set, a link opens nothing and is gone.
    const proto::ConsoleKey stale = random_key();
    const ConsoleRequest open_stale{ConsoleRequest::Open{proto::console_link_digest(stale)}};
    (void)co_await ask_on(*app, open_stale);
    // Advances by exactly the lifetime, so the end is exclusive: at 120 seconds the link is
    // already refused.
    clock_.advance(CONSOLE_LINK_LIFETIME);
    const ConsoleRequest enter_stale = enter(stale);
    {
      const std::optional<R> reply_1 = co_await ask_on(*site, enter_stale);
      EXPECT_TRUE(is_closed(reply_1));
    }

    // 119 seconds is in time.
    const proto::ConsoleKey fresh = random_key();
    const ConsoleRequest open_fresh{ConsoleRequest::Open{proto::console_link_digest(fresh)}};
    // The app's connection was idle for longer than a minute and is gone: it opens another.
    app = co_await open_console(admin);
    CO_ASSERT_TRUE(app);
    const std::optional<R> registered = co_await ask_on(*app, open_fresh);
    EXPECT_EQ(registered, R{R::Done{}});
    clock_.advance(CONSOLE_LINK_LIFETIME - std::chrono::seconds(1));
    const ConsoleRequest enter_fresh = enter(fresh);
    std::optional<R> reply = co_await ask_on(*site, enter_fresh);
    CO_ASSERT_TRUE(reply && std::holds_alternative<R::Entered>(reply->value));
    const proto::ConsoleKey session = std::get<R::Entered>(reply->value).session;

    // Questions asked by the website's pages themselves keep nothing alive.
    const ConsoleRequest quiet{
        ConsoleRequest::Ask{session, true, {proto::ConsoleQuestion::Releases{}}}};
    const ConsoleRequest used{
        ConsoleRequest::Ask{session, false, {proto::ConsoleQuestion::Releases{}}}};
    // With the session entered at minute 0, this use at minute 29 starts its idle time afresh.
    // Without that, the question at minute 58 would come too late.
    clock_.advance(std::chrono::minutes(29));
    {
      const std::optional<R> reply_2 = co_await ask_on(*site, used);
      EXPECT_EQ(reply_2, R{R::Releases{}});
    }
    clock_.advance(std::chrono::minutes(29));
    {
      const std::optional<R> reply_3 = co_await ask_on(*site, quiet);
      EXPECT_EQ(reply_3, R{R::Releases{}});
    }
    // Now it is minute 59, which is 30 minutes after the last use at 29. Had the quiet question at
    // 58 counted as use, one minute would have passed and the session would still answer.
    clock_.advance(std::chrono::minutes(1));
    {
      const std::optional<R> reply_4 = co_await ask_on(*site, quiet);
      EXPECT_TRUE(is_closed(reply_4));
    }
    co_await stop_console();
  });
}

TEST_F(ConsoleServerTest, EachRequestComesFromItsKindOfCaller) {
  run([&]() -> boost::asio::awaitable<void> {
    co_await start_console();
    transport::Endpoint admin = co_await client();
    transport::Endpoint member = co_await client();
    transport::Endpoint website = co_await client();
    make_admin(admin, "laptop");
    enrol(member, "phone", "client");
    // The connections are opened while no website is set, and the same ones are used to the end.
    // Who is calling is therefore decided for each request and not once at connect.
    std::optional<transport::Connection> app = co_await open_console(admin);
    std::optional<transport::Connection> phone = co_await open_console(member);
    std::optional<transport::Connection> site = co_await open_console(website);
    CO_ASSERT_TRUE(app && phone && site);

    // Without a website: no link, and nobody counts as the website.
    const ConsoleRequest open{ConsoleRequest::Open{random_key()}};
    {
      const std::optional<R> reply_5 = co_await ask_on(*app, open);
      EXPECT_EQ(refusal_of(reply_5), (proto::ControlError{proto::ControlErrorCode::Invalid,
                                                          std::string(proto::NO_CONSOLE_WEBSITE)}));
    }
    // No link was registered for this key, so even the real website cannot get a session with it.
    // Once the caller is accepted, the test just asks that the reply is no refusal.
    const ConsoleRequest entering = enter(random_key());
    const proto::ControlError not_website{proto::ControlErrorCode::Forbidden,
                                          std::string(proto::ONLY_THE_WEBSITE)};
    {
      const std::optional<R> reply_6 = co_await ask_on(*site, entering);
      EXPECT_EQ(refusal_of(reply_6), not_website);
    }

    // With one, only its key; an admin's app is not the website either.
    set_website(website);
    {
      const std::optional<R> reply_7 = co_await ask_on(*site, entering);
      EXPECT_FALSE(refusal_of(reply_7));
    }
    {
      const std::optional<R> reply_8 = co_await ask_on(*app, entering);
      EXPECT_EQ(refusal_of(reply_8), not_website);
    }
    // An address with a port is refused as Invalid. This link is unknown too, so the answer shows
    // that a bad address outweighs an unknown link, which would give Closed.
    const ConsoleRequest bad_from = enter(random_key(), "192.0.2.7:443");
    {
      const std::optional<R> reply_9 = co_await ask_on(*site, bad_from);
      EXPECT_EQ(refusal_of(reply_9),
                (proto::ControlError{proto::ControlErrorCode::Invalid,
                                     std::string(proto::NOT_AN_INTERNET_ADDRESS)}));
    }

    // A member's device may close its console, not ask for its state.
    const ConsoleRequest state{ConsoleRequest::State{}};
    const std::optional<R> member_reply = co_await ask_on(*phone, state);
    const std::optional<proto::ControlError> member_state = refusal_of(member_reply);
    // Stops the test here if there is no refusal, because the next line dereferences it.
    CO_ASSERT_TRUE(member_state.has_value());
    EXPECT_EQ(member_state->message, proto::ONLY_ADMIN_DEVICES);
    // The phone never opened a console, so closing when there is nothing to close is still Done.
    const ConsoleRequest close{ConsoleRequest::Close{}};
    {
      const std::optional<R> reply_10 = co_await ask_on(*phone, close);
      EXPECT_EQ(reply_10, R{R::Done{}});
    }

    // A key that is no endpoint id names no website.
    EXPECT_TRUE(set_console_settings(store_, Website{"https://console.example", "not a key"}));
    {
      const std::optional<R> reply_11 = co_await ask_on(*site, entering);
      EXPECT_EQ(refusal_of(reply_11), not_website);
    }
    co_await stop_console();
  });
}

TEST_F(ConsoleServerTest, OversizedRequestsAndIdleAppsAreCutOff) {
  run([&]() -> boost::asio::awaitable<void> {
    co_await start_console();
    transport::Endpoint admin = co_await client();
    transport::Endpoint website = co_await client();
    make_admin(admin, "laptop");
    set_website(website);
    std::optional<transport::Connection> site = co_await open_console(website);
    CO_ASSERT_TRUE(site);
    // An Enter whose address text makes the frame one byte larger than the limit.
    const auto enter_of_size = [](std::size_t size) {
      // Tag, 32 bytes, two length bytes of the text.
      return proto::encode(enter(random_key(), std::string(size - 35, '1'))).value();
    };
    const base::Bytes at_limit = enter_of_size(CONSOLE_FRAME_LIMIT);
    // Guards the sum above: if the encoding took another number of bytes, the two exchanges would
    // no longer sit on either side of the limit.
    CO_ASSERT_TRUE(at_limit.size() == CONSOLE_FRAME_LIMIT);
    auto answered = co_await exchange(*site, at_limit);
    // Any answer will do, since a long run of ones is no address; what counts is that a frame of
    // exactly the limit is read and answered.
    EXPECT_TRUE(answered);
    const base::Bytes over_limit = enter_of_size(CONSOLE_FRAME_LIMIT + 1);
    answered = co_await exchange(*site, over_limit);
    EXPECT_FALSE(answered);

    // An admin's app that opens no stream is closed after a minute; the website is not.
    std::optional<transport::Connection> app = co_await open_console(admin);
    CO_ASSERT_TRUE(app);
    // Lets the service take in the new connection and start its idle time before the clock jumps.
    // Time that began after the jump would not have run out.
    co_await settle();
    clock_.advance(STRANGER_IDLE);
    // The close has to travel over the connection, so the test waits for it instead of looking
    // once.
    EXPECT_TRUE(co_await eventually([&] { return closed_with(*app, IDLE_CODE, IDLE_REASON); }));
    // The website sat through the same jump without a request. Its connection also outlived the
    // oversized frame, which cost it just that one exchange.
    EXPECT_FALSE(site->close_reason());
    co_await stop_console();
  });
}

TEST_F(ConsoleServerTest, TheWatchdogEndsTheSessionsOfARemovedWebsite) {
  run([&]() -> boost::asio::awaitable<void> {
    co_await start_console();
    Parties at = co_await parties();
    CO_ASSERT_TRUE(at.app && at.site);
    CO_ASSERT_TRUE(co_await enter_console(at));
    // Consoles are kept under the id of the admin's device, not that of the website.
    const crypto::EndpointId admin = at.admin.id();

    const auto has_session = [&] {
      // The service works on the same map, so it is read under its mutex. The lock ends with the
      // lambda and is never held across a co_await.
      std::lock_guard lock(consoles_->mu);
      const auto found = consoles_->consoles.all.find(admin);
      return found != consoles_->consoles.all.end() && found->second.session.has_value();
    };
    co_await settle();
    // One round with the website still in place comes first. The session has to survive it, which
    // ties its later end to the removal and not to the passing of time.
    clock_.advance(CONSOLE_CHECK_INTERVAL);
    co_await settle();
    EXPECT_TRUE(has_session());
    EXPECT_TRUE(set_console_settings(store_, std::nullopt));
    // No request is sent after the removal, so it takes the periodic check to end the session.
    clock_.advance(CONSOLE_CHECK_INTERVAL);
    EXPECT_TRUE(co_await eventually([&] { return !has_session(); }));
    co_await stop_console();
  });
}

} // namespace
} // namespace quorvel::control::testing
