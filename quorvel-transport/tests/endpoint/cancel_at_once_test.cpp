#include "connection_checks.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

// A wait cancelled at once after it started, while its start is still on its way to the
// endpoint's strand, ends as cancelled: for every kind of wait that parks, with the strand on
// the waiting task's own thread and on another.
namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using boost::system::error_code;
using namespace checks;
using testing::run;

enum class Outcome { Cancelled, Completed, Failed };

const char* name_of(Outcome outcome) {
  switch (outcome) {
  case Outcome::Cancelled:
    return "cancelled";
  case Outcome::Completed:
    return "completed";
  case Outcome::Failed:
    return "failed";
  }
  return "?";
}

template <class T> Outcome outcome_of(const base::Result<T>& got) {
  if (got) {
    return Outcome::Completed;
  }
  if (!got.error().is(base::ErrorKind::Cancelled)) {
    ADD_FAILURE() << got.error().chain_text();
  }
  return got.error().is(base::ErrorKind::Cancelled) ? Outcome::Cancelled : Outcome::Failed;
}

Outcome outcome_of(const error_code& code) {
  if (!code) {
    return Outcome::Completed;
  }
  return code == asio::error::operation_aborted ? Outcome::Cancelled : Outcome::Failed;
}

// What the waits work on: a connection between two endpoints and a stream the client opened.
// The server takes two streams of each kind and 4 KiB on each, and the client buffers 16 KiB
// per stream, so opening and writing come to wait soon.
struct Scene {
  Endpoint server;
  Endpoint client;
  std::optional<testing::ConnectedPair> pair;
  std::optional<BiStream> stream;
  TransportAddresses addresses;
  std::uint64_t report = 0;
  // What the waits that had to try again got on the way.
  std::vector<SendStream> opened_uni;
  std::vector<BiStream> opened_bi;
};

asio::awaitable<Outcome> endpoint_closed(Scene& scene) {
  auto got = co_await scene.server.closed();
  co_return outcome_of(got);
}

asio::awaitable<Outcome> endpoint_accept(Scene& scene) {
  auto got = co_await scene.server.accept();
  co_return outcome_of(got);
}

asio::awaitable<Outcome> addresses_changed(Scene& scene) {
  auto got = co_await scene.server.addresses_changed(scene.addresses);
  if (got) {
    scene.addresses = *got;
  }
  co_return outcome_of(got);
}

asio::awaitable<Outcome> net_report_after(Scene& scene) {
  auto got = co_await scene.server.net_report_after(scene.report);
  if (got) {
    scene.report = got->number;
  }
  co_return outcome_of(got);
}

// The client serves no protocol, so it ignores the handshake and the connection never comes up.
asio::awaitable<Outcome> connect_unanswered(Scene& scene) {
  auto got = co_await scene.server.connect(scene.client.id(), scene.client.local_addresses(),
                                           protocols_of(TEST_PROTOCOL));
  co_return outcome_of(got);
}

asio::awaitable<Outcome> connection_closed(Scene& scene) {
  auto got = co_await scene.pair->server.closed();
  co_return outcome_of(got);
}

asio::awaitable<Outcome> weak_connection_closed(Scene& scene) {
  WeakConnection weak(scene.pair->client);
  auto got = co_await weak.closed();
  co_return outcome_of(got);
}

asio::awaitable<Outcome> accept_uni(Scene& scene) {
  auto got = co_await scene.pair->server.accept_uni();
  co_return outcome_of(got);
}

asio::awaitable<Outcome> accept_bi(Scene& scene) {
  auto got = co_await scene.pair->server.accept_bi();
  co_return outcome_of(got);
}

asio::awaitable<Outcome> open_uni(Scene& scene) {
  auto got = co_await scene.pair->client.open_uni();
  if (got) {
    scene.opened_uni.push_back(std::move(*got));
  }
  co_return outcome_of(got);
}

asio::awaitable<Outcome> open_bi(Scene& scene) {
  auto got = co_await scene.pair->client.open_bi();
  if (got) {
    scene.opened_bi.push_back(std::move(*got));
  }
  co_return outcome_of(got);
}

asio::awaitable<Outcome> read_datagram(Scene& scene) {
  auto got = co_await scene.pair->server.read_datagram();
  co_return outcome_of(got);
}

asio::awaitable<Outcome> stream_read(Scene& scene) {
  std::vector<std::uint8_t> into(1024);
  auto [code, n] = co_await scene.stream->async_read_some(asio::buffer(into),
                                                          asio::as_tuple(asio::use_awaitable));
  co_return outcome_of(code);
}

asio::awaitable<Outcome> stream_write(Scene& scene) {
  std::vector<std::uint8_t> block(64 * 1024, 0x5a);
  auto [code, n] = co_await scene.stream->async_write_some(asio::buffer(block),
                                                           asio::as_tuple(asio::use_awaitable));
  co_return outcome_of(code);
}

struct WaitCase {
  std::string_view name;
  asio::awaitable<Outcome> (*wait)(Scene&);
  // The wait may complete before it comes to wait (a stream opened while there is credit, a
  // write that finds room): it is started and cancelled again until it waited.
  bool until_it_waits = false;
};

void PrintTo(const WaitCase& c, std::ostream* out) {
  *out << c.name;
}

const WaitCase WAITS[] = {
    {"EndpointClosed", endpoint_closed},
    {"EndpointAccept", endpoint_accept},
    {"AddressesChanged", addresses_changed, true},
    {"NetReportAfter", net_report_after, true},
    {"ConnectUnanswered", connect_unanswered},
    {"ConnectionClosed", connection_closed},
    {"WeakConnectionClosed", weak_connection_closed},
    {"AcceptUni", accept_uni},
    {"AcceptBi", accept_bi},
    {"OpenUniWithoutCredit", open_uni, true},
    {"OpenBiWithoutCredit", open_bi, true},
    {"ReadDatagram", read_datagram},
    {"StreamRead", stream_read},
    {"StreamWriteWithoutRoom", stream_write, true},
};

// Keeps the pool's only thread busy until the promise given back is set, so nothing on the
// endpoints' strands runs meanwhile.
std::promise<void> hold(asio::thread_pool& pool) {
  std::promise<void> release;
  auto entered = std::make_shared<std::promise<void>>();
  auto held = entered->get_future();
  asio::post(pool, [until = release.get_future(), entered]() mutable {
    entered->set_value();
    until.wait();
  });
  held.wait();
  return release;
}

// Starts `wait` on this task's executor and cancels it before the endpoint's strand has run
// anything of it: the wait has only posted its start there.
asio::awaitable<Outcome> cancel_at_once(Scene& scene, asio::awaitable<Outcome> (*wait)(Scene&),
                                        asio::thread_pool* strand_thread) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer ended(executor, asio::steady_timer::time_point::max());
  std::optional<Outcome> outcome;
  asio::cancellation_signal cancel;
  std::optional<std::promise<void>> held;
  if (strand_thread != nullptr) {
    held = hold(*strand_thread);
  }
  // Runs on this executor, from this thread, up to the start it posts.
  asio::co_spawn(
      executor, wait(scene),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, Outcome got) {
        outcome = error ? Outcome::Failed : got;
        ended.cancel();
      }));
  cancel.emit(asio::cancellation_type::terminal);
  if (held) {
    held->set_value();
  }
  while (!outcome) {
    (void)co_await ended.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return *outcome;
}

asio::awaitable<void> set_up(Scene& scene) {
  auto pair =
      co_await testing::connect_pair(scene.client, scene.server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  scene.pair = std::move(*pair);
  auto stream = co_await scene.pair->client.open_bi();
  CO_ASSERT_OK(stream);
  scene.stream = std::move(*stream);
  scene.addresses = co_await scene.server.addresses();
  if (auto latest = co_await scene.server.net_report()) {
    scene.report = latest->number;
  }
}

asio::awaitable<void> close_both(Endpoint a, Endpoint b) {
  co_await a.close();
  co_await b.close();
}

class CancelledAtOnce : public ::testing::TestWithParam<std::tuple<WaitCase, bool>> {
protected:
  bool across_threads() const { return std::get<1>(GetParam()); }

  asio::any_io_executor endpoints_executor() {
    if (across_threads()) {
      strand_thread_.emplace(1);
      return strand_thread_->get_executor();
    }
    return app_.get_executor();
  }

  static Endpoint bind(asio::any_io_executor executor, EndpointConfig config) {
    auto endpoint = Endpoint::bind(executor, *SecretKey::generate(), std::move(config));
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }

  static EndpointConfig server_config() {
    auto config = testing::loopback_config(protocols_of(TEST_PROTOCOL));
    config.transport.max_bidi_streams = 2;
    config.transport.max_uni_streams = 2;
    config.transport.stream_window = 4096;
    return config;
  }

  static EndpointConfig client_config() {
    auto config = testing::loopback_config({});
    config.transport.stream_send_buffer = 16 * 1024;
    return config;
  }

  void SetUp() override {
    auto executor = endpoints_executor();
    scene_.emplace(Scene{bind(executor, server_config()), bind(executor, client_config())});
    ASSERT_TRUE(run(app_, set_up(*scene_)));
  }

  void TearDown() override {
    if (scene_) {
      run(app_, close_both(scene_->server, scene_->client));
      scene_.reset();
    }
    if (strand_thread_) {
      strand_thread_->join();
    }
  }

  asio::io_context app_;
  std::optional<asio::thread_pool> strand_thread_;
  std::optional<Scene> scene_;
};

asio::awaitable<void> cancel_until_it_waited(Scene& scene, WaitCase c,
                                             asio::thread_pool* strand_thread) {
  Outcome outcome = co_await cancel_at_once(scene, c.wait, strand_thread);
  while (c.until_it_waits && outcome == Outcome::Completed) {
    outcome = co_await cancel_at_once(scene, c.wait, strand_thread);
  }
  EXPECT_EQ(outcome, Outcome::Cancelled) << name_of(outcome);
}

TEST_P(CancelledAtOnce, EndsAsCancelled) {
  ASSERT_TRUE(scene_->pair && scene_->stream);
  asio::thread_pool* strand_thread = strand_thread_ ? &*strand_thread_ : nullptr;
  EXPECT_TRUE(run(app_, cancel_until_it_waited(*scene_, std::get<0>(GetParam()), strand_thread)));
}

INSTANTIATE_TEST_SUITE_P(EveryWait, CancelledAtOnce,
                         ::testing::Combine(::testing::ValuesIn(WAITS), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "AcrossThreads" : "OnOneThread");
                         });

} // namespace
} // namespace quorvel::transport
