#pragma once
// The yardstick of the benchmarks above the transport: one QUIC stream between two loopback
// endpoints, each on a thread of its own, moving bytes from memory to memory as fast as they
// go, with nothing on either side but the stream.

#include "quorvel/transport/testing/io_thread.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace quorvel::transport::testing {

class RawStreamLink {
public:
  // Binds both endpoints and connects them.
  static base::Result<std::unique_ptr<RawStreamLink>> open();
  RawStreamLink(const RawStreamLink&) = delete;
  RawStreamLink& operator=(const RawStreamLink&) = delete;
  ~RawStreamLink();

  // Sends `bytes` bytes, `sample` repeated, on a new stream in writes of at most 1 MiB, reads
  // them on the other side into a buffer of 1 MiB and drops them; fails when any went
  // missing.
  base::Result<void> move(std::uint64_t bytes, base::ByteView sample);

private:
  RawStreamLink() = default;

  IoThread receiver_;
  IoThread sender_;
  std::optional<Endpoint> server_;
  std::optional<Endpoint> client_;
  std::optional<Connection> dialled_;
  std::optional<Connection> answered_;
};

// The body of a benchmark of the raw stream (`State` is Google Benchmark's): `bytes` of
// `sample` moved once per iteration, counted as bytes processed.
template <class State>
void run_raw_stream_benchmark(State& state, std::uint64_t bytes, base::ByteView sample) {
  auto link = RawStreamLink::open();
  if (!link) {
    state.SkipWithError("connecting the endpoints");
    return;
  }
  for (auto _ : state) {
    if (!(*link)->move(bytes, sample)) {
      state.SkipWithError("the transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

} // namespace quorvel::transport::testing
