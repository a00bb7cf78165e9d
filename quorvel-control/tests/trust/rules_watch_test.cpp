#include "quorvel/control/trust/rules_watch.h"

#include "trust_service_fixture.h"

#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/server/control_server.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/trust/trust_service.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/transport/testing/endpoint_pair.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::ControlError;
using proto::TrustReply;
using proto::TrustRequest;
using testing::admin_keys;
using testing::eventually;
using testing::EXPIRED;
using testing::HOME;
using testing::NOT_ENROLLED;
using testing::numbers_from;
using testing::numbers_of;
using testing::OFFICE;
using testing::settle;
using testing::T0;

const proto::TrustState* state_in(const TrustReply& reply) {
  const auto* state = std::get_if<TrustReply::State>(&reply.value);
  return state == nullptr ? nullptr : &state->state;
}

std::optional<ControlError> refusal_in(const TrustReply& reply) {
  const auto* refused = std::get_if<TrustReply::Refused>(&reply.value);
  return refused == nullptr ? std::nullopt : std::optional<ControlError>(refused->error);
}

// Made outside the coroutines: g++ 12 destroys the temporaries of a braced initialiser in a
// coroutine twice.
TrustRequest watch_request(std::optional<std::uint64_t> after) {
  return TrustRequest{TrustRequest::Watch{after}};
}

class RulesWatchTest : public testing::SignedTrustServiceTest {
protected:
  // Everything the control plane wrote down a watch's stream, read as it comes.
  struct Answers {
    std::vector<TrustReply> replies;
    // The stream ended, or a frame could not be read.
    bool ended = false;
  };

  // A device's side of its watch.
  struct Watching {
    transport::Connection connection;
    transport::SendStream send;
    std::shared_ptr<Answers> answers;
  };

  // Opens `device`'s watch on a connection of its own.
  asio::awaitable<std::optional<Watching>> watch(transport::Endpoint& device,
                                                 std::optional<std::uint64_t> after) {
    std::optional<transport::Connection> connection = co_await open(device);
    if (!connection) {
      co_return std::nullopt;
    }
    auto stream = co_await connection->open_bi();
    EXPECT_TRUE(stream) << stream.error().chain_text();
    if (!stream) {
      co_return std::nullopt;
    }
    auto halves = std::move(*stream).split();
    const TrustRequest request = watch_request(after);
    base::Result<void> sent = co_await proto::send_typed_message(halves.first, request);
    EXPECT_TRUE(sent) << sent.error().chain_text();
    auto answers = std::make_shared<Answers>();
    base::spawn(co_await asio::this_coro::executor, "answers of a watch",
                collect(std::move(halves.second), answers), [](base::Result<void>) {});
    co_return watching_of(*connection, std::move(halves.first), std::move(answers));
  }

  // Made outside the coroutines, as the requests are.
  static Watching watching_of(transport::Connection connection, transport::SendStream send,
                              std::shared_ptr<Answers> answers) {
    return Watching{std::move(connection), std::move(send), std::move(answers)};
  }

  static asio::awaitable<base::Result<void>> collect(transport::RecvStream recv,
                                                     std::shared_ptr<Answers> answers) {
    for (;;) {
      base::Result<TrustReply> reply = co_await proto::receive_typed_message<TrustReply>(recv);
      if (!reply) {
        answers->ended = true;
        co_return base::ok();
      }
      answers->replies.push_back(std::move(*reply));
    }
  }

  // The device says it checked version `number`.
  static asio::awaitable<void> report(Watching& watching, std::uint64_t number) {
    const base::Bytes body = proto::encode(number).value();
    base::Result<void> sent = co_await proto::write_frame(watching.send, body);
    EXPECT_TRUE(sent) << sent.error().chain_text();
  }

  // Until `count` answers came; true when they did.
  static asio::awaitable<bool> answered(const Watching& watching, std::size_t count) {
    // Only references in the lambda: g++ 12 destroys a temporary passed to a coroutine in a
    // co_await expression twice.
    const Answers& answers = *watching.answers;
    co_return co_await eventually([&] { return answers.replies.size() >= count; });
  }

  // Until the watches wait on the clock alone, `waits` waits in all.
  asio::awaitable<bool> parked(std::size_t waits = 1) {
    co_return co_await eventually([&] { return clock_.pending_waits() == waits; });
  }

  // Stores the next version of `document` in the served store, as a device's Give does, but
  // announces nothing.
  asio::awaitable<void> store_quietly(mesh::Document document) {
    std::shared_ptr<const mesh::Known> known = verified(std::move(document), T0 + 100'000);
    auto work = [store = control_->store().store, known, now_ms = clock_.unix_time_ms()] {
      return store_signed_rules(*store, OFFICE, known->headers, known, now_ms);
    };
    base::Result<std::shared_ptr<const mesh::Known>> stored =
        co_await base::run_blocking(control_->store().strand, std::move(work));
    EXPECT_TRUE(stored) << stored.error().chain_text();
    if (stored) {
      current_ = *stored;
    }
  }

  // The control plane's side of a watch that the test serves itself.
  struct ServedWatch {
    transport::Connection connection;
    transport::SendStream send;
    transport::RecvStream recv;
  };

  // Made outside the coroutines, as the requests are.
  static std::shared_ptr<ServedWatch> served_watch(transport::Connection connection,
                                                   transport::BiStream stream) {
    auto halves = std::move(stream).split();
    return std::make_shared<ServedWatch>(
        ServedWatch{std::move(connection), std::move(halves.first), std::move(halves.second)});
  }

  RulesWatchParts watch_parts() {
    return RulesWatchParts{control_->store(), clock_, control_->live()};
  }

  // Stops `tasks`, giving them a second of the test's clock.
  static asio::awaitable<base::Result<std::size_t>> stop(std::shared_ptr<base::StopSource> tasks,
                                                         base::Clock& clock) {
    co_return co_await tasks->stop(clock, 1s);
  }

  std::string checked_of(const proto::EndpointId& id) {
    return rows(fmt::format("SELECT checked FROM devices WHERE id = X'{}'", id.to_string()));
  }
};

TEST_F(RulesWatchTest, TheFirstAnswerComesAtOnceAndLaterOnesOnlyWhenTheAnswerChanges) {
  must_store_chain(office_with_box(), 3, T0);
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint box = co_await client(box_key());
    std::optional<Watching> watching = co_await watch(box, std::nullopt);
    CO_ASSERT_TRUE(watching);
    CO_ASSERT_TRUE(co_await answered(*watching, 1));
    const proto::TrustState* first = state_in(watching->answers->replies[0]);
    CO_ASSERT_TRUE(first != nullptr);
    EXPECT_EQ(numbers_of(*first), std::vector<std::uint64_t>{3});
    EXPECT_EQ(first->document, current_->document_bytes);

    // The timer and changes of its own network rebuild the answer; unchanged, it is not sent
    // again.
    CO_ASSERT_TRUE(co_await parked());
    clock_.advance(RULES_WATCH_PERIOD);
    CO_ASSERT_TRUE(co_await parked());
    announce_network_change(*control_->live(), OFFICE);
    co_await settle();
    EXPECT_EQ(watching->answers->replies.size(), 1u);

    // A new version is announced: the device gets what it lacks.
    co_await store_quietly(office_with_box());
    announce_network_change(*control_->live(), OFFICE);
    CO_ASSERT_TRUE(co_await answered(*watching, 2));
    const proto::TrustState* next = state_in(watching->answers->replies[1]);
    CO_ASSERT_TRUE(next != nullptr);
    EXPECT_EQ(numbers_of(*next), std::vector<std::uint64_t>{4});
    EXPECT_EQ(next->document, current_->document_bytes);
    co_await settle();
    EXPECT_EQ(watching->answers->replies.size(), 2u);
    EXPECT_FALSE(watching->answers->ended);
  });
}

TEST_F(RulesWatchTest, ADeviceFarBehindGetsEveryPageWithoutWaiting) {
  constexpr std::uint64_t NEWEST = 6001;
  must_store_chain(office_with_box(), NEWEST, T0);
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint box = co_await client(box_key());
    std::optional<Watching> watching = co_await watch(box, 1);
    CO_ASSERT_TRUE(watching);
    CO_ASSERT_TRUE(co_await answered(*watching, 2));
    const std::vector<TrustReply>& replies = watching->answers->replies;
    const proto::TrustState* first = state_in(replies[0]);
    const proto::TrustState* last = state_in(replies[1]);
    CO_ASSERT_TRUE(first != nullptr && last != nullptr);
    EXPECT_EQ(numbers_of(*first), numbers_from(2, 5001));
    EXPECT_TRUE(first->more);
    EXPECT_EQ(numbers_of(*last), numbers_from(5002, NEWEST));
    EXPECT_FALSE(last->more);
    EXPECT_EQ(last->document, current_->document_bytes);
    // Then it waits: holding the newest, it is sent nothing more.
    CO_ASSERT_TRUE(co_await parked());
    clock_.advance(RULES_WATCH_PERIOD);
    CO_ASSERT_TRUE(co_await parked());
    co_await settle();
    EXPECT_EQ(replies.size(), 2u);
  });
}

TEST_F(RulesWatchTest, TheTimerKeepsItsMomentThroughOtherNetworksAndCheckedNumbers) {
  must_store_chain(office_with_box(), 3, T0);
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint box = co_await client(box_key());
    std::optional<Watching> watching = co_await watch(box, std::nullopt);
    CO_ASSERT_TRUE(watching);
    CO_ASSERT_TRUE(co_await answered(*watching, 1));
    CO_ASSERT_TRUE(co_await parked());

    // A checked number above the newest version is kept as the newest.
    co_await report(*watching, 50);
    EXPECT_TRUE(co_await eventually([&] { return checked_of(box_id_) == "3\n"; }));
    // Only a wake-up of the timer can tell the device of this version.
    co_await store_quietly(office_with_box());
    clock_.advance(RULES_WATCH_PERIOD / 2);
    announce_network_change(*control_->live(), HOME);
    CO_ASSERT_TRUE(co_await parked());
    clock_.advance(RULES_WATCH_PERIOD / 2 - 1ms);
    CO_ASSERT_TRUE(co_await parked());
    co_await settle();
    EXPECT_EQ(watching->answers->replies.size(), 1u);

    clock_.advance(1ms);
    CO_ASSERT_TRUE(co_await answered(*watching, 2));
    const proto::TrustState* next = state_in(watching->answers->replies[1]);
    CO_ASSERT_TRUE(next != nullptr);
    EXPECT_EQ(numbers_of(*next), std::vector<std::uint64_t>{4});
    // Taking numbers again after the pause, the newest version now counting.
    co_await report(*watching, 2);
    EXPECT_TRUE(co_await eventually([&] { return checked_of(box_id_) == "2\n"; }));
    co_await report(*watching, 4);
    co_await settle();
    EXPECT_EQ(checked_of(box_id_), "2\n");
    clock_.advance(CHECKED_PAUSE);
    EXPECT_TRUE(co_await eventually([&] { return checked_of(box_id_) == "4\n"; }));
  });
}

TEST_F(RulesWatchTest, ASignerIsWokenEveryFiveSecondsAndSeesCheckedNumbers) {
  must_store_chain(office_with_box(), 3, T0);
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint admin = co_await client(admin_key());
    transport::Endpoint box = co_await client(box_key());
    std::optional<Watching> signer = co_await watch(admin, 3);
    CO_ASSERT_TRUE(signer);
    std::optional<Watching> member = co_await watch(box, 3);
    CO_ASSERT_TRUE(member);
    CO_ASSERT_TRUE(co_await answered(*signer, 1));
    CO_ASSERT_TRUE(co_await answered(*member, 1));
    const proto::TrustState* first = state_in(signer->answers->replies[0]);
    CO_ASSERT_TRUE(first != nullptr);
    EXPECT_TRUE(first->checked.empty());

    // Storing a checked number announces nothing: the signer learns it at its next wake-up.
    co_await report(*member, 3);
    EXPECT_TRUE(co_await eventually([&] { return checked_of(box_id_) == "3\n"; }));
    co_await settle();
    EXPECT_EQ(signer->answers->replies.size(), 1u);
    clock_.advance(SIGNER_WATCH_PERIOD);
    CO_ASSERT_TRUE(co_await answered(*signer, 2));
    const proto::TrustState* next = state_in(signer->answers->replies[1]);
    CO_ASSERT_TRUE(next != nullptr);
    EXPECT_EQ(next->checked, (std::vector<proto::Checked>{{box_id_, 3}}));
    EXPECT_EQ(member->answers->replies.size(), 1u);
  });
}

TEST_F(RulesWatchTest, ARemovedDeviceIsRefusedAtItsNextWakeUpAndItsStreamEnds) {
  must_store_chain(office_with_box(), 2, T0);
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint stranger = co_await client();
    std::optional<Watching> refused = co_await watch(stranger, std::nullopt);
    CO_ASSERT_TRUE(refused);
    CO_ASSERT_TRUE(co_await answered(*refused, 1));
    EXPECT_EQ(refusal_in(refused->answers->replies[0]), NOT_ENROLLED);
    EXPECT_TRUE(co_await eventually([&] { return refused->answers->ended; }));

    transport::Endpoint box = co_await client(box_key());
    std::optional<Watching> watching = co_await watch(box, std::nullopt);
    CO_ASSERT_TRUE(watching);
    CO_ASSERT_TRUE(co_await answered(*watching, 1));
    remove_device(box_id_);
    announce_network_change(*control_->live(), OFFICE);
    CO_ASSERT_TRUE(co_await answered(*watching, 2));
    EXPECT_EQ(refusal_in(watching->answers->replies[1]), NOT_ENROLLED);
    EXPECT_TRUE(co_await eventually([&] { return watching->answers->ended; }));
    // Both connections give their peers a moment to take the refusal, then end.
    CO_ASSERT_TRUE(co_await parked(2));
    clock_.advance(TRUST_FINISH_WAIT);
    EXPECT_TRUE(
        co_await eventually([&] { return control_->limits().connections.count_of(box_id_) == 0; }));
  });
}

TEST_F(RulesWatchTest, AnExpiredDeviceIsToldOnceAndGetsTheStateOnceRenewed) {
  must_store_chain(office_with_box(), 2, T0);
  exec(fmt::format("UPDATE networks SET max_device_age_secs = 60 WHERE id = '{}'", OFFICE));
  set(phone_id_, "created_ms = 1, renewed_ms = NULL");
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint phone = co_await client(phone_key());
    std::optional<Watching> watching = co_await watch(phone, std::nullopt);
    CO_ASSERT_TRUE(watching);
    CO_ASSERT_TRUE(co_await answered(*watching, 1));
    EXPECT_EQ(refusal_in(watching->answers->replies[0]), EXPIRED);
    announce_network_change(*control_->live(), OFFICE);
    co_await settle();
    EXPECT_EQ(watching->answers->replies.size(), 1u);

    set(phone_id_, fmt::format("renewed_ms = {}", clock_.unix_time_ms()));
    announce_network_change(*control_->live(), OFFICE);
    CO_ASSERT_TRUE(co_await answered(*watching, 2));
    const proto::TrustState* state = state_in(watching->answers->replies[1]);
    CO_ASSERT_TRUE(state != nullptr);
    EXPECT_EQ(numbers_of(*state), std::vector<std::uint64_t>{2});
    EXPECT_FALSE(watching->answers->ended);
  });
}

TEST_F(RulesWatchTest, TheWatchWakesOneMillisecondAfterADeviceReachesItsAgeLimit) {
  must_store_chain(office_with_box(), 2, T0);
  exec(fmt::format("UPDATE networks SET max_device_age_secs = 3600 WHERE id = '{}'", OFFICE));
  // The phone's access ends in 500 ms; the admin's laptop's in an hour.
  const std::uint64_t now_ms = clock_.unix_time_ms();
  set(phone_id_, fmt::format("renewed_ms = {}", now_ms - 3'599'500));
  set(admin_keys().id(), fmt::format("renewed_ms = {}", now_ms));
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint phone = co_await client(phone_key());
    std::optional<Watching> watching = co_await watch(phone, std::nullopt);
    CO_ASSERT_TRUE(watching);
    CO_ASSERT_TRUE(co_await answered(*watching, 1));
    CO_ASSERT_TRUE(state_in(watching->answers->replies[0]) != nullptr);
    CO_ASSERT_TRUE(co_await parked());
    clock_.advance(500ms);
    CO_ASSERT_TRUE(co_await parked());
    co_await settle();
    EXPECT_EQ(watching->answers->replies.size(), 1u);
    clock_.advance(1ms);
    CO_ASSERT_TRUE(co_await answered(*watching, 2));
    EXPECT_EQ(refusal_in(watching->answers->replies[1]), EXPIRED);
  });
}

TEST_F(RulesWatchTest, AnUnreadableReportEndsOnlyTheTakingOfCheckedNumbers) {
  must_store_chain(office_with_box(), 2, T0);
  struct Case {
    const char* name;
    // What the device sends after its request: a frame of this body, or none but the end.
    std::optional<base::Bytes> body;
  };
  const Case cases[] = {
      {"a frame over 64 bytes", base::Bytes(CHECKED_FRAME_LIMIT + 1, 0)},
      {"a body that is no number", base::Bytes{0xff}},
      {"the device's side ended", std::nullopt},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      transport::Endpoint box = co_await client(box_key());
      std::optional<Watching> watching = co_await watch(box, std::nullopt);
      CO_ASSERT_TRUE(watching);
      CO_ASSERT_TRUE(co_await answered(*watching, 1));
      if (c.body) {
        CO_ASSERT_TRUE(co_await proto::write_frame(watching->send, *c.body));
        co_await report(*watching, 1);
      } else {
        CO_ASSERT_TRUE(co_await watching->send.finish());
      }
      co_await settle();
      EXPECT_EQ(checked_of(box_id_), "0\n");
      // Answers keep coming.
      co_await store_quietly(office_with_box());
      announce_network_change(*control_->live(), OFFICE);
      CO_ASSERT_TRUE(co_await answered(*watching, 2));
      EXPECT_NE(state_in(watching->answers->replies[1]), nullptr);
      EXPECT_FALSE(watching->answers->ended);
    }
  });
}

// Regression: a stop asked for while the store was checking the device did not reach the watch's
// tasks, which then waited for the next change or the period, and the stop was abandoned.
TEST_F(RulesWatchTest, AStopWhileTheStoreChecksTheDeviceEndsTheWatch) {
  must_store_chain(office_with_box(), 1, T0);
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto bound = own_plane_node(executor, std::string(proto::TRUST_PROTOCOL));
    CO_ASSERT_TRUE(bound);
    transport::Endpoint plane = *bound;
    transport::Endpoint box = co_await client(box_key());
    auto pair =
        co_await transport::testing::connect_pair(box, plane, std::string(proto::TRUST_PROTOCOL));
    CO_ASSERT_TRUE(pair);
    auto opened = co_await pair->client.open_bi();
    CO_ASSERT_TRUE(opened);
    auto device = std::move(*opened).split();
    const TrustRequest request = watch_request(std::nullopt);
    CO_ASSERT_TRUE(co_await proto::send_typed_message(device.first, request));
    auto accepted = co_await pair->server.accept_bi();
    CO_ASSERT_TRUE(accepted);
    std::shared_ptr<ServedWatch> served = served_watch(pair->server, std::move(*accepted));
    CO_ASSERT_TRUE(co_await proto::receive_typed_message<TrustRequest>(served->recv));

    // The store's one thread stays busy until the stop has been asked for.
    auto busy = std::make_shared<std::atomic<bool>>(true);
    asio::post(pool_, [busy] {
      while (busy->load()) {
        std::this_thread::yield();
      }
    });
    auto tasks = std::make_shared<base::StopSource>(executor);
    RulesWatchParts parts = watch_parts();
    tasks->spawn("a device's rules watch",
                 run_device_check(std::move(parts), box_id_, std::nullopt, served->send,
                                  served->recv, served->connection),
                 [served, tasks](const base::Result<void>&) {});
    std::optional<std::size_t> abandoned;
    base::spawn(executor, "stopping the watch", stop(tasks, clock_),
                [&abandoned](base::Result<std::size_t> stopped) { abandoned = stopped.value(); });
    // The stop waits out its time on the test's clock once it has told the watch.
    CO_ASSERT_TRUE(co_await eventually([&] { return clock_.pending_waits() == 1; }));
    busy->store(false);

    // The clock stands still: the watch ends by the stop alone.
    const bool ended = co_await eventually([&] { return abandoned.has_value(); });
    EXPECT_TRUE(ended);
    if (!ended) {
      // The stop gives up, so that the test ends.
      clock_.advance(1s);
      CO_ASSERT_TRUE(co_await eventually([&] { return abandoned.has_value(); }));
    }
    EXPECT_EQ(abandoned, std::optional<std::size_t>(0));
    co_await plane.close();
  });
}

// The store keeps a reported number no higher than the newest version it holds.
TEST_F(RulesWatchTest, ACheckedNumberIsKeptAtMostAsTheNewestVersion) {
  ASSERT_EQ(store_checked_number(store_, OFFICE, box_id_, 7).value(), 0u);
  EXPECT_EQ(checked_of(box_id_), "0\n");
  must_store_chain(office_with_box(), 40, T0);
  struct Case {
    std::uint64_t reported;
    std::uint64_t kept;
  };
  const Case cases[] = {
      {12, 12}, {40, 40}, {50, 40}, {std::numeric_limits<std::uint64_t>::max(), 40}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    EXPECT_EQ(store_checked_number(store_, OFFICE, box_id_, c.reported).value(), c.kept);
    EXPECT_EQ(checked_of(box_id_), fmt::format("{}\n", c.kept));
  }
}

} // namespace
} // namespace quorvel::control
