/*
 * Drives sign-in through an office's identity provider, both the code typed elsewhere and the
 * return of a browser, against a scripted OIDC provider. The fixture joins a device and the
 * control plane over loopback QUIC; a login writes its request on a new stream, the real stream
 * handler serves it on the same event loop, and the test reads the replies and may send the
 * browser's return. Time in the control plane moves only when a test moves the manual clock. The
 * last tests skip the stream and call the start and the finish of a sign-in directly. Each stream
 * opened must be ended before the next, since the fixture keeps one handler's outcome.
 */
#include "quorvel/control/sign_in/network_sign_in.h"

#include "../control_server_fixture.h"
#include "../store_test_support.h"

#include "quorvel/control/control_protocol/control_service.h"
#include "quorvel/control/sign_in/oidc/browser_sign_in.h"
#include "quorvel/control/sign_in/oidc/device_code_sign_in.h"
#include "quorvel/control/sign_in/oidc/id_token.h"
#include "quorvel/control/testing/oidc_provider.h"

#include "quorvel/transport/testing/endpoint_pair.h"

#include "quorvel/proto/browser_return.h"
#include "quorvel/proto/control_error.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/testing/outcome.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::OFFICE;
using testing::query_value;

const proto::DeviceInfo LAPTOP{"ada-laptop", "linux", "x86_64", "1.0"};
// The port is the one the fixture stores as redirect_port, and the one a LoginOpen reply is
// expected to give.
constexpr std::string_view APP_REDIRECT = "http://127.0.0.1:53682/quorvel";

// Builds both the wanted text and the text of what came back, so a test compares code and message
// as one string and a failure prints both.
std::string refused(proto::ControlErrorCode code, std::string_view text) {
  return fmt::format("{}: {}", static_cast<int>(code), text);
}

// A reply as a table compares it: "joined NETWORK", "prompt", "open", or the refusal.
std::string shown(const base::Result<proto::ControlReply>& reply) {
  // A refusal can come as the error of the result or as an Error reply inside it. Both give the
  // same line, so a test need not care which way it travelled; an error that is not a ControlError
  // keeps its whole chain, to tell a broken stream from a refusal.
  if (!reply) {
    const auto* refusal = reply.error().reason<proto::ControlError>();
    return refusal ? refused(refusal->code, refusal->message)
                   : "no reply: " + reply.error().chain_text();
  }
  if (const auto* error = std::get_if<proto::ControlReply::Error>(&reply->value)) {
    return refused(error->error.code, error->error.message);
  }
  if (const auto* joined = std::get_if<proto::ControlReply::Joined>(&reply->value)) {
    return "joined " + joined->network;
  }
  return std::string(proto::control_reply_kind(*reply));
}

// For calls made without a stream, whose error is at hand. An error that carries no ControlError
// gets a prefix, so it cannot match a wanted refusal.
std::string shown_refusal(const base::Error& error) {
  const auto* refusal = error.reason<proto::ControlError>();
  return refusal ? refused(refusal->code, refusal->message) : "no refusal: " + error.chain_text();
}

// A wait of zero only looks and never blocks the thread, which is also the one that has to run the
// event loop. The future must still hold its result: after get() it may not be asked again.
template <class T> bool is_ready(const std::future<T>& future) {
  return future.wait_for(0s) == std::future_status::ready;
}

// A device's side of one control stream.
struct DeviceSide {
  transport::SendStream send;
  transport::RecvStream recv;
};

// The bare body of a request; open_stream puts the frame around it when it writes.
base::Bytes request_body(proto::ControlRequest request) {
  const proto::ControlRequestEnvelope envelope{proto::CONTROL_REQUEST_VERSION, std::move(request)};
  return proto::encode(envelope).value();
}

ControlStream control_stream(transport::BiStream stream) {
  auto halves = std::move(stream).split();
  return ControlStream{std::move(halves.first), std::move(halves.second)};
}

// The office signs in with the test's provider; a device talks to the control service over a
// QUIC connection on loopback, one stream per sign-in, served as the control protocol serves
// it. The provider's clock follows the control plane's.
class ProviderSignInTest : public testing::ControlServerTest {
protected:
  // The server gets the same seal that store_settings writes with, so it can open what was stored.
  // The settings must be filled in before they are stored, and both must be done before a test
  // asks for a login.
  ProviderSignInTest() {
    server_.sign_in()->seal = seal_;
    server_.sign_in()->provider_roots = sys::RootStore::at(provider_.ca_file());
    provider_.set_now(unix_now_seconds(clock_));
    provider_.set_person("ada@example.com");
    add_person(1, OFFICE, "ada@example.com");
    settings_.issuer = provider_.issuer();
    settings_.client_id = std::string(testing::OIDC_CLIENT_ID);
    settings_.redirect_port = 53682;
    store_settings();
    EXPECT_TRUE(run(connect()));
  }
  // Closing the endpoints needs the event loop, so it happens in the destructor's body, while the
  // members and the base class still stand.
  ~ProviderSignInTest() override { run(disconnect()); }

  // Writes settings_ as it stands. A test changes a field and calls this again to alter the
  // network's settings while a sign-in is under way.
  void store_settings() {
    auto stored = set_sso_settings(store_, OFFICE, settings_, nullptr, 1, nullptr, *seal_);
    EXPECT_TRUE(stored) << stored.error().chain_text();
  }

  // Both ends get a new secret key, so every test meets a device the control plane has not seen.
  // The device's configuration lists no protocol, since it only dials; the control plane's lists
  // the control protocol.
  asio::awaitable<bool> connect() {
    auto executor = co_await asio::this_coro::executor;
    auto control = transport::Endpoint::bind(
        executor, transport::SecretKey::generate().value(),
        transport::testing::loopback_config({std::string(proto::CONTROL_PROTOCOL)}));
    auto device = transport::Endpoint::bind(executor, transport::SecretKey::generate().value(),
                                            transport::testing::loopback_config({}));
    if (!control || !device) {
      co_return false;
    }
    // Stored before the connection is tried, so that disconnect still closes both endpoints when
    // connect_pair fails. When a bind fails nothing is stored, and disconnect has nothing to do.
    control_.emplace(*control);
    device_.emplace(*device);
    auto pair = co_await transport::testing::connect_pair(*device_, *control_,
                                                          std::string(proto::CONTROL_PROTOCOL));
    if (!pair) {
      co_return false;
    }
    pair_.emplace(std::move(*pair));
    co_return true;
  }
  // The connection goes first, then the endpoints under it. The checks cover a connect that gave
  // up half way.
  asio::awaitable<bool> disconnect() {
    pair_.reset();
    if (device_) {
      co_await device_->close();
    }
    if (control_) {
      co_await control_->close();
    }
    co_return true;
  }

  // The caller's endpoint id as the control plane sees it.
  crypto::EndpointId device_id() const { return pair_->server.remote_id(); }

  // Plays both ends: the device opens the stream and writes its request, then the control plane
  // accepts it. The write has to come first, because a QUIC peer learns of a stream only when
  // something arrives on it; accepting before that would wait for good.
  asio::awaitable<base::Result<DeviceSide>> open_stream(proto::ControlRequest request) {
    auto stream = co_await pair_->client.open_bi();
    if (!stream) {
      co_return stream.error();
    }
    auto halves = std::move(*stream).split();
    const base::Bytes body = request_body(std::move(request));
    if (auto sent = co_await proto::write_frame(halves.first, body); !sent) {
      co_return sent.error();
    }
    auto accepted = co_await pair_->server.accept_bi();
    if (!accepted) {
      co_return accepted.error();
    }
    // The handler is spawned, not awaited, because it lives as long as the sign-in and the test
    // has to talk to it meanwhile. Its outcome lands in served_, which end() collects; opening
    // another stream before that would lose it.
    served_ = asio::co_spawn(
        io_,
        transport::testing::detail::optional_of(serve_control_stream(
            server_, StreamCaller{device_id()}, control_stream(std::move(*accepted)))),
        asio::use_future);
    co_return DeviceSide{std::move(halves.first), std::move(halves.second)};
  }
  // ASSERT macros need a function that returns nothing, so a failure is recorded with its reason
  // and the throw then ends the test.
  DeviceSide open(proto::ControlRequest request) {
    base::Result<DeviceSide> side = run(open_stream(std::move(request)));
    if (!side) {
      ADD_FAILURE() << side.error().chain_text();
      throw std::runtime_error("no stream");
    }
    return std::move(*side);
  }
  DeviceSide login() { return open({proto::ControlRequest::Login{ticket(), LAPTOP}}); }
  DeviceSide login_browser() {
    return open({proto::ControlRequest::LoginBrowser{ticket(), LAPTOP}});
  }
  static std::string ticket() { return std::string("qvl-") + OFFICE; }

  // The next reply, with the control plane's clock standing still.
  base::Result<proto::ControlReply> next(DeviceSide& side) {
    return run(proto::receive_typed_message<proto::ControlReply>(side.recv));
  }
  // The next reply, moving the clock on by `step` whenever the control plane waits on it.
  base::Result<proto::ControlReply> next_moving_clock(DeviceSide& side,
                                                      base::Clock::duration step = 1s) {
    // The read is spawned so that this loop can run the handler and move the clock while the one
    // read stays pending. Each round runs the event loop until a reply is there or the control
    // plane waits on the clock, and only then moves time on. At the usual step 2000 rounds make
    // 2000 s, more than the 600 s and 900 s the sign-ins here last.
    auto reading = asio::co_spawn(io_,
                                  transport::testing::detail::optional_of(
                                      proto::receive_typed_message<proto::ControlReply>(side.recv)),
                                  asio::use_future);
    for (int steps = 0; steps < 2000; ++steps) {
      if (!pump_until([&] { return is_ready(reading) || clock_.pending_waits() > 0; })) {
        break;
      }
      // Looked at before the clock moves: a reply and a pending wait can both be there, and moving
      // time on then could set off a timer the test did not ask for.
      if (is_ready(reading)) {
        auto reply = reading.get();
        return reply ? std::move(*reply) : base::Error("no reply");
      }
      clock_.advance(step);
    }
    return base::Error("no reply in time");
  }
  void send_back(DeviceSide& side, proto::BrowserReturn back) {
    EXPECT_TRUE(run(proto::send_typed_message(side.send, back)));
  }
  // The device lets go of its stream; the control plane's side of it must end well.
  void end(DeviceSide side) {
    {
      // Moving the stream into an inner scope destroys both halves at once. Left in the parameter,
      // they would stay open during the wait below, and the handler would not see the device
      // leave.
      DeviceSide dropped = std::move(side);
    }
    ASSERT_TRUE(pump_until([&] { return is_ready(served_); }));
    // get() empties the future, so end() can be called once for each stream opened.
    std::optional<base::Result<void>> served = served_.get();
    ASSERT_TRUE(served);
    EXPECT_TRUE(*served) << served->error().chain_text();
  }

  // Runs the event loop until `done` holds, at most 10 s of real time.
  template <class Done> bool pump_until(Done done) {
    // Real time, because the manual clock stands still unless a test moves it and could never end
    // a wait that hangs.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      // An io_context that ran out of work stays stopped, and run_for would return at once without
      // running anything new. The short slices let `done` be looked at again between them.
      io_.restart();
      io_.run_for(5ms);
    }
    return true;
  }

  std::size_t token_requests() const { return provider_.requests(testing::TOKEN_PATH).size(); }

  // A token answer with the claims of a good token for the browser sign-in of `open`, changed
  // by `patch`.
  testing::ScriptedAnswer token_answer(const json& patch, const std::string& nonce) {
    json claims = provider_.claims(unix_now_seconds(clock_));
    // The nonce goes in before the patch, so a case can replace it, and the token is signed after
    // the patch, so a changed claim is refused for itself and not for a bad signature. A null in a
    // merge patch removes the claim: {"email_verified", nullptr} gives a token without
    // email_verified.
    claims["nonce"] = nonce;
    claims.merge_patch(patch);
    return {200, json{{"id_token", provider_.sign(claims)}}.dump(), {}};
  }

  // Shared with the server, which has to open with it what store_settings sealed.
  std::shared_ptr<const SecretSeal> seal_ = std::make_shared<testing::FlippingSeal>();
  testing::OidcProvider provider_{folder_.path()};
  SsoConfig settings_;
  // Empty until connect() fills them, since binding and connecting need a running coroutine.
  std::optional<transport::Endpoint> control_;
  std::optional<transport::Endpoint> device_;
  std::optional<transport::testing::ConnectedPair> pair_;
  // The outcome of the stream opened last, ready once its handler has returned.
  std::future<std::optional<base::Result<void>>> served_;
};

TEST_F(ProviderSignInTest, TheCodeShownOnTheDeviceEnrolsItOnceThePersonSignedIn) {
  // Scripted answers are given in order: the first two polls are told to wait and to slow down,
  // and the third gets the provider's own answer, a good token. That makes the three token
  // requests counted below.
  provider_.script(testing::TOKEN_PATH, testing::provider_error(400, "authorization_pending"));
  provider_.script(testing::TOKEN_PATH, testing::provider_error(400, "slow_down"));
  DeviceSide side = login();

  base::Result<proto::ControlReply> prompt = next(side);
  ASSERT_TRUE(prompt) << prompt.error().chain_text();
  const auto* asked = std::get_if<proto::ControlReply::LoginPrompt>(&prompt->value);
  ASSERT_NE(asked, nullptr) << shown(prompt);
  EXPECT_EQ(asked->user_code, testing::USER_CODE);
  EXPECT_EQ(asked->verification_uri, provider_.issuer() + "/activate");
  EXPECT_EQ(asked->expires_in_secs, 600u);

  // The handler waits on the clock between polls, so a plain next() would not get here.
  base::Result<proto::ControlReply> joined = next_moving_clock(side);
  ASSERT_EQ(shown(joined), std::string("joined ") + OFFICE);
  EXPECT_EQ(token_requests(), 3u) << "pending, slowed down, signed in";
  const proto::Device& device = std::get<proto::ControlReply::Joined>(joined->value).device;
  EXPECT_EQ(device.id, device_id());
  EXPECT_EQ(device.user, "ada@example.com");
  EXPECT_EQ(testing::control_records(db_).back(),
            fmt::format("ada@example.com signed in on {} with SSO", device.name));
  end(std::move(side));
}

TEST_F(ProviderSignInTest, TheBrowsersCodeEnrolsTheDevice) {
  DeviceSide side = login_browser();
  base::Result<proto::ControlReply> opened = next(side);
  ASSERT_TRUE(opened) << opened.error().chain_text();
  const auto* open = std::get_if<proto::ControlReply::LoginOpen>(&opened->value);
  ASSERT_NE(open, nullptr) << shown(opened);
  EXPECT_TRUE(open->url.starts_with(provider_.issuer() + std::string(testing::AUTHORIZE_PATH)));
  EXPECT_EQ(open->port, 53682);
  EXPECT_EQ(open->expires_in_secs, 900u);

  // approve() stands in for the person at the provider. The state has to be read from the address
  // the control plane sent, as it ties the return to this sign-in.
  const std::string code = provider_.approve(open->url);
  send_back(side, {proto::BrowserReturn::Code{code, query_value(open->url, "state"),
                                              std::string(APP_REDIRECT)}});
  base::Result<proto::ControlReply> joined = next(side);
  ASSERT_EQ(shown(joined), std::string("joined ") + OFFICE);
  const proto::Device& device = std::get<proto::ControlReply::Joined>(joined->value).device;
  EXPECT_EQ(testing::control_records(db_).back(),
            fmt::format("ada@example.com signed in on {} with SSO in the browser", device.name));
  const auto token = provider_.requests(testing::TOKEN_PATH);
  ASSERT_EQ(token.size(), 1u);
  // Looks for the name itself, so even an empty client_secret in the form would fail the test.
  EXPECT_EQ(token[0].body.find("client_secret"), std::string::npos);
  end(std::move(side));
}

// The ID token's refusals reach the device as the sign-in's answer, after the address was sent.
TEST_F(ProviderSignInTest, ABrowserSignInWhoseTokenDoesNotHoldIsForbidden) {
  struct Case {
    const char* name;
    json patch;
    std::string_view want;
    bool break_signature = false;
  };
  // Each row changes one thing about a good token. The authorised party row still lists this
  // client in aud, so azp alone decides it. The exp of the expired row is worked out once, when
  // the table is built: the loop has moved the clock on four times 20 s by then, so it lies 141 s
  // back.
  const Case cases[] = {
      {"bad signature", json::object(), ID_TOKEN_BAD_SIGNATURE, true},
      {"another audience", {{"aud", "someone-else"}}, ID_TOKEN_OTHER_APPLICATION},
      {"another authorised party",
       {{"aud", {"x", testing::OIDC_CLIENT_ID}}, {"azp", "x"}},
       ID_TOKEN_OTHER_APPLICATION},
      {"expired", {{"exp", unix_now_seconds(clock_) - 61}}, ID_TOKEN_EXPIRED},
      {"another nonce", {{"nonce", "from-another-sign-in"}}, ID_TOKEN_OTHER_SIGN_IN},
      {"no email_verified", {{"email_verified", nullptr}}, EMAIL_VERIFICATION_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sign-in token of the caller's bucket comes back every 20 s.
    clock_.advance(20s);
    DeviceSide side = login_browser();
    base::Result<proto::ControlReply> opened = next(side);
    ASSERT_TRUE(opened) << opened.error().chain_text();
    ASSERT_TRUE(std::holds_alternative<proto::ControlReply::LoginOpen>(opened->value))
        << shown(opened);
    const auto& open = std::get<proto::ControlReply::LoginOpen>(opened->value);
    // The token carries the nonce of this very sign-in; otherwise each row would be refused for
    // the nonce and not for its own reason.
    testing::ScriptedAnswer answer = token_answer(c.patch, query_value(open.url, "nonce"));
    if (c.break_signature) {
      json body = json::parse(answer.body);
      std::string token = body["id_token"];
      // The last part of a JWT is its signature, so ten characters from the end is inside it. The
      // very last character would be a poor choice: in base64url it can hold spare bits, and
      // changing those may leave the signature's bytes as they were.
      char& inside = token[token.size() - 10];
      inside = inside == 'A' ? 'B' : 'A';
      answer.body = json{{"id_token", token}}.dump();
    }
    // Set before the browser's return is sent, because that return is what makes the control plane
    // ask for the token.
    provider_.script(testing::TOKEN_PATH, std::move(answer));
    send_back(side, {proto::BrowserReturn::Code{"code-1", query_value(open.url, "state"),
                                                std::string(APP_REDIRECT)}});
    EXPECT_EQ(shown(next(side)), refused(proto::ControlErrorCode::Forbidden, c.want));
    end(std::move(side));
  }
  EXPECT_EQ(count_rows("devices"), 0) << "nobody was enrolled";
}

TEST_F(ProviderSignInTest, TheBrowserSignInEndsAsItsReturnSays) {
  struct Case {
    const char* name;
    std::optional<proto::BrowserReturn> back;
    std::string want;
  };
  // A row without a return has the device finish its sending side instead. In the first row the
  // line break is dropped and the text cut to 200 characters: 13 of "access_denied" and 187 of the
  // 300 x's.
  const Case cases[] = {
      {"the provider's failure, cleaned",
       proto::BrowserReturn{
           proto::BrowserReturn::Failed{"access_denied\n" + std::string(300, 'x')}},
       refused(proto::ControlErrorCode::Forbidden,
               fmt::format("sign-in did not finish: {}", "access_denied" + std::string(187, 'x')))},
      {"another sign-in's state",
       proto::BrowserReturn{
           proto::BrowserReturn::Code{"code-1", "old-state", std::string(APP_REDIRECT)}},
       refused(proto::ControlErrorCode::Forbidden, BROWSER_FROM_OTHER_SIGN_IN)},
      {"the device ends its side", std::nullopt,
       refused(proto::ControlErrorCode::Invalid, DEVICE_STOPPED_WAITING)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three rows and the wait after them make four starts, within the five the caller's bucket
    // holds, so the clock can stand still between them.
    DeviceSide side = login_browser();
    ASSERT_TRUE(next(side));
    if (c.back) {
      send_back(side, *c.back);
    } else {
      // Ends only the device's sending half. Its receiving half stays open, so the refusal can
      // still reach it.
      ASSERT_TRUE(run(side.send.finish()));
    }
    EXPECT_EQ(shown(next(side)), c.want);
    end(std::move(side));
  }

  // Nobody comes back within 900 s.
  DeviceSide side = login_browser();
  ASSERT_TRUE(next(side));
  // Steps of 60 s reach the 900 s limit in about fifteen rounds.
  EXPECT_EQ(shown(next_moving_clock(side, 60s)),
            refused(proto::ControlErrorCode::Forbidden, NOBODY_FINISHED_IN_BROWSER));
  end(std::move(side));
  // Not one of the four endings got as far as the token request: a wrong state is refused before
  // its code is used.
  EXPECT_EQ(token_requests(), 0u);
}

TEST_F(ProviderSignInTest, ADeclinedOrAbandonedCodeSignInEnds) {
  provider_.script(testing::TOKEN_PATH, testing::provider_error(400, "access_denied"));
  DeviceSide declined = login();
  ASSERT_TRUE(next(declined));
  EXPECT_EQ(shown(next_moving_clock(declined)),
            refused(proto::ControlErrorCode::Forbidden, SIGN_IN_DECLINED));
  end(std::move(declined));

  // The device stops waiting: the polling stops with it.
  DeviceSide gone = login();
  ASSERT_TRUE(next(gone));
  // Taken after the prompt, and so counts the declined sign-in's request too; only a change from
  // here on matters.
  const std::size_t before = token_requests();
  ASSERT_TRUE(run(gone.send.finish()));
  EXPECT_EQ(shown(next(gone)), refused(proto::ControlErrorCode::Invalid, DEVICE_STOPPED_WAITING));
  end(std::move(gone));
  clock_.advance(60s);
  // There is no event to wait for, as the test is that nothing comes. After a minute of manual
  // time the loop gets up to 100 ms in slices, enough for a poll left running to show up.
  for (int i = 0; i < 20; ++i) {
    io_.restart();
    io_.run_for(5ms);
  }
  EXPECT_EQ(token_requests(), before);
}

TEST_F(ProviderSignInTest, AStartIsRefusedAsTheTicketTheNetworkAndTheLimitsSay) {
  struct Case {
    const char* name;
    std::string ticket;
    std::string want;
  };
  // The order of the rows matters: refused starts use up the caller's tokens as well, so the five
  // before the last empty the bucket, and a ticket that is good in itself is then refused as Busy.
  const Case cases[] = {
      {"white space around the ticket", "  " + ticket() + "\n", "started"},
      {"the prefix in capitals", std::string("QVL-") + OFFICE,
       refused(proto::ControlErrorCode::InvalidKey, NOT_A_SIGN_IN_TICKET)},
      {"a join key", "qvk-0123",
       refused(proto::ControlErrorCode::InvalidKey, NOT_A_SIGN_IN_TICKET)},
      {"no such network", "qvl-ffffffffffffffff",
       refused(proto::ControlErrorCode::InvalidKey, UNKNOWN_NETWORK)},
      {"a network without sign-in", std::string("qvl-") + testing::HOME,
       refused(proto::ControlErrorCode::Invalid,
               std::string("sign-in is not set up for home; ask for an invite"))},
      // The caller's five tokens are used up.
      {"a sixth start", ticket(), refused(proto::ControlErrorCode::Busy, proto::TOO_MANY_REQUESTS)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The start is dropped at the end of each turn, so no row holds a waiting permit while the
    // next one runs.
    base::Result<SignInStart> start =
        run(start_network_sign_in(parts<NetworkSignInParts>(), testing::device_id(1), c.ticket));
    EXPECT_EQ(start ? "started" : shown_refusal(start.error()), c.want);
  }

  // A provider that does not answer its discovery fails the start with the reason.
  provider_.script(DISCOVERY_PATH, testing::ScriptedAnswer{503, "{}", {}});
  // Another device, because the first one's bucket is empty. The first row has already started
  // with this provider, so the failure also shows that a new start asks for the discovery document
  // again.
  base::Result<SignInStart> start =
      run(start_network_sign_in(parts<NetworkSignInParts>(), testing::device_id(2), ticket()));
  ASSERT_FALSE(start);
  EXPECT_EQ(shown_refusal(start.error()),
            refused(proto::ControlErrorCode::Invalid,
                    fmt::format(ADDRESS_ANSWERED, provider_.issuer() + std::string(DISCOVERY_PATH),
                                "503 Service Unavailable")));
}

TEST_F(ProviderSignInTest, AStrangerHoldsAWaitingPermitUntilItsSignInEnds) {
  const std::size_t permits = WAITING_SIGN_INS;
  // Keeps the permits alive: each goes back when it is destroyed. The loop starts at 1 and so
  // leaves exactly one free.
  std::vector<std::optional<Permits::Permit>> taken;
  for (std::size_t i = 1; i < permits; ++i) {
    taken.push_back(server_.limits().waiting.try_take());
  }
  // Held in an optional so that the test can end this sign-in at a chosen moment. It takes the
  // last permit, and the next stranger is turned away.
  std::optional<base::Result<SignInStart>> last(
      run(start_network_sign_in(parts<NetworkSignInParts>(), testing::device_id(1), ticket())));
  ASSERT_TRUE(*last) << shown_refusal(last->error());
  EXPECT_EQ(shown_refusal(run(start_network_sign_in(parts<NetworkSignInParts>(),
                                                    testing::device_id(2), ticket()))
                              .error()),
            refused(proto::ControlErrorCode::Busy, proto::TOO_MANY_REQUESTS));
  // An enrolled device takes none.
  add_device(testing::device_id(3), OFFICE, "ada-desk", "client");
  EXPECT_TRUE(
      run(start_network_sign_in(parts<NetworkSignInParts>(), testing::device_id(3), ticket())));

  // Destroying the start gives its permit back, and another stranger can begin.
  last.reset();
  EXPECT_TRUE(
      run(start_network_sign_in(parts<NetworkSignInParts>(), testing::device_id(4), ticket())));
}

TEST_F(ProviderSignInTest, TheFinishChecksTheSettingsAgainAndWhoThePersonIs) {
  // The identities are made by hand, so no token is involved and only the finish's own checks
  // decide. Ada was added to the network by the fixture; Bob was not.
  SignInIdentity ada{"ada@example.com", "Ada", provider_.issuer(), "subject-1"};
  SignInIdentity bob{"bob@other.example", "Bob", provider_.issuer(), "subject-2"};
  base::Result<SignInStart> started =
      run(start_network_sign_in(parts<NetworkSignInParts>(), testing::device_id(1), ticket()));
  ASSERT_TRUE(started) << shown_refusal(started.error());
  EXPECT_EQ(
      shown(run(finish_sign_in(parts<NetworkSignInParts>(), *started, testing::device_id(1), LAPTOP,
                               bob, WITH_SSO))),
      refused(proto::ControlErrorCode::Forbidden,
              std::string("you cannot sign in to office: bob@other.example is not invited; ask an "
                          "admin for an invite")));
  // A refusal at the finish leaves a record for the admins but no device.
  EXPECT_EQ(testing::control_records(db_).back(),
            "sign-in refused: bob@other.example is not invited");
  EXPECT_EQ(count_rows("devices"), 0);

  // Allowing a domain meanwhile does not end the sign-in: it lets the person in.
  settings_.domains = {"other.example"};
  store_settings();
  // The same start is finished again after the refusal: a refused finish does not use it up.
  base::Result<proto::ControlReply> joined = run(finish_sign_in(
      parts<NetworkSignInParts>(), *started, testing::device_id(1), LAPTOP, bob, WITH_SSO));
  ASSERT_EQ(shown(joined), std::string("joined ") + OFFICE);
  EXPECT_EQ(testing::control_records(db_).back(),
            fmt::format("bob@other.example signed in on {} with SSO (new member from an allowed "
                        "domain)",
                        std::get<proto::ControlReply::Joined>(joined->value).device.name));

  // Another client id does.
  settings_.client_id = "another-client";
  store_settings();
  // Ada is a member, so only the changed client id can be the reason for the refusal. The device
  // is a second one, as the first is enrolled by now.
  EXPECT_EQ(shown(run(finish_sign_in(parts<NetworkSignInParts>(), *started, testing::device_id(2),
                                     LAPTOP, ada, WITH_SSO))),
            refused(proto::ControlErrorCode::Forbidden, SIGN_IN_SETTINGS_CHANGED));
}

} // namespace
} // namespace quorvel::control
