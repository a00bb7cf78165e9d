#pragma once
// A stand-in for a control plane on loopback, for the tests of the device's control-plane
// clients: it serves the control protocol (or ignores every handshake), reads one request per
// stream, records it, and answers as the test says, or ends the stream, or stays silent.
// The device's node runs its timers on a manual clock, which a test moves once the request
// waits on it.

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/testing/loopback_endpoint.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh::testing {

namespace asio = boost::asio;

// What the control plane does with the request it read.
enum class Reaction {
  // Writes `answer` as one frame and finishes its half.
  Answer,
  // Finishes its half without an answer.
  EndStream,
  // Says nothing and keeps the stream open.
  Silent,
};

struct Behaviour {
  Reaction reaction = Reaction::Answer;
  // The frame body of the answer.
  base::Bytes answer;
  // For a watch: frames written after the answer (or in its place with the other reactions),
  // before the stream ends or goes silent.
  std::vector<base::Bytes> further;
  // Bytes written as they are after those frames, such as the header of a frame whose body
  // never comes.
  base::Bytes raw;
};

// Answers with `reply`, of the family of the protocol the control plane serves.
template <class Reply> Behaviour answering(const Reply& reply) {
  return {Reaction::Answer, *proto::encode(reply)};
}

using Signal = asio::experimental::channel<void(boost::system::error_code)>;
template <class T>
using Outcome = asio::experimental::channel<void(boost::system::error_code, base::Result<T>)>;

// What the control plane saw.
struct Seen {
  // The requests on the control protocol.
  std::vector<proto::ControlRequestEnvelope> requests;
  // The frame body of every request, on any protocol, for a test to decode in its family.
  std::vector<base::Bytes> bodies;
  // The control plane's side of each connection it took.
  std::vector<transport::Connection> connections;
};

namespace detail {

// One request on `stream`, answered as `behaviour` says; the stream is held until the
// connection ends, so that a silent one stays open.
inline asio::awaitable<void> serve_stream(transport::Connection connection,
                                          transport::BiStream stream, Behaviour behaviour,
                                          std::shared_ptr<Seen> seen,
                                          std::shared_ptr<Signal> heard) {
  auto halves = std::move(stream).split();
  auto body = co_await proto::read_frame(halves.second, proto::MAX_FRAME_LEN);
  CO_ASSERT_OK(body);
  seen->bodies.push_back(*body);
  if (connection.protocol() == proto::CONTROL_PROTOCOL) {
    auto request = proto::decode<proto::ControlRequestEnvelope>(*body);
    CO_ASSERT_OK(request);
    seen->requests.push_back(*request);
  }
  (void)heard->try_send(boost::system::error_code{});
  if (behaviour.reaction == Reaction::Answer) {
    auto written = co_await proto::write_frame(halves.first, behaviour.answer);
    CO_ASSERT_OK(written);
  }
  for (const base::Bytes& frame : behaviour.further) {
    auto written = co_await proto::write_frame(halves.first, frame);
    CO_ASSERT_OK(written);
  }
  if (!behaviour.raw.empty()) {
    auto written = co_await proto::detail::write_all(halves.first, base::ByteView(behaviour.raw));
    CO_ASSERT_OK(written);
  }
  if (behaviour.reaction != Reaction::Silent) {
    (void)co_await halves.first.finish();
  }
  (void)co_await connection.closed();
}

// Every stream of `connection` in turn, each with the behaviour in force when it opens, until
// the connection ends.
inline asio::awaitable<void> serve_one(transport::Connection connection,
                                       std::shared_ptr<const Behaviour> behaviour,
                                       std::shared_ptr<Seen> seen, std::shared_ptr<Signal> heard) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      co_return;
    }
    transport::testing::spawn(
        executor, serve_stream(connection, std::move(*stream), *behaviour, seen, heard));
  }
}

inline asio::awaitable<void> accept_loop(transport::Endpoint control,
                                         std::shared_ptr<const Behaviour> behaviour,
                                         std::shared_ptr<Seen> seen,
                                         std::shared_ptr<Signal> heard) {
  for (;;) {
    auto incoming = co_await control.accept();
    if (!incoming) {
      co_return;
    }
    auto connection = co_await incoming->established();
    if (!connection) {
      continue;
    }
    seen->connections.push_back(*connection);
    transport::testing::spawn(co_await asio::this_coro::executor,
                              serve_one(*connection, behaviour, seen, heard));
  }
}

template <class T>
asio::awaitable<void> deliver(asio::awaitable<base::Result<T>> task,
                              std::shared_ptr<Outcome<T>> outcome) {
  auto result = co_await std::move(task);
  (void)outcome->try_send(boost::system::error_code{}, std::move(result));
}

} // namespace detail

class ControlPlaneDoubleTest : public ::testing::Test {
protected:
  ~ControlPlaneDoubleTest() override {
    transport::testing::run(io_, close_all(node_.endpoint, control_));
    EXPECT_TRUE(transport::testing::drain(io_)) << "work left behind";
  }

  // Starts the control plane serving `protocols` with `behaviour`; with no protocols it
  // ignores every handshake, so that no connection to it completes. Its addresses go into
  // `address_`.
  void start_control(std::vector<std::string> protocols, Behaviour behaviour = {}) {
    control_ = bind(control_key_, protocols, control_transport_);
    for (const auto& address : control_->local_addresses()) {
      address_.addrs.direct.push_back(address.to_string());
    }
    *behaviour_ = std::move(behaviour);
    if (!protocols.empty()) {
      transport::testing::spawn(io_.get_executor(),
                                detail::accept_loop(*control_, behaviour_, seen_, heard_));
    }
  }
  void start_control(Behaviour behaviour) {
    start_control({std::string(proto::CONTROL_PROTOCOL)}, std::move(behaviour));
  }

  // Starts `task`; once the control plane heard its request (or, with `heard` false, once
  // something waits on the clock) lets each of `steps` pass on the clock in turn, and gives
  // whether the task had ended before each step and its result. The result is absent when
  // the task did not end after the last step.
  template <class T>
  asio::awaitable<std::pair<std::vector<bool>, std::optional<base::Result<T>>>>
  let_time_pass(asio::awaitable<base::Result<T>> task, bool heard,
                std::vector<base::Clock::duration> steps) {
    auto executor = co_await asio::this_coro::executor;
    auto outcome = std::make_shared<Outcome<T>>(executor, 1);
    transport::testing::spawn(executor, detail::deliver(std::move(task), outcome));
    if (heard) {
      (void)co_await heard_->async_receive(asio::as_tuple(asio::use_awaitable));
    }
    while (clock_.pending_waits() == 0) {
      co_await asio::post(executor, asio::use_awaitable);
    }
    std::vector<bool> ended_before;
    std::optional<base::Result<T>> result;
    for (base::Clock::duration step : steps) {
      // What was released by the last step has run once the executor ran out of ready work.
      for (int round = 0; round < 100; ++round) {
        co_await asio::post(executor, asio::use_awaitable);
      }
      ended_before.push_back(outcome->ready());
      clock_.advance(step);
    }
    auto [code, last] = co_await outcome->async_receive(asio::as_tuple(asio::use_awaitable));
    if (!code) {
      result = std::move(last);
    }
    co_return std::pair{std::move(ended_before), std::move(result)};
  }

  // The close that the control plane saw on the last connection it took.
  std::optional<transport::CloseReason> control_side_close() {
    if (seen_->connections.empty()) {
      return std::nullopt;
    }
    auto reason = transport::testing::run(io_, seen_->connections.back().closed());
    if (!reason || !*reason) {
      return std::nullopt;
    }
    return **reason;
  }

  void expect_closed_done() {
    auto reason = control_side_close();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->kind, transport::CloseReason::Kind::ByPeer);
    EXPECT_EQ(reason->code, proto::CLOSE_DONE.code);
    EXPECT_EQ(reason->reason, proto::CLOSE_DONE.reason);
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::ManualClock clock_;
  const DeviceKey device_key_ = *DeviceKey::generate();
  const DeviceKey control_key_ = *DeviceKey::generate();
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  MeshNode node_{NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_, {}, {}},
                 {},
                 bind(device_key_, {}),
                 lookup_};
  ControlPlaneAddress address_{control_key_.id(), {}};
  // The control plane's QUIC settings, for a test that sets them before it starts it; none: the
  // loopback ones.
  std::optional<transport::TransportSettings> control_transport_;
  std::optional<transport::Endpoint> control_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  // What the control plane does with each stream; a test may change it between questions.
  std::shared_ptr<Behaviour> behaviour_ = std::make_shared<Behaviour>();
  std::shared_ptr<Signal> heard_ = std::make_shared<Signal>(io_.get_executor(), 1);

private:
  transport::Endpoint bind(const DeviceKey& key, std::vector<std::string> protocols,
                           std::optional<transport::TransportSettings> settings = std::nullopt) {
    return testing::bind_loopback_endpoint(io_.get_executor(), key, std::move(protocols), lookup_,
                                           std::move(settings));
  }

  static asio::awaitable<void> close_all(transport::Endpoint node,
                                         std::optional<transport::Endpoint> control) {
    co_await node.close();
    if (control) {
      co_await control->close();
    }
  }
};

} // namespace quorvel::mesh::testing
