// The offers of subnets as the control plane on loopback lists them, and the wait until a
// machine's offer is listed: what is asked, how every answer reads, the limits and the pause
// between attempts. The device's timers run on a manual clock.

#include "quorvel/mesh/subnets/subnet_changes.h"

#include "../control_client/control_plane_double.h"

#include "quorvel/mesh/control_client/control_refused.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/network_messages.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::SubnetOffer;
using proto::SubnetReply;
using testing::answering;
using testing::Behaviour;
using testing::Reaction;

constexpr std::chrono::seconds LIMIT = 20s;

// Every byte is the given one, so different fills make different machines.
crypto::EndpointId machine_of(std::uint8_t fill) {
  crypto::EndpointId::Array bytes{};
  bytes.fill(fill);
  return crypto::EndpointId(bytes);
}
proto::Subnet subnet(std::string_view address, std::uint8_t length) {
  return {*base::IpAddress::parse(address), length};
}
// Offers and questions share this one value, so a near miss in a test differs from it only where
// the test says so.
const proto::Subnet WANTED = subnet("10.1.0.0", 24);

// The time of an offer and its refused mark are not part of what makes it the same offer, so an
// offer refused before still matches.
TEST(OfferIs, TheSameMachineFamilyAddressAndLength) {
  struct Case {
    const char* name;
    SubnetOffer offer;
    bool is;
  };
  const std::vector<Case> cases = {
      {"the offer", {machine_of(1), WANTED, 5, false}, true},
      {"refused earlier and made at another time", {machine_of(1), WANTED, 99, true}, true},
      {"another prefix length", {machine_of(1), subnet("10.1.0.0", 16), 5, false}, false},
      {"another machine", {machine_of(2), WANTED, 5, false}, false},
      {"another address", {machine_of(1), subnet("10.1.1.0", 24), 5, false}, false},
      // The first four bytes of the IPv6 address are those of the IPv4 one.
      {"IPv6", {machine_of(1), subnet("a01::", 24), 5, false}, false},
      {"IPv4 in IPv6", {machine_of(1), subnet("::ffff:10.1.0.0", 24), 5, false}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(offer_is(c.offer, machine_of(1), WANTED), c.is) << c.name;
  }
}

class SubnetOffersTest : public testing::ControlPlaneDoubleTest {
protected:
  // The control plane announces only the subnet protocol, and the behaviour says how it reacts to
  // a request.
  void serve(Behaviour behaviour) {
    start_control({std::string(proto::SUBNET_PROTOCOL)}, std::move(behaviour));
  }
  // There are two layers of outcome: an empty one when the coroutine did not end in the test's
  // run, turned into an error here, and the result of the question itself.
  base::Result<std::vector<SubnetOffer>> ask() {
    auto asked = transport::testing::run(io_, ask_subnet_offers(node_, address_, LIMIT));
    if (!asked) {
      return base::Error("the question did not end");
    }
    return std::move(*asked);
  }

  // Waits `span` in real time, for work on the loopback to happen.
  void let_the_network_run(std::chrono::milliseconds span) {
    // The coroutine reaches the span through this closure, which therefore has to live until the
    // run below returns. The timer is a real one; the device's manual clock does not move
    // meanwhile.
    auto waiting = [span]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, span);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    transport::testing::run(io_, waiting());
  }
  // Waits until the control plane heard one more request.
  bool hear_a_request() {
    // The limit runs on the system clock. On the manual clock it would never pass, as nobody
    // advances that one while this waits.
    auto hearing = [this]() -> asio::awaitable<bool> {
      auto heard = co_await proto::within_time_limit(
          base::SystemClock::instance(), 10s,
          heard_->async_receive(asio::as_tuple(asio::use_awaitable)));
      co_return heard.has_value();
    };
    auto heard = transport::testing::run(io_, hearing());
    // The first part says that the waiting ended, the second that a request came within the ten
    // seconds.
    return heard && *heard;
  }
};

TEST_F(SubnetOffersTest, TheFirstAnswerOfTheWatchIsTheListAndTheWatchIsDropped) {
  const std::vector<SubnetOffer> offers = {{machine_of(1), WANTED, 5, true}};
  // The control plane sends the list and then stays silent without ending the stream, so the
  // question can only end because the first message is enough.
  serve(
      Behaviour{Reaction::Silent, {}, {*proto::encode(SubnetReply{SubnetReply::Offers{offers}})}});
  auto asked = ask();
  ASSERT_TRUE(asked) << asked.error().chain_text();
  EXPECT_EQ(*asked, offers);
  // The list came from a single Watch request; no separate question for a list is sent.
  ASSERT_EQ(seen_->bodies.size(), 1u);
  EXPECT_EQ(proto::decode<proto::SubnetRequest>(seen_->bodies[0]).value(),
            proto::SubnetRequest{proto::SubnetRequest::Watch{}});
  expect_closed_done();
}

struct OtherAnswerCase {
  // Becomes the end of the test's name, where GoogleTest takes only letters, digits and
  // underscores.
  const char* name;
  Behaviour behaviour;
  std::string text;
  // Whether the failure is the control plane's refusal.
  bool refusal;
};

class OtherAnswerTest : public SubnetOffersTest,
                        public ::testing::WithParamInterface<OtherAnswerCase> {};

TEST_P(OtherAnswerTest, AnythingButTheOffersFails) {
  serve(GetParam().behaviour);
  auto asked = ask();
  ASSERT_FALSE(asked);
  // Compared by its beginning, as the text for an ended watch goes on after the colon with the
  // cause.
  EXPECT_TRUE(asked.error().chain_text().starts_with(GetParam().text))
      << asked.error().chain_text();
  // Callers can tell a refusal from other failures by its type. An unexpected kind or an ended
  // watch must not look like one.
  EXPECT_EQ(control_refusal(asked.error()) != nullptr, GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OtherAnswerTest,
    ::testing::Values(OtherAnswerCase{"refused",
                                      answering(SubnetReply{SubnetReply::Refused{
                                          {proto::ControlErrorCode::Forbidden, "not you"}}}),
                                      "not you", true},
                      OtherAnswerCase{"another_kind",
                                      answering(SubnetReply{SubnetReply::ExitOffered{true}}),
                                      "unexpected answer: ExitOffered", false},
                      OtherAnswerCase{"the_watch_ends", Behaviour{Reaction::EndStream, {}},
                                      "the control plane ended the watch: ", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The clock goes to 19.999 s and then over the last millisecond to 20 s, where the question has to
// fail with a text of its own.
TEST_F(SubnetOffersTest, AControlPlaneThatTakesTheWatchButSaysNothingRunsOutOfTime) {
  serve(Behaviour{Reaction::Silent, {}});
  auto outcome = transport::testing::run(
      io_, let_time_pass(ask_subnet_offers(node_, address_, LIMIT), true, {LIMIT - 1ms, 1ms}));
  ASSERT_TRUE(outcome && outcome->second);
  EXPECT_EQ(outcome->first, (std::vector<bool>{false, false}));
  ASSERT_FALSE(*outcome->second);
  EXPECT_EQ(outcome->second->error().chain_text(), "the control plane does not answer");
  expect_closed_done();
}

// A missing service is not a missing offer: the wait fails with advice instead of asking again
// until its caller gives up.
TEST_F(SubnetOffersTest, AControlPlaneWithoutTheServiceIsNotAskedAboutSubnets) {
  start_control(std::vector<std::string>{});
  auto outcome = transport::testing::run(
      io_,
      let_time_pass(wait_for_subnet_offer(node_, address_, machine_of(1), WANTED), false, {LIMIT}));
  ASSERT_TRUE(outcome && outcome->second);
  ASSERT_FALSE(*outcome->second);
  EXPECT_EQ(outcome->second->error().chain_text(),
            "the control plane does not answer questions about subnets; it may need an update");
}

// The offer is marked refused and still ends the wait, in line with how offers are matched. No
// timer may be left on the clock, which shows that no pause was begun.
TEST_F(SubnetOffersTest, AnOfferAlreadyKnownEndsTheWaitAfterOneConnection) {
  serve(answering(SubnetReply{SubnetReply::Offers{{{machine_of(1), WANTED, 5, true}}}}));
  auto waited =
      transport::testing::run(io_, wait_for_subnet_offer(node_, address_, machine_of(1), WANTED));
  ASSERT_TRUE(waited && *waited) << waited->error().chain_text();
  EXPECT_EQ(seen_->connections.size(), 1u);
  EXPECT_EQ(clock_.pending_waits(), 0u);
}

TEST_F(SubnetOffersTest, AMissingOfferIsAskedForAgainOnceASecond) {
  // Near misses, none of them the offer.
  serve(answering(SubnetReply{SubnetReply::Offers{{
      {machine_of(1), subnet("10.1.0.0", 16), 5, false},
      {machine_of(2), WANTED, 5, false},
      {machine_of(1), subnet("a01::", 24), 5, false},
  }}}));
  // From the outside in: whether the bounded wait has returned, whether the wait ended before the
  // bound, and its result. The expected end is a set outer value with an empty one inside.
  std::optional<std::optional<base::Result<void>>> ended;
  auto waiting = [&]() -> asio::awaitable<void> {
    // The caller's bound: 2.5 s on the clock.
    ended = co_await proto::within_time_limit(
        clock_, 2500ms, wait_for_subnet_offer(node_, address_, machine_of(1), WANTED));
  };
  // Runs beside the test body, which moves the clock. The coroutine writes to locals of this test
  // by reference, so it has to end before the test does.
  transport::testing::spawn(io_.get_executor(), waiting());
  // Requests are heard at 0 s, 1 s and 2 s on the clock. The third step takes it to 3 s, past the
  // bound of 2.5 s, so no fourth request may follow.
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(hear_a_request());
    // Nothing is asked again before the pause has passed.
    let_the_network_run(200ms);
    // The real time given above also lets the answer arrive and the pause begin, so that the next
    // second on the clock counts towards that pause.
    EXPECT_EQ(seen_->bodies.size(), attempt);
    EXPECT_FALSE(ended);
    clock_.advance(1s);
  }
  let_the_network_run(100ms);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended) << "the wait ended on its own";
  // Each attempt makes its own connection, and the passed bound stops the next one.
  EXPECT_EQ(seen_->connections.size(), 3u);
}

} // namespace
} // namespace quorvel::mesh
