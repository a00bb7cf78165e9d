/*
 * Runs the console service on a transport node of its own and plays both of its callers, an
 * admin's device (the app) and the website. The app registers the digest of a one-time link, the
 * website trades the link for a session key, and its later questions and wishes carry that key.
 * Each request takes a new stream on a connection that the tests keep. Time limits are reached by
 * advancing clock_, and two tests hold up the store to catch a stop halfway. ConsoleWishTest
 * builds on this with signed rules and a console already open.
 */
#include "../control_service_fixture.h"
#include "../signed_rules_fixture.h"

#include "quorvel/control/activity/activity.h"
#include "quorvel/control/console/console_server.h"
#include "quorvel/control/console/console_wishes.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/store/settings.h"

#include "quorvel/transport/testing/captured_log.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/console_messages.h"
#include "quorvel/proto/frame.h"

#include "quorvel/crypto/random.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <optional>
#include <string>

namespace quorvel::control::testing {
namespace {

using proto::ConsoleReply;
using proto::ConsoleRequest;
using R = ConsoleReply;

// Serves for links, and also wherever a test needs 32 bytes that the service has not seen before.
proto::ConsoleKey random_key() {
  proto::ConsoleKey key{};
  crypto::random_bytes(key);
  return key;
}

// Gives none both for a missing reply and for one of another kind; the two look alike to the
// caller.
std::optional<proto::ControlError> refusal_of(const std::optional<R>& reply) {
  if (reply && std::holds_alternative<proto::ControlError>(reply->value)) {
    return std::get<proto::ControlError>(reply->value);
  }
  return std::nullopt;
}

// False when no reply came at all, so a broken stream is not mistaken for the answer Closed.
bool is_closed(const std::optional<R>& reply) {
  return reply && std::holds_alternative<R::Closed>(reply->value);
}

// A test calls start_console() before it opens connections and normally ends with stop_console(),
// all inside one run(). The state is shared between consoles_ and the server on the router, so it
// lives until both have let go.
class ConsoleServerTest : public SignedRulesOn<ControlServiceFixture> {
protected:
  // The console service on its own node beside the fixture's, on the same shared state.
  boost::asio::awaitable<void> start_console() {
    auto executor = co_await boost::asio::this_coro::executor;
    // Made before the route below, because the ConsoleServer put there takes a share of it.
    consoles_ = std::make_shared<ConsoleState>(
        console_parts(*control_),
        ReleaseStore(folder_.path() / UPDATES_FOLDER, test_release_key().public_key()),
        make_consoles(clock_.unix_time_ms()), executor);
    auto key = transport::SecretKey::generate().value();
    // Read before the key is moved into bind(), after which `key` no longer holds it.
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
  // Lets go of the tests' connections first, then ends the router's work, and closes the node
  // last, so that the router can still use it while shutting down.
  boost::asio::awaitable<void> stop_console() {
    connections_.clear();
    co_await console_router_->shutdown(std::chrono::seconds(1));
    co_await console_node_->close();
  }

  boost::asio::awaitable<std::optional<transport::Connection>>
  open_console(transport::Endpoint& from) {
    std::vector<sys::SocketAddress> at;
    // Of each bound address just the port is taken; the connection is made to the IPv4 loopback.
    for (const sys::SocketAddress& bound : console_node_->local_addresses()) {
      at.push_back({base::IpAddress::loopback(base::IpFamily::V4), bound.port});
    }
    std::vector<std::string> protocols = {std::string(proto::CONSOLE_PROTOCOL)};
    auto connection = co_await from.connect(console_id_, at, protocols);
    // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
    // read on a good connection.
    EXPECT_TRUE(connection) << connection.error().chain_text();
    if (!connection) {
      co_return std::nullopt;
    }
    // The fixture keeps a handle as well as the caller, so a test need not look after the
    // connection until stop_console() clears the list.
    connections_.push_back(*connection);
    co_return *connection;
  }

  // One request on a new stream of `connection`.
  static boost::asio::awaitable<std::optional<R>> ask_on(transport::Connection& connection,
                                                         const ConsoleRequest& request) {
    // A named local, because the exchange reads it after this coroutine has been suspended.
    const base::Bytes body = proto::encode(request).value();
    // A failed exchange and an answer that cannot be decoded both end as none; the tests for
    // oversized requests call exchange() themselves to see the raw result.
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

  // Fails the test unless `request` on a new stream of `connection` gets `expected`.
  static boost::asio::awaitable<void> expect_reply(transport::Connection& connection,
                                                   const ConsoleRequest& request,
                                                   const R& expected) {
    // An empty optional equals no reply, so a missing answer fails here like a wrong one.
    const std::optional<R> reply = co_await ask_on(connection, request);
    EXPECT_EQ(reply, expected);
  }

  // An admin's device and the website, each with a connection to the console service.
  struct Parties {
    // The endpoints stay beside their connections because tests need their ids, and need them
    // again to reconnect after an idle app was cut off.
    transport::Endpoint admin;
    transport::Endpoint website;
    std::optional<transport::Connection> app;
    std::optional<transport::Connection> site;
  };
  // The admin role and the website's key are stored before either party connects. Either
  // connection may be none, so callers check both before they use them.
  boost::asio::awaitable<Parties> parties() {
    transport::Endpoint admin = co_await client();
    transport::Endpoint website = co_await client();
    Parties made{admin, website, {}, {}};
    make_admin(made.admin, "laptop");
    set_website(made.website);
    made.app = co_await open_console(made.admin);
    made.site = co_await open_console(made.website);
    co_return made;
  }
  // The session key of a console the app's new link opened on the website; none on failure.
  static boost::asio::awaitable<std::optional<proto::ConsoleKey>> enter_console(Parties& at) {
    // The app hands over only a digest of the link, and the website later shows the link itself,
    // so the service can match the two. The bytes of the address spell 192.0.2.7.
    proto::ConsoleKey link{};
    crypto::random_bytes(link);
    const ConsoleRequest open{ConsoleRequest::Open{proto::console_link_digest(link)}};
    const std::optional<R> registered = co_await ask_on(*at.app, open);
    const ConsoleRequest entering{
        ConsoleRequest::Enter{link, {'1', '9', '2', '.', '0', '.', '2', '.', '7'}}};
    const std::optional<R> entered = co_await ask_on(*at.site, entering);
    // The first comparison fails for a refusal and for no reply at all, so a session is returned
    // only when both steps went well.
    if (registered != R{R::Done{}} || !entered ||
        !std::holds_alternative<R::Entered>(entered->value)) {
      co_return std::nullopt;
    }
    co_return std::get<R::Entered>(entered->value).session;
  }

  void set_website(const transport::Endpoint& website) {
    // The website is known by the text of its node's id. A failed ASSERT leaves just this
    // function, and the test that called it goes on.
    ASSERT_TRUE(
        set_console_settings(store_, Website{"https://console.example", website.id().to_string()}));
  }
  void make_admin(const transport::Endpoint& device, const std::string& name) {
    // Enrolling comes first, since the role is set on the row it creates.
    enrol(device, name, "client");
    set(device.id(), "role = 'admin'");
  }

  std::shared_ptr<ConsoleState> consoles_;
  crypto::EndpointId console_id_;
  // Both stay empty until start_console(), which has to run as a coroutine; a second start
  // replaces them.
  std::optional<transport::Endpoint> console_node_;
  std::optional<transport::Router> console_router_;
};

ConsoleRequest enter(const proto::ConsoleKey& link, std::string_view from = "192.0.2.7") {
  return ConsoleRequest{
      ConsoleRequest::Enter{link, std::vector<std::uint8_t>(from.begin(), from.end())}};
}

R refused(proto::ControlErrorCode code, std::string_view text) {
  return R{proto::ControlError{code, std::string(text)}};
}

const R closed_reply{R::Closed{}};
const R done_reply{R::Done{}};
const R no_releases{R::Releases{}};

// Follows one console from its link to its end and asks from both sides at each stage: the website
// with the session key, the app with State.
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
    const ConsoleRequest open{ConsoleRequest::Open{proto::console_link_digest(link)}};
    std::optional<R> reply = co_await ask_on(*app, open);
    EXPECT_EQ(reply, R{R::Done{}});
    const ConsoleRequest entering = enter(link);
    reply = co_await ask_on(*site, entering);
    CO_ASSERT_TRUE(reply && std::holds_alternative<R::Entered>(reply->value));
    // Copied out, because `reply` is used again for the next answer.
    const proto::ConsoleKey session = std::get<R::Entered>(reply->value).session;

    // The app sees its console open, from the visitor's address.
    const ConsoleRequest state{ConsoleRequest::State{}};
    reply = co_await ask_on(*app, state);
    CO_ASSERT_TRUE(reply && std::holds_alternative<R::State>(reply->value));
    // Refers into `reply`, so its fields have to be read before the next answer is assigned to it.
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
    reply = co_await ask_on(*site, leave);
    EXPECT_EQ(reply, R{R::Done{}});
    reply = co_await ask_on(*site, releases);
    EXPECT_TRUE(is_closed(reply));
    // The app must learn of the end as well: State still answers, now without an open console.
    reply = co_await ask_on(*app, state);
    CO_ASSERT_TRUE(reply && std::holds_alternative<R::State>(reply->value));
    EXPECT_FALSE(std::get<R::State>(reply->value).open);
    co_await stop_console();
  });
}

// A stop that finds a request waiting for the store ends its stream as stopped, once the store
// is free, with nothing logged as a failure.
TEST_F(ConsoleServerTest, AStopThatFindsARequestWaitingForTheStoreEndsItQuietly) {
  // Captures from before the service starts until after it has stopped, so lines logged during the
  // stop are included.
  transport::testing::CapturedLog log("error");
  run([&]() -> boost::asio::awaitable<void> {
    co_await start_console();
    Parties at = co_await parties();
    CO_ASSERT_TRUE(at.app && at.site);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // A strand runs one handler at a time. This one waits for the promise, so whatever the service
    // asks of the store afterwards stays queued behind it. The shared future is copied in, so the
    // handler refers to nothing in this coroutine.
    boost::asio::post(control_->store().strand, [released] { released.wait(); });
    bool answered = false;
    // The coroutine reads its captures through the lambda object, so the lambda has to stay a
    // named local for as long as the detached coroutine runs. The same goes for `stopping` below.
    auto asking = [&]() -> boost::asio::awaitable<void> {
      const ConsoleRequest state{ConsoleRequest::State{}};
      (void)co_await ask_on(*at.app, state);
      answered = true;
    };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, asking(),
                          boost::asio::detached);
    // Gives the request time to reach the blocked store before the stop begins; otherwise the stop
    // might find nothing waiting.
    co_await settle();
    std::optional<std::size_t> abandoned;
    auto stopping = [&]() -> boost::asio::awaitable<void> {
      abandoned = co_await console_router_->shutdown(std::chrono::seconds(1));
    };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, stopping(),
                          boost::asio::detached);
    // Lets the shutdown start while the request is still held. The store is freed only after that,
    // which is the order this test is about.
    co_await settle();
    release.set_value();
    const bool stopped = co_await eventually([&] { return abandoned.has_value(); });
    EXPECT_TRUE(stopped) << console_router_->live_connections() << " connections left running";
    // Reached when the shutdown hangs. Moving the clock by its one second of grace lets it give
    // up, so `stopping` does not outlive the locals it writes to.
    if (!stopped) {
      clock_.advance(std::chrono::seconds(1));
      CO_ASSERT_TRUE(co_await eventually([&] { return abandoned.has_value(); }));
    }
    // Zero means that the shutdown saw the waiting request end and gave up on nothing.
    EXPECT_EQ(*abandoned, 0u);
    // Has to be waited for in any case, since asking() still uses `at` and `answered` of this
    // frame.
    CO_ASSERT_TRUE(co_await eventually([&] { return answered; }));
    // The router is already shut down, so the node is closed directly instead of through
    // stop_console().
    co_await console_node_->close();
  });
  EXPECT_EQ(log.lines_with("bug:"), std::vector<std::string>{});
  EXPECT_EQ(log.lines_with("the program failed"), std::vector<std::string>{});
}

// Tries both sides of each limit: a link at 120 and at 119 seconds, and a session at 29 and at 30
// minutes without use.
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
    // Advances by exactly the lifetime, so the last moment itself already counts as too late.
    clock_.advance(CONSOLE_LINK_LIFETIME);
    const ConsoleRequest enter_stale = enter(stale);
    co_await expect_reply(*site, enter_stale, closed_reply);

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
    // The website's connection has been through 239 seconds of the clock by now and still works,
    // while the app's had to be opened anew.
    std::optional<R> reply = co_await ask_on(*site, enter_fresh);
    CO_ASSERT_TRUE(reply && std::holds_alternative<R::Entered>(reply->value));
    const proto::ConsoleKey session = std::get<R::Entered>(reply->value).session;

    // Questions asked by the website's pages themselves keep nothing alive.
    const ConsoleRequest quiet{
        ConsoleRequest::Ask{session, true, {proto::ConsoleQuestion::Releases{}}}};
    const ConsoleRequest used{
        ConsoleRequest::Ask{session, false, {proto::ConsoleQuestion::Releases{}}}};
    // The question at 29 minutes counts as use and starts the time again. The quiet one, 29
    // minutes later, is still answered but does not. One more minute makes 30 since the last use,
    // so the session is closed; had the quiet question counted, it would be one minute old.
    clock_.advance(std::chrono::minutes(29));
    co_await expect_reply(*site, used, no_releases);
    clock_.advance(std::chrono::minutes(29));
    co_await expect_reply(*site, quiet, no_releases);
    clock_.advance(std::chrono::minutes(1));
    co_await expect_reply(*site, quiet, closed_reply);
    co_await stop_console();
  });
}

// Asks as an admin's app, as a member's phone and as the website, while the stored website changes
// from none to the right key and then to a text that is no key.
TEST_F(ConsoleServerTest, EachRequestComesFromItsKindOfCaller) {
  run([&]() -> boost::asio::awaitable<void> {
    co_await start_console();
    transport::Endpoint admin = co_await client();
    transport::Endpoint member = co_await client();
    transport::Endpoint website = co_await client();
    make_admin(admin, "laptop");
    enrol(member, "phone", "client");
    std::optional<transport::Connection> app = co_await open_console(admin);
    std::optional<transport::Connection> phone = co_await open_console(member);
    std::optional<transport::Connection> site = co_await open_console(website);
    CO_ASSERT_TRUE(app && phone && site);

    // Without a website: no link, and nobody counts as the website.
    const ConsoleRequest open{ConsoleRequest::Open{random_key()}};
    const R no_website = refused(proto::ControlErrorCode::Invalid, proto::NO_CONSOLE_WEBSITE);
    co_await expect_reply(*app, open, no_website);
    const ConsoleRequest entering = enter(random_key());
    const R refused_not_website =
        refused(proto::ControlErrorCode::Forbidden, proto::ONLY_THE_WEBSITE);
    co_await expect_reply(*site, entering, refused_not_website);

    // With one, only its key; an admin's app is not the website either.
    set_website(website);
    {
      // Nobody registered this link, so no session can come of it. What counts is that the
      // website's node is no longer refused as a caller.
      const std::optional<R> reply_7 = co_await ask_on(*site, entering);
      EXPECT_FALSE(refusal_of(reply_7));
    }
    co_await expect_reply(*app, entering, refused_not_website);
    // An address with a port is not an address. The website is accepted as the caller by now, so
    // the refusal is about the text.
    const ConsoleRequest bad_from = enter(random_key(), "192.0.2.7:443");
    const R no_address = refused(proto::ControlErrorCode::Invalid, proto::NOT_AN_INTERNET_ADDRESS);
    co_await expect_reply(*site, bad_from, no_address);

    // A member's device may close its console, not ask for its state.
    const ConsoleRequest state{ConsoleRequest::State{}};
    const std::optional<R> member_reply = co_await ask_on(*phone, state);
    const std::optional<proto::ControlError> member_state = refusal_of(member_reply);
    CO_ASSERT_TRUE(member_state.has_value());
    EXPECT_EQ(member_state->message, proto::ONLY_ADMIN_DEVICES);
    const ConsoleRequest close{ConsoleRequest::Close{}};
    // The phone never had a console, and closing is still answered with Done.
    co_await expect_reply(*phone, close, done_reply);

    // A key that is no endpoint id names no website.
    EXPECT_TRUE(set_console_settings(store_, Website{"https://console.example", "not a key"}));
    co_await expect_reply(*site, entering, refused_not_website);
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
    // Guards the arithmetic above: 1 + 32 + 2 bytes surround the text, which holds only while its
    // length takes two bytes. Were the layout to change, the two requests would no longer lie on
    // either side of the limit.
    CO_ASSERT_TRUE(at_limit.size() == CONSOLE_FRAME_LIMIT);
    auto answered = co_await exchange(*site, at_limit);
    // Any answer will do, since the text of ones is no address; the point is that a frame of
    // exactly the limit is read.
    EXPECT_TRUE(answered);
    const base::Bytes over_limit = enter_of_size(CONSOLE_FRAME_LIMIT + 1);
    answered = co_await exchange(*site, over_limit);
    EXPECT_FALSE(answered);

    // An admin's app that opens no stream is closed after a minute; the website is not.
    std::optional<transport::Connection> app = co_await open_console(admin);
    CO_ASSERT_TRUE(app);
    // Lets the service take the new connection and begin its idle wait before the clock moves; a
    // wait that began later would not see this minute pass.
    co_await settle();
    clock_.advance(STRANGER_IDLE);
    EXPECT_TRUE(co_await eventually([&] { return closed_with(*app, IDLE_CODE, IDLE_REASON); }));
    // The same minute passed for the website, which had no stream open either.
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
    const crypto::EndpointId admin = at.admin.id();

    // Looks into the service's own state under its mutex, as the service may be changing it.
    // Consoles are found by the id of the admin's device, not by the website's.
    const auto has_session = [&] {
      std::lock_guard lock(consoles_->mu);
      const auto found = consoles_->consoles.all.find(admin);
      return found != consoles_->consoles.all.end() && found->second.session.has_value();
    };
    // Lets the watchdog begin its wait, so that the advance below ends it.
    co_await settle();
    clock_.advance(CONSOLE_CHECK_INTERVAL);
    co_await settle();
    // The first check finds the website still set and must leave the session alone. Without this
    // step, the end seen below might come from the check itself and not from the removal.
    EXPECT_TRUE(has_session());
    EXPECT_TRUE(set_console_settings(store_, std::nullopt));
    // Nobody asks anything after the removal, so the session can end through the next check alone.
    clock_.advance(CONSOLE_CHECK_INTERVAL);
    EXPECT_TRUE(co_await eventually([&] { return !has_session(); }));
    co_await stop_console();
  });
}

// A watchdog that a stop finds inside a look at the store is abandoned; it ends once the store
// answers, when the service and its state may be gone, and still reports its end without
// writing to freed memory (the sanitizer build sees that).
TEST_F(ConsoleServerTest, AWatchdogAbandonedAtAStopEndsAfterTheServiceIsGone) {
  transport::testing::CapturedLog log("error");
  run([&]() -> boost::asio::awaitable<void> {
    co_await start_console();
    Parties at = co_await parties();
    CO_ASSERT_TRUE(at.app && at.site);
    CO_ASSERT_TRUE(co_await enter_console(at));
    co_await settle();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Blocks the store as in the test of the stopped request, so the look that the next advance
    // sets off cannot return.
    boost::asio::post(control_->store().strand, [released] { released.wait(); });
    clock_.advance(CONSOLE_CHECK_INTERVAL);
    co_await settle();
    // A weak pointer shows when the last share is gone without being a share itself.
    std::weak_ptr<ConsoleState> state = consoles_;
    // The store is still blocked here, so the stop has to return without waiting for the
    // watchdog's look.
    co_await stop_console();
    // The router and consoles_ are let go before the store is released; the watchdog then comes
    // back to a service that the test no longer holds.
    console_router_.reset();
    consoles_.reset();
    release.set_value();
    // The state must really be freed in the end: a watchdog that kept its share for good would
    // fail here.
    CO_ASSERT_TRUE(co_await eventually([&] { return state.expired(); }));
    // Leaves time for whatever the ending watchdog may still log before the captured lines are
    // read.
    co_await settle();
  });
  EXPECT_EQ(log.lines_with("bug:"), std::vector<std::string>{});
}

// The control plane's own activity texts of a page, in its order.
std::vector<std::string> control_texts(const proto::AuditPage& page) {
  std::vector<std::string> texts;
  for (const proto::AuditEntry& entry : page.entries) {
    if (const auto* control =
            std::get_if<proto::AuditEvent::Control>(&entry.signed_record.record.event.value)) {
      texts.push_back(control->action);
    }
  }
  return texts;
}

// Asks each kind of question through the website and checks that the answers are those of the
// admin's device in its own network.
TEST_F(ConsoleServerTest, TheWebsiteSeesWhatTheAdminsDeviceSees) {
  run([&]() -> boost::asio::awaitable<void> {
    co_await start_console();
    Parties at = co_await parties();
    CO_ASSERT_TRUE(at.app && at.site);
    transport::Endpoint phone = co_await client();
    enrol(phone, "phone", "client");
    const std::optional<proto::ConsoleKey> session = co_await enter_console(at);
    CO_ASSERT_TRUE(session.has_value());
    // The `false` marks a question of the person, not of the page itself. The lambda reads the
    // session through a reference, so it is for use inside this coroutine only.
    const auto look = [&](proto::ConsoleQuestion question) {
      return ConsoleRequest{ConsoleRequest::Ask{*session, false, std::move(question)}};
    };

    const ConsoleRequest network = look({proto::ConsoleQuestion::Network{}});
    std::optional<R> reply = co_await ask_on(*at.site, network);
    CO_ASSERT_TRUE(reply && std::holds_alternative<proto::Overview>(reply->value));
    const proto::Overview& overview = std::get<proto::Overview>(reply->value);
    EXPECT_EQ(overview.network, get_network_name(store_, OFFICE).value());
    // The viewer, like the map's own device below, is the admin's laptop and not the website's
    // node, which merely passes the question on.
    EXPECT_EQ(overview.viewer, at.admin.id());
    std::vector<std::string> names;
    for (const proto::Device& device : overview.devices) {
      names.push_back(device.name);
    }
    // The website's node is not enrolled, so it is missing from the devices. Their order is left
    // open.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("laptop", "phone"));
    EXPECT_EQ(overview.map.me.id, at.admin.id());
    // Without signed rules nothing is signed and nobody waits for the signers.
    EXPECT_FALSE(overview.signed_rules);
    EXPECT_TRUE(overview.waiting.empty());

    // The activity of the admin's own network, the console's opening in it.
    proto::AuditQuery oldest_first;
    oldest_first.oldest_first = true;
    const ConsoleRequest activity = look({oldest_first});
    reply = co_await ask_on(*at.site, activity);
    CO_ASSERT_TRUE(reply && std::holds_alternative<proto::AuditPage>(reply->value));
    // The address is the one that enter_console() gave to Enter, so it has travelled from the
    // request into the activity.
    EXPECT_THAT(control_texts(std::get<proto::AuditPage>(reply->value)),
                ::testing::Contains("opened the console on the website from 192.0.2.7"));

    const ConsoleRequest map = look({proto::ConsoleQuestion::ConnectionMap{}});
    reply = co_await ask_on(*at.site, map);
    CO_ASSERT_TRUE(reply && std::holds_alternative<proto::ConnectionMap>(reply->value));

    // A report-now of a device the network does not have is refused as the app's would be.
    const ConsoleRequest stranger =
        look({proto::ConsoleQuestion::ReportNow{proto::EndpointId(random_key()), {}}});
    const R no_device = refused(proto::ControlErrorCode::NotFound, proto::NO_SUCH_DEVICE);
    co_await expect_reply(*at.site, stranger, no_device);
    // The phone is offline: asked, it cannot answer.
    const ConsoleRequest of_phone = look({proto::ConsoleQuestion::ReportNow{phone.id(), {}}});
    reply = co_await ask_on(*at.site, of_phone);
    CO_ASSERT_TRUE(reply && std::holds_alternative<R::ReportNow>(reply->value));
    // The offline phone still has its place among the answers instead of being left out.
    EXPECT_EQ(std::get<R::ReportNow>(reply->value).answers.size(), 1u);
    co_await stop_console();
  });
}

// The office's signed rules, whose admin's laptop "admin-1" opened a console on the website.
class ConsoleWishTest : public ConsoleServerTest {
protected:
  boost::asio::awaitable<void> open_signed_console() {
    co_await start_console();
    // The laptop must hold the key made from seed 1, the one of "admin-1" in the signed document.
    // parties() lets client() choose the keys, so it cannot be used here.
    transport::SecretKey admin_key =
        transport::SecretKey::from_bytes(mesh::testing::device_key_seed(1)).value();
    transport::Endpoint admin = co_await client(std::move(admin_key));
    transport::Endpoint website = co_await client();
    make_admin(admin, "admin-1");
    set_website(website);
    must_store(office_document(), T0);
    Parties made{admin, website, {}, {}};
    made.app = co_await open_console(made.admin);
    made.site = co_await open_console(made.website);
    EXPECT_TRUE(made.app && made.site);
    // Kept in the fixture, because the helpers below use these connections long after this
    // coroutine has ended.
    at_.emplace(std::move(made));
    session_ = co_await enter_console(*at_);
    EXPECT_TRUE(session_.has_value());
  }

  // The app's connection closes when idle for a minute: a new one after the clock moved on.
  boost::asio::awaitable<void> app_again() { at_->app = co_await open_console(at_->admin); }

  // Takes the session key without a check, so open_signed_console() must have succeeded first; the
  // tests assert that before they wish.
  ConsoleRequest wish(std::vector<proto::WishChange> changes) const {
    return ConsoleRequest{ConsoleRequest::AskWish{*session_, std::move(changes)}};
  }
  ConsoleRequest follow(std::uint64_t id) const {
    return ConsoleRequest{ConsoleRequest::CheckWish{*session_, id}};
  }
  // Carries no session key: the app is known by its connection, and the wish by its number.
  static ConsoleRequest answer(std::uint64_t id, proto::WishAnswer answer) {
    return ConsoleRequest{ConsoleRequest::AnswerWish{id, std::move(answer)}};
  }

  // The number of the wish that `request` asked for; 0 when it was not taken.
  boost::asio::awaitable<std::uint64_t> asked(const ConsoleRequest& request) {
    const std::optional<R> reply = co_await ask_on(*at_->site, request);
    EXPECT_TRUE(reply && std::holds_alternative<R::Asked>(reply->value));
    co_return reply&& std::holds_alternative<R::Asked>(reply->value)
        ? std::get<R::Asked>(reply->value).wish
        : 0;
  }

  // The office's activity texts of the control plane, oldest first.
  std::vector<std::string> activity() {
    // Reads the store directly and not through the console, so it still works once the console has
    // ended.
    return control_texts(query_activity(store_, OFFICE, {.ascending = true}).value());
  }

  std::optional<Parties> at_;
  std::optional<proto::ConsoleKey> session_;
};

const proto::WishChange ENCRYPT_NAMES{proto::WishChange::EncryptNames{true}};
const proto::WishAnswer YES{proto::WishAnswer::Yes{}};
const proto::WishAnswer NO{proto::WishAnswer::No{}};

// Follows one wish from being asked to its failure report, seen by the website and by the app,
// with the refusals on the way.
TEST_F(ConsoleWishTest, AWishWaitsForTheAppsYesAndItsReport) {
  run([&]() -> boost::asio::awaitable<void> {
    co_await start_console();
    // Without signed rules the website may look but not wish.
    Parties unsigned_at = co_await parties();
    const std::optional<proto::ConsoleKey> plain = co_await enter_console(unsigned_at);
    CO_ASSERT_TRUE(plain.has_value());
    const ConsoleRequest unsigned_wish{ConsoleRequest::AskWish{*plain, {ENCRYPT_NAMES}}};
    const R need_rules =
        refused(proto::ControlErrorCode::Forbidden, proto::WISHES_NEED_SIGNED_RULES);
    co_await expect_reply(*unsigned_at.site, unsigned_wish, need_rules);
    // The service is stopped so that open_signed_console() can start a fresh one; that call
    // replaces the state, the node and the router of this first part.
    co_await stop_console();

    co_await open_signed_console();
    CO_ASSERT_TRUE(session_.has_value());
    const ConsoleRequest empty = wish({});
    const R no_changes =
        refused(proto::ControlErrorCode::Invalid, "a wish has from 1 to 20 changes");
    co_await expect_reply(*at_->site, empty, no_changes);

    const ConsoleRequest encrypt = wish({ENCRYPT_NAMES});
    // While this wish has no answer, the same request is refused as Busy below, so a console holds
    // one open wish at a time.
    const std::uint64_t id = co_await asked(encrypt);
    CO_ASSERT_TRUE(id != 0);
    const R busy = refused(proto::ControlErrorCode::Busy, WAIT_FOR_THE_ANSWER);
    co_await expect_reply(*at_->site, encrypt, busy);

    // The app fetches the wish and says yes; the website sees it being made.
    const ConsoleRequest next{ConsoleRequest::Wishes{}};
    std::optional<R> reply = co_await ask_on(*at_->app, next);
    CO_ASSERT_TRUE(reply && std::holds_alternative<R::Waits>(reply->value));
    const R::Waits& waits = std::get<R::Waits>(reply->value);
    // Ends the test unless there is exactly one wish, since the next lines index into the list.
    CO_ASSERT_TRUE(waits.wishes.size() == 1u);
    EXPECT_EQ(waits.wishes[0].id, id);
    EXPECT_EQ(waits.wishes[0].changes, std::vector<proto::WishChange>{ENCRYPT_NAMES});
    const ConsoleRequest yes = answer(id, YES);
    co_await expect_reply(*at_->app, yes, done_reply);
    const R answered = refused(proto::ControlErrorCode::Invalid, proto::WISH_ANSWERED_ALREADY);
    // The second yes is refused and must not disturb the first: the website still sees the wish
    // being made.
    co_await expect_reply(*at_->app, yes, answered);
    const ConsoleRequest followed = follow(id);
    const R making{proto::WishState{proto::WishState::Making{}}};
    co_await expect_reply(*at_->site, followed, making);

    // The report is kept to 400 characters, trimmed.
    const std::string report = "  " + std::string(398, 'x') + "   and more";
    const ConsoleRequest failed = answer(id, {proto::WishAnswer::Failed{report}});
    co_await expect_reply(*at_->app, failed, done_reply);
    const R ended{proto::WishState{proto::WishState::Failed{std::string(398, 'x')}}};
    co_await expect_reply(*at_->site, followed, ended);

    const std::string label = fmt::format("wish {} from the console on the website", id);
    // A superset is enough, because the activity also holds entries such as the opening of the
    // console.
    EXPECT_THAT(activity(),
                ::testing::IsSupersetOf(
                    {fmt::format("asked in the console on the website, wish {}: "
                                 "encrypted names on",
                                 id),
                     "said yes to " + label, label + " failed: " + std::string(398, 'x')}));
    co_await stop_console();
  });
}

TEST_F(ConsoleWishTest, UnansweredWishesExpireAndThreeNosEndTheConsole) {
  run([&]() -> boost::asio::awaitable<void> {
    co_await open_signed_console();
    CO_ASSERT_TRUE(session_.has_value());
    const ConsoleRequest encrypt = wish({ENCRYPT_NAMES});
    const ConsoleRequest next{ConsoleRequest::Wishes{}};

    // Fetched a minute after it was asked, the wish may be answered until 330 s after that.
    const std::uint64_t late = co_await asked(encrypt);
    clock_.advance(std::chrono::seconds(60));
    co_await app_again();
    std::optional<R> reply = co_await ask_on(*at_->app, next);
    CO_ASSERT_TRUE(reply && std::holds_alternative<R::Waits>(reply->value));
    // The clock now stands 390 seconds after the wish was asked and 330 after it was fetched, and
    // that last moment is already too late. Each advance outlasts the app's idle minute, so the
    // app connects again every time.
    clock_.advance(WISH_ANSWER_WINDOW);
    co_await app_again();
    const ConsoleRequest too_late = answer(late, YES);
    const R timed_out = refused(proto::ControlErrorCode::Invalid, proto::WISH_TIMED_OUT);
    co_await expect_reply(*at_->app, too_late, timed_out);
    const ConsoleRequest followed = follow(late);
    const R no_answer{proto::WishState{proto::WishState::NoAnswer{}}};
    co_await expect_reply(*at_->site, followed, no_answer);
    EXPECT_THAT(activity(),
                ::testing::Contains(fmt::format(
                    "nobody answered wish {} from admin-1's console on the website", late)));

    // No, No, Yes, No, No keeps the console open; a third No in a row ends it.
    const proto::WishAnswer* answers[] = {&NO, &NO, &YES, &NO, &NO, &NO};
    for (std::size_t i = 0; i < std::size(answers); ++i) {
      SCOPED_TRACE(i);
      // A wish with a yes holds new ones back for five minutes.
      clock_.advance(WISH_MAKING_HOLD);
      co_await app_again();
      const std::uint64_t id = co_await asked(encrypt);
      const ConsoleRequest said = answer(id, *answers[i]);
      co_await expect_reply(*at_->app, said, done_reply);
    }
    // The session ended with the last no, so the website gets Closed and not the refusal Busy.
    co_await expect_reply(*at_->site, encrypt, closed_reply);
    EXPECT_THAT(activity(),
                ::testing::Contains(
                    "admin-1's console on the website ended: the app said no 3 times in a row"));
    co_await stop_console();
  });
}

} // namespace
} // namespace quorvel::control::testing
