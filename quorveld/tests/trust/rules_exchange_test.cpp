// The rules exchange this machine serves to other devices: which versions it hands out, what it
// does with offers, and the limits of one connection by membership.

#include "quorvel/agent/trust/rules_exchange.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/rules/client/rules_comparison.h"
#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "../stop_during_blocking_work.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using mesh::testing::DeviceKeys;
using mesh::testing::RulesChainBuilder;
using proto::TrustReply;
using proto::TrustRequest;

constexpr std::uint64_t T0 = 1'700'000'000'000;
constexpr std::uint32_t ADMIN_SEED = 2411;

const DeviceKeys& admin() {
  static const DeviceKeys keys = mesh::testing::device_keys(ADMIN_SEED);
  return keys;
}

mesh::DeviceKey admin_device_key() {
  return mesh::DeviceKey::from_secret(mesh::testing::device_key_seed(ADMIN_SEED)).value();
}

const mesh::Document& document() {
  static const mesh::Document built = [] {
    const std::vector<const DeviceKeys*> admins = {&admin()};
    return mesh::testing::network_of(admins, 1, true);
  }();
  return built;
}

// Four versions of a network of one admin's laptop and one machine, signed by the laptop.
const RulesChainBuilder& chain() {
  static const RulesChainBuilder built = [] {
    RulesChainBuilder builder;
    for (std::uint64_t i = 0; i < 4; ++i) {
      builder.add(document(), admin(), T0 + i);
    }
    return builder;
  }();
  return built;
}

// The verified rules of versions [from, to] (1-based).
std::shared_ptr<const mesh::Known> rules_of(std::size_t from, std::size_t to) {
  auto known = mesh::check_first_rules_version(chain().state(from - 1, to));
  EXPECT_TRUE(known) << known.error().chain_text();
  return std::make_shared<const mesh::Known>(std::move(*known));
}

proto::RulesVersions offer_of(const RulesChainBuilder& builder, std::size_t number) {
  const RulesChainBuilder::Version& version = builder.versions()[number - 1];
  proto::RulesVersions offered;
  offered.headers = {version.header};
  offered.document = version.document;
  if (version.seal) {
    offered.seals = {*version.seal};
  }
  return offered;
}

crypto::EndpointId stranger() {
  static const crypto::EndpointId id = mesh::DeviceKey::generate().value().id();
  return id;
}

std::vector<std::uint64_t> numbers_of(const std::vector<proto::SignedHeader>& headers) {
  std::vector<std::uint64_t> numbers;
  for (const proto::SignedHeader& header : headers) {
    numbers.push_back(header.header.number);
  }
  return numbers;
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> numbers;
  for (std::uint64_t n = from; n <= to; ++n) {
    numbers.push_back(n);
  }
  return numbers;
}

const proto::ControlError* refusal_of(const TrustReply& reply) {
  const auto* refused = std::get_if<TrustReply::Refused>(&reply.value);
  return refused ? &refused->error : nullptr;
}

TEST(SelectVersions, GivesWhatTheAskerLacksFromTheKeptVersions) {
  // Versions 2 to 4 are kept.
  const std::shared_ptr<const mesh::Known> rules = rules_of(2, 4);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> after;
    std::optional<std::vector<std::uint64_t>> want;
    bool document;
  } cases[] = {
      {"no number: the newest with its document", std::nullopt, range(4, 4), true},
      {"the newest: it alone, the asker has the document", 4, range(4, 4), false},
      {"newer than the newest", 5, std::nullopt, false},
      {"the oldest minus one: from the oldest on", 1, range(2, 4), true},
      {"older than that", 0, std::nullopt, false},
      {"in between", 2, range(3, 4), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<VersionSelection> selection =
        select_versions_after(*rules, c.after, ANSWER_BUDGET);
    ASSERT_EQ(selection.has_value(), c.want.has_value());
    if (!selection) {
      continue;
    }
    EXPECT_EQ(numbers_of(selection->headers), *c.want);
    std::vector<std::uint64_t> sealed;
    for (const proto::Seal& seal : selection->seals) {
      sealed.push_back(seal.number);
    }
    EXPECT_EQ(sealed, *c.want);
    EXPECT_EQ(selection->document, c.document ? rules->document_bytes : base::Bytes{});
  }
}

TEST(SelectVersions, ALongTailIsCutToItsCountAndBudgetButKeepsOneHeader) {
  // Headers alone, as many as no verified chain keeps: only their numbers and sizes count.
  mesh::Known rules;
  for (std::uint64_t n = 1; n <= 10'001; ++n) {
    proto::SignedHeader header;
    header.header.number = n;
    rules.headers.push_back(header);
  }
  rules.document_bytes = {1, 2, 3};

  const std::optional<VersionSelection> far = select_versions_after(rules, 0, ANSWER_BUDGET);
  ASSERT_TRUE(far);
  EXPECT_EQ(numbers_of(far->headers), range(1, MAX_ANSWER_VERSIONS));
  EXPECT_TRUE(far->document.empty());
  const std::optional<VersionSelection> rest =
      select_versions_after(rules, MAX_ANSWER_VERSIONS * 2, ANSWER_BUDGET);
  ASSERT_TRUE(rest);
  EXPECT_EQ(numbers_of(rest->headers), range(MAX_ANSWER_VERSIONS * 2 + 1, 10'001));
  EXPECT_EQ(rest->document, rules.document_bytes);

  const std::size_t one = proto::encode(rules.headers[0]).value().size();
  EXPECT_EQ(select_versions_after(rules, 0, 3 * one)->headers.size(), 3u);
  EXPECT_EQ(select_versions_after(rules, 0, one - 1)->headers.size(), 1u);
}

class AnswerRules : public ::testing::Test {
protected:
  AnswerRules() {
    keeper_.change_state([](mesh::KeeperState& state) { state.known = rules_of(1, 2); });
  }

  TrustReply answer(const crypto::EndpointId& peer, TrustRequest request) {
    auto reply =
        transport::testing::run(io_, answer_rules_request(keeper_, peer, std::move(request), T0));
    EXPECT_TRUE(reply) << "the answer hung";
    return reply ? std::move(*reply) : TrustReply{};
  }

  asio::io_context io_;
  asio::thread_pool files_{1};
  mesh::RulesKeeper keeper_{mesh::DeviceKey::generate().value().id(),
                            mesh::DeviceKey::generate().value().id(), files_};
  const crypto::EndpointId member_ = admin().id();
};

TEST_F(AnswerRules, AMemberGetsVersionsAStrangerOnlyHearsThatItIsBehind) {
  const TrustReply newest = answer(member_, {TrustRequest::Versions{}});
  const auto* state = std::get_if<TrustReply::State>(&newest.value);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(numbers_of(state->state.headers), range(2, 2));
  EXPECT_EQ(state->state.document, keeper_.known()->document_bytes);
  EXPECT_FALSE(state->state.more);
  EXPECT_TRUE(state->state.directory.empty());

  const TrustReply all = answer(member_, {TrustRequest::Versions{0}});
  ASSERT_TRUE(std::holds_alternative<TrustReply::State>(all.value));
  EXPECT_EQ(numbers_of(std::get<TrustReply::State>(all.value).state.headers), range(1, 2));

  struct Case {
    const char* name;
    crypto::EndpointId peer;
    TrustRequest request;
    TrustReply want;
  } cases[] = {
      {"a member ahead", member_, {TrustRequest::Versions{7}}, {TrustReply::Behind{2}}},
      {"a stranger ahead", stranger(), {TrustRequest::Versions{7}}, {TrustReply::Behind{2}}},
      {"a stranger asking",
       stranger(),
       {TrustRequest::Versions{1}},
       {TrustReply::Refused{
           {proto::ControlErrorCode::Forbidden, "this device is not in the network"}}}},
      {"a request for the control plane",
       member_,
       {TrustRequest::Ticket{}},
       {TrustReply::Refused{
           {proto::ControlErrorCode::Invalid, "only the control plane answers this"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(c.peer, c.request), c.want);
  }

  // Once the oldest versions are gone, a member further behind than them is told so.
  keeper_.change_state([](mesh::KeeperState& state) { state.known = rules_of(3, 4); });
  EXPECT_EQ(
      answer(member_, {TrustRequest::Versions{1}}),
      (TrustReply{TrustReply::Refused{{proto::ControlErrorCode::NotFound,
                                       "this device does not have versions that old any more"}}}));
  const TrustReply from_oldest = answer(member_, {TrustRequest::Versions{2}});
  ASSERT_TRUE(std::holds_alternative<TrustReply::State>(from_oldest.value));
  EXPECT_EQ(numbers_of(std::get<TrustReply::State>(from_oldest.value).state.headers), range(3, 4));
}

TEST_F(AnswerRules, AnOfferIsStoredFromAnyoneButOnlyAMembersWrongRulesAreAProblem) {
  // A stranger's correctly signed newer version is taken.
  EXPECT_EQ(answer(stranger(), {TrustRequest::Offer{offer_of(chain(), 3)}}),
            TrustReply{TrustReply::Done{}});
  EXPECT_EQ(keeper_.known()->newest_number(), 3u);
  EXPECT_EQ(answer(member_, {TrustRequest::Offer{offer_of(chain(), 3)}}),
            TrustReply{TrustReply::Done{}});

  // Version 4 with a damaged signature fails its checks.
  proto::RulesVersions wrong = offer_of(chain(), 4);
  wrong.headers[0].sig[0] ^= 0x01;
  const TrustReply from_stranger = answer(stranger(), {TrustRequest::Offer{wrong}});
  ASSERT_NE(refusal_of(from_stranger), nullptr);
  EXPECT_EQ(refusal_of(from_stranger)->code, proto::ControlErrorCode::Invalid);
  EXPECT_EQ(keeper_.problem_text(), std::nullopt);
  const TrustReply from_member = answer(member_, {TrustRequest::Offer{wrong}});
  ASSERT_NE(refusal_of(from_member), nullptr);
  EXPECT_EQ(keeper_.problem_text(),
            fmt::format("another device has other rules: {}", refusal_of(from_member)->message));
  keeper_.report_problem(std::nullopt);

  // A version that none of the signers before it signed comes only from the control plane: a
  // member's offer of it is refused without becoming a problem.
  RulesChainBuilder forged = chain();
  forged.versions().resize(3);
  forged.add(document(), mesh::testing::device_keys(ADMIN_SEED + 1), T0 + 3);
  const TrustReply only_control = answer(member_, {TrustRequest::Offer{offer_of(forged, 4)}});
  ASSERT_NE(refusal_of(only_control), nullptr);
  EXPECT_EQ(refusal_of(only_control)->code, proto::ControlErrorCode::Invalid);
  EXPECT_NE(refusal_of(only_control)->message.find(mesh::ONLY_FROM_CONTROL), std::string::npos);
  EXPECT_EQ(keeper_.problem_text(), std::nullopt);
  EXPECT_EQ(keeper_.known()->newest_number(), 3u);
}

TEST_F(AnswerRules, WithoutRulesEveryRequestIsAnsweredUnsignedAndNothingIsStored) {
  keeper_.change_state([](mesh::KeeperState& state) { state.known = nullptr; });
  for (TrustRequest request : {TrustRequest{TrustRequest::Versions{}},
                               TrustRequest{TrustRequest::Offer{offer_of(chain(), 1)}},
                               TrustRequest{TrustRequest::Ticket{}}}) {
    EXPECT_EQ(answer(member_, request), TrustReply{TrustReply::Unsigned{}});
  }
  EXPECT_EQ(keeper_.known(), nullptr);
}

// A device on a connection of its own to a machine that serves the exchange.
class ExchangeOnConnection : public ::testing::Test {
protected:
  ExchangeOnConnection() {
    keeper_->change_state([](mesh::KeeperState& state) { state.known = rules_of(1, 2); });
  }
  ~ExchangeOnConnection() override {
    for (transport::Endpoint& device : devices_) {
      transport::testing::run(io_, device.close());
    }
    transport::testing::run(io_, close_all(machine_));
  }

  transport::Endpoint bind(const mesh::DeviceKey& key) {
    auto endpoint = transport::Endpoint::bind(
        io_.get_executor(), *key.transport_key(),
        transport::testing::loopback_config({std::string(proto::TRUST_PROTOCOL)}));
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }

  static asio::awaitable<void> close_all(std::optional<transport::Endpoint>& endpoint) {
    if (endpoint) {
      co_await endpoint->close();
    }
  }

  // A connection of `device` to the machine, both sides.
  transport::testing::ConnectedPair connect_only(const mesh::DeviceKey& device) {
    transport::Endpoint& endpoint = devices_.emplace_back(bind(device));
    auto pair = transport::testing::run(
        io_,
        transport::testing::connect_pair(endpoint, *machine_, std::string(proto::TRUST_PROTOCOL)));
    EXPECT_TRUE(pair && *pair);
    return std::move(**pair);
  }

  // Connects as `device` and serves the exchange on the machine's side.
  transport::Connection connect(const mesh::DeviceKey& device) {
    auto pair = connect_only(device);
    auto serving = serve_rules_exchange(keeper_, pair.server, memory_, clock_);
    base::spawn(io_.get_executor(), "exchange", std::move(serving),
                [this](base::Result<void> result) { ended_ = std::move(result); });
    return pair.client;
  }

  base::Result<TrustReply> ask(transport::Connection& connection, TrustRequest request) {
    auto reply =
        transport::testing::run(io_, mesh::send_trust_request(connection, std::move(request)));
    if (!reply) {
      return base::Error("the question hung");
    }
    return std::move(*reply);
  }

  bool until_ended(base::Clock::duration step = base::Clock::duration::zero(),
                   std::chrono::milliseconds wall = transport::testing::HUNG_TEST_LIMIT) {
    const auto give_up = std::chrono::steady_clock::now() + wall;
    io_.restart();
    while (!ended_) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      if (io_.run_one_for(std::chrono::milliseconds(20)) == 0) {
        clock_.advance(step);
      }
      io_.restart();
    }
    return true;
  }

  // An offer whose frame is 70,000 bytes: over a stranger's limit, within a member's.
  static TrustRequest large_offer() {
    proto::RulesVersions versions;
    versions.document = base::Bytes(70'000, 0x55);
    return {TrustRequest::Offer{std::move(versions)}};
  }

  static constexpr std::chrono::milliseconds QUIET{300};

  asio::io_context io_;
  asio::thread_pool files_{1};
  base::ManualClock clock_;
  const mesh::DeviceKey machine_key_ = mesh::DeviceKey::generate().value();
  std::shared_ptr<mesh::RulesKeeper> keeper_ = std::make_shared<mesh::RulesKeeper>(
      machine_key_.id(), mesh::DeviceKey::generate().value().id(), files_);
  std::shared_ptr<RulesExchangeMemory> memory_ = RulesExchangeMemory::create(RULES_EXCHANGE_MEMORY);
  std::optional<transport::Endpoint> machine_ = bind(machine_key_);
  // Each device's endpoint, kept open until the end: an endpoint runs until it is closed.
  std::vector<transport::Endpoint> devices_;
  std::optional<base::Result<void>> ended_;
};

TEST_F(ExchangeOnConnection, AStrangerHasTwoSmallRequestsWithinFiveSeconds) {
  transport::Connection connection = connect(mesh::DeviceKey::generate().value());
  for (int i = 0; i < 2; ++i) {
    const base::Result<TrustReply> reply = ask(connection, {TrustRequest::Versions{9}});
    ASSERT_TRUE(reply) << reply.error().chain_text();
    EXPECT_EQ(*reply, TrustReply{TrustReply::Behind{2}});
  }
  // The exchange reads no third request: it waits for the device to read the last answer and
  // close.
  EXPECT_FALSE(until_ended(base::Clock::duration::zero(), QUIET));
  connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  ASSERT_TRUE(until_ended());
  EXPECT_TRUE(*ended_) << ended_->error().chain_text();

  ended_.reset();
  transport::Connection quiet = connect(mesh::DeviceKey::generate().value());
  ASSERT_TRUE(until_ended(std::chrono::seconds(1)));
  ASSERT_FALSE(*ended_);
  EXPECT_EQ(ended_->error().message(), "timed out");
  EXPECT_TRUE(ended_->error().is(base::ErrorKind::TimedOut));

  ended_.reset();
  transport::Connection large = connect(mesh::DeviceKey::generate().value());
  EXPECT_FALSE(ask(large, large_offer()));
  ASSERT_TRUE(until_ended());
  ASSERT_FALSE(*ended_);
  const auto* framing = ended_->error().reason<proto::FrameError>();
  ASSERT_NE(framing, nullptr) << ended_->error().chain_text();
  EXPECT_NE(framing->get_if<proto::FrameError::TooLarge>(), nullptr) << framing->to_string();
}

TEST_F(ExchangeOnConnection, AMemberSendsLargeRequestsWhileTheSharedBudgetLasts) {
  transport::Connection connection = connect(admin_device_key());
  // Read and answered, however often.
  for (int i = 0; i < 3; ++i) {
    const base::Result<TrustReply> reply = ask(connection, large_offer());
    ASSERT_TRUE(reply) << reply.error().chain_text();
  }
  EXPECT_FALSE(ended_);
  EXPECT_EQ(memory_->in_use(), 0u);

  // Another exchange holds most of the budget: the member's request is refused unread.
  std::optional<RulesExchangeMemory::Lease> held =
      memory_->try_take(RULES_EXCHANGE_MEMORY - MEMBER_REQUEST_BYTES + 1);
  ASSERT_TRUE(held);
  const base::Result<TrustReply> busy = ask(connection, {TrustRequest::Versions{}});
  ASSERT_TRUE(busy) << busy.error().chain_text();
  ASSERT_NE(refusal_of(*busy), nullptr);
  EXPECT_EQ(refusal_of(*busy)->code, proto::ControlErrorCode::Busy);
  EXPECT_EQ(refusal_of(*busy)->message,
            "this machine is busy comparing rules with other devices; try again later");
  held.reset();
  const base::Result<TrustReply> answered = ask(connection, {TrustRequest::Versions{}});
  ASSERT_TRUE(answered) << answered.error().chain_text();
  EXPECT_TRUE(std::holds_alternative<TrustReply::State>(answered->value));

  // The device closes as done: the exchange ends without a failure.
  connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  ASSERT_TRUE(until_ended());
  EXPECT_TRUE(*ended_) << ended_->error().chain_text();
}

// The agent stops while an offered version is stored on the files' thread, which takes no stop:
// the exchange ends as stopped once the store is done, without an exception.
TEST_F(ExchangeOnConnection, AStopWhileAnOfferIsStoredEndsTheExchangeQuietly) {
  auto pair = connect_only(admin_device_key());
  auto offering = [&]() -> asio::awaitable<void> {
    // Named first: g++ 12 destroys a braced temporary of a co_await expression twice.
    TrustRequest offer{TrustRequest::Offer{offer_of(chain(), 3)}};
    (void)co_await mesh::send_trust_request(pair.client, std::move(offer));
  };
  transport::testing::spawn(io_.get_executor(), offering());
  const testing::StoppedTask stopped = testing::stop_during_blocking_work(
      io_, files_, 1, serve_rules_exchange(keeper_, pair.server, memory_, clock_));
  testing::expect_a_quiet_stop(stopped);
}

} // namespace
} // namespace quorvel::agent
