// An agent stream moving 256 MiB as frames of 1 MiB between two endpoints on loopback, in
// the packed form and in the plain form, each side on a thread of its own: program-output
// text, and bytes that do not compress (as already compressed files are). bytes_per_second
// is the payload moved per second of real time; wire_bytes is what the sending endpoint put
// into UDP datagrams for the stream, and the cpu_s counters each side's CPU time. The packed text
// run also moves the same text once in the plain form, untimed, and reports the datagram bytes that
// packing saved.
//
// The slow-link runs move 100 MiB of the same text between two network namespaces joined by a
// veth pair whose both ends send at most 100 Mbit/s (a token bucket of tc on each end), once
// packed and once plain; they need root and skip otherwise.

#include "quorvel/mesh/agent_client/packed_stream.h"

#include "quorvel/mesh/testing/sample_data.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/io_thread.h"
#include "quorvel/transport/testing/netns.h"

#include "quorvel/proto/frame.h"

#include "quorvel/base/testing/bench_pairs.h"
#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {
namespace asio = boost::asio;

constexpr std::uint64_t TRANSFER_BYTES = std::uint64_t{256} << 20;
// Pairs of transfers, one plain and one packed, of a run that compares the two forms.
constexpr int PAIRS = 9;
constexpr std::uint64_t SLOW_LINK_TRANSFER_BYTES = std::uint64_t{100} << 20;
// The rate of the slow link, and its token bucket: the burst and how long a packet may wait.
constexpr const char* SLOW_LINK_BUCKET = "rate 100mbit burst 64kb latency 50ms";
// The addresses of the slow link's namespaces; any pair not taken by another run at once.
constexpr int SLOW_LINK_INDEX = 41;
constexpr std::size_t FRAME_BODY = std::size_t{1} << 20;
// The sample repeats every 16 MiB, far beyond the compressor's window.
constexpr std::size_t STREAM_SAMPLE_BYTES = std::size_t{16} << 20;
constexpr const char* PACKED_PROTOCOL = "quorvel/packed-bench/1";

enum class Form { Plain, Packed };
enum class Data { Text, Incompressible };

using transport::testing::close_endpoint;
using transport::testing::IoThread;
using transport::testing::optional_of;

const base::Bytes& sample(Data data) {
  static const base::Bytes text = testing::sample_text(STREAM_SAMPLE_BYTES);
  static const base::Bytes incompressible = testing::random_bytes(STREAM_SAMPLE_BYTES);
  return data == Data::Text ? text : incompressible;
}

asio::awaitable<base::Result<void>> send_frames(transport::Connection connection, Form form,
                                                Data data, std::uint64_t total) {
  auto stream = co_await connection.open_bi();
  if (!stream) {
    co_return stream.error();
  }
  auto halves = std::move(*stream).split();
  PackedSend send = form == Form::Packed ? PackedSend::packed(std::move(halves.first))
                                         : PackedSend::plain(std::move(halves.first));
  const base::Bytes& bytes = sample(data);
  for (std::uint64_t sent = 0; sent < total; sent += FRAME_BODY) {
    const std::size_t at = sent % bytes.size();
    if (auto written =
            co_await proto::write_frame(send, base::ByteView(bytes).subspan(at, FRAME_BODY));
        !written) {
      co_return written.error();
    }
  }
  co_return co_await send.finish();
}

asio::awaitable<base::Result<std::uint64_t>> receive_frames(transport::Connection connection,
                                                            Form form, std::uint64_t total) {
  auto stream = co_await connection.accept_bi();
  if (!stream) {
    co_return stream.error();
  }
  auto halves = std::move(*stream).split();
  PackedRecv recv = form == Form::Packed ? PackedRecv::packed(std::move(halves.second))
                                         : PackedRecv::plain(std::move(halves.second));
  std::uint64_t received = 0;
  for (;;) {
    auto frame = co_await proto::read_frame(recv, proto::MAX_FRAME_LEN);
    if (!frame) {
      // The sender's finish ends the stream between frames.
      if (frame.error().kind() == base::ErrorKind::UnexpectedEof && received == total) {
        co_return received;
      }
      co_return frame.error();
    }
    received += frame->size();
  }
}

asio::awaitable<std::uint64_t> sent_bytes(transport::Connection connection) {
  co_return (co_await connection.stats()).tx_bytes;
}

asio::awaitable<base::Result<transport::Connection>> accept_one(transport::Endpoint server) {
  auto incoming = co_await server.accept();
  if (!incoming) {
    co_return incoming.error();
  }
  co_return co_await incoming->established();
}

// Moves the transfer once; gives the datagram bytes the sender sent for it, or nothing.
std::optional<std::uint64_t> transfer(IoThread& sender, IoThread& receiver,
                                      const transport::Connection& dialled,
                                      const transport::Connection& answered, Form form, Data data,
                                      std::uint64_t total = TRANSFER_BYTES) {
  const std::uint64_t before = sender.run(sent_bytes(dialled));
  auto got = asio::co_spawn(receiver.io, optional_of(receive_frames(answered, form, total)),
                            asio::use_future);
  auto sent = sender.run(send_frames(dialled, form, data, total));
  auto received = got.get();
  if (!sent || !received || !*received) {
    return std::nullopt;
  }
  return sender.run(sent_bytes(dialled)) - before;
}

// Two endpoints, each run by a thread of its own, and once connected one connection between
// them. The endpoints close with the link.
struct Link {
  IoThread receiver;
  IoThread sender;
  std::optional<transport::Endpoint> server;
  std::optional<transport::Endpoint> client;
  std::optional<transport::Connection> dialled;
  std::optional<transport::Connection> answered;

  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    if (client) {
      sender.run(close_endpoint(*client));
    }
    if (server) {
      receiver.run(close_endpoint(*server));
    }
  }

  // Connects the bound endpoints; false when that fails.
  bool connect() {
    auto accepted =
        std::async(std::launch::async, [&] { return receiver.run(accept_one(*server)); });
    auto made =
        sender.run(client->connect(server->id(), server->local_addresses(), {PACKED_PROTOCOL}));
    if (!made) {
      // The accept waits for a connection that will not come.
      receiver.run(close_endpoint(*server));
      server.reset();
    }
    auto took = accepted.get();
    if (!made || !took) {
      return false;
    }
    dialled = std::move(*made);
    answered = std::move(*took);
    return true;
  }

  std::optional<std::uint64_t> transfer(Form form, Data data,
                                        std::uint64_t total = TRANSFER_BYTES) {
    return mesh::transfer(sender, receiver, *dialled, *answered, form, data, total);
  }
};

// Binds both endpoints of `link` on loopback and connects them; false when that fails.
bool connect_on_loopback(Link& link) {
  auto server =
      transport::Endpoint::bind(link.receiver.io.get_executor(), *transport::SecretKey::generate(),
                                transport::testing::loopback_config({PACKED_PROTOCOL}));
  auto client =
      transport::Endpoint::bind(link.sender.io.get_executor(), *transport::SecretKey::generate(),
                                transport::testing::loopback_config({}));
  if (server) {
    link.server = std::move(*server);
  }
  if (client) {
    link.client = std::move(*client);
  }
  return link.server && link.client && link.connect();
}

void BM_AgentStream(benchmark::State& state, Form form, Data data) {
  (void)sample(data);
  Link link;
  if (!connect_on_loopback(link)) {
    state.SkipWithError("connecting the endpoints");
    return;
  }
  IoThread& sender = link.sender;
  IoThread& receiver = link.receiver;

  std::uint64_t wire = 0;
  const double sender_start = transport::testing::cpu_seconds(sender.cpu_clock());
  const double receiver_start = transport::testing::cpu_seconds(receiver.cpu_clock());
  for (auto _ : state) {
    auto sent = link.transfer(form, data);
    if (!sent) {
      state.SkipWithError("the transfer failed");
      break;
    }
    wire += *sent;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(TRANSFER_BYTES * state.iterations()));
  state.counters["wire_bytes"] = static_cast<double>(wire) / iterations;
  state.counters["sender_cpu_s"] =
      (transport::testing::cpu_seconds(sender.cpu_clock()) - sender_start) / iterations;
  state.counters["receiver_cpu_s"] =
      (transport::testing::cpu_seconds(receiver.cpu_clock()) - receiver_start) / iterations;
  if (form == Form::Packed && data == Data::Text) {
    auto plain = link.transfer(Form::Plain, data);
    if (plain) {
      state.counters["wire_bytes_saved"] =
          static_cast<double>(*plain) - static_cast<double>(wire) / iterations;
    }
  }
}

// Pairs of transfers of `data`, one plain and one packed on the same connection, right after
// each other and in turns which goes first, so that both forms of a pair meet the same load of
// the machine. packed_vs_plain is the median over the pairs of the packed transfer's throughput
// against the plain one's, lowest_pair the lowest; the cpu counters are both sides' CPU time
// of all packed transfers against that of all plain ones.
void BM_AgentStreamPairs(benchmark::State& state, Data data) {
  (void)sample(data);
  Link link;
  if (!connect_on_loopback(link)) {
    state.SkipWithError("connecting the endpoints");
    return;
  }
  const auto cpu = [&link] {
    return transport::testing::cpu_seconds(link.sender.cpu_clock()) +
           transport::testing::cpu_seconds(link.receiver.cpu_clock());
  };
  std::array<double, 2> cpu_seconds{};
  for (auto _ : state) {
    // Way 0 packed, way 1 plain.
    const base::testing::PairedSeconds paired =
        base::testing::measure_pairs(PAIRS, [&](int way) -> std::optional<double> {
          const double cpu_start = cpu();
          const std::optional<double> took = base::testing::seconds_of(
              [&] { return link.transfer(way == 0 ? Form::Packed : Form::Plain, data); });
          cpu_seconds[way] += cpu() - cpu_start;
          return took;
        });
    if (paired.ratios.size() != PAIRS) {
      state.SkipWithError("the transfer failed");
      return;
    }
    base::testing::report_pairs(state, paired, "packed_vs_plain", TRANSFER_BYTES,
                                {"packed_bytes_per_second", "plain_bytes_per_second"});
    state.counters["packed_cpu_vs_plain"] = cpu_seconds[0] / cpu_seconds[1];
  }
}

// Binds an endpoint serving `protocols` on `address` of namespace `name`, run by `thread`.
std::optional<transport::Endpoint> bind_in(const std::string& name, const std::string& address,
                                           IoThread& thread, std::vector<std::string> protocols) {
  transport::EndpointConfig config;
  config.protocols = std::move(protocols);
  config.bind = {{*base::IpAddress::parse(address), 0}};
  std::optional<transport::Endpoint> bound;
  transport::testing::NamespacePair::in_namespace(name, [&] {
    auto made = transport::Endpoint::bind(thread.io.get_executor(),
                                          *transport::SecretKey::generate(), config);
    if (made) {
      bound = std::move(*made);
    }
  });
  return bound;
}

void BM_SlowLinkStream(benchmark::State& state, Form form) {
  (void)sample(Data::Text);
  transport::testing::NamespacePair link(SLOW_LINK_INDEX);
  if (!link.available()) {
    state.SkipWithError(link.unavailable_reason().c_str());
    return;
  }
  for (const std::string& name : {link.first(), link.second()}) {
    // Each namespace holds one end of the pair, its only veth link.
    if (!transport::testing::NamespacePair::run_in(
            name, "sh -c 'tc qdisc add dev \"$(ip -br link show type veth | cut -d@ -f1)\" root "
                  "tbf " +
                      std::string(SLOW_LINK_BUCKET) + "'")) {
      state.SkipWithError("limiting the link's rate with tc");
      return;
    }
  }
  Link slow;
  slow.server = bind_in(link.second(), link.second_v4(), slow.receiver, {PACKED_PROTOCOL});
  slow.client = bind_in(link.first(), link.first_v4(), slow.sender, {});
  if (!slow.server || !slow.client) {
    state.SkipWithError("binding the endpoints in their namespaces");
    return;
  }
  if (!slow.connect()) {
    state.SkipWithError("connecting the endpoints over the slow link");
    return;
  }
  std::uint64_t wire = 0;
  for (auto _ : state) {
    auto sent = slow.transfer(form, Data::Text, SLOW_LINK_TRANSFER_BYTES);
    if (!sent) {
      state.SkipWithError("the transfer failed");
      break;
    }
    wire += *sent;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(SLOW_LINK_TRANSFER_BYTES * state.iterations()));
  state.counters["wire_bytes"] =
      static_cast<double>(wire) / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(BM_AgentStream, plain_text, Form::Plain, Data::Text)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AgentStream, packed_text, Form::Packed, Data::Text)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AgentStreamPairs, incompressible, Data::Incompressible)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

QUORVEL_BENCH_RATIO(packed_text_vs_plain, "BM_AgentStream/packed_text/iterations:1/real_time",
                    "BM_AgentStream/plain_text/iterations:1/real_time",
                    quorvel::base::testing::RatioOf::Throughput);
QUORVEL_BENCH_MEASURED_RATIO(packed_incompressible_vs_plain,
                             "BM_AgentStreamPairs/incompressible/iterations:1/real_time",
                             "packed_vs_plain");

BENCHMARK_CAPTURE(BM_SlowLinkStream, plain_text_100mbit, Form::Plain)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SlowLinkStream, packed_text_100mbit, Form::Packed)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

QUORVEL_BENCH_RATIO(packed_text_vs_plain_100mbit,
                    "BM_SlowLinkStream/packed_text_100mbit/iterations:1/real_time",
                    "BM_SlowLinkStream/plain_text_100mbit/iterations:1/real_time",
                    quorvel::base::testing::RatioOf::Throughput);
QUORVEL_BENCH_FIGURE(packed_text_wire_bytes_saved,
                     "BM_AgentStream/packed_text/iterations:1/real_time", "wire_bytes_saved");

} // namespace
} // namespace quorvel::mesh
