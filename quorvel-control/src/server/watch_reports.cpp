/*
 * Writes stream-reported connection halves to the store and marks them unknown once the stream is
 * released. Both store jobs go to the store's strand, and a failure there is only logged as a
 * warning.
 */
#include "quorvel/control/server/watch_reports.h"

#include "program/map_log.h"

#include "quorvel/control/networks/store/connection_map.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/post.hpp>

#include <utility>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

} // namespace

asio::awaitable<void> store_connection_half(ServedStore store, base::Clock& clock,
                                            const StreamRegistration& stream, proto::Half half) {
  stream.reports().store(true);
  // The job owns its values, and the time is read before it is queued, so a wait on the strand
  // does not shift it.
  auto keep = [shared = store.store, network = stream.network(), sender = stream.device(),
               number = stream.number(), half = std::move(half), now_ms = clock.unix_time_ms()] {
    return put_connection_halves(*shared, network, sender, number, half, now_ms);
  };
  base::Result<bool> kept = co_await base::run_blocking(store.strand, std::move(keep));
  if (!kept) {
    map_logger()
        .with("device", stream.device().to_string())
        .warn(KEEPING_HALF_FAILED, kept.error().chain_text());
  }
}

void release_watch_stream(WatchStreams& streams, const ServedStore& store, base::Clock& clock,
                          const crypto::EndpointId& id, std::uint64_t number) {
  streams.remove(id, number);
  // Nobody waits for this job, so it carries its own copy of the store pointer, and its failure
  // can only be logged.
  asio::post(store.strand, [store = store.store, id, number, now_ms = clock.unix_time_ms()] {
    base::Result<std::uint64_t> marked = mark_stream_halves_unknown(*store, id, number, now_ms);
    if (!marked) {
      map_logger().warn(MARKING_HALVES_FAILED, marked.error().chain_text());
    }
  });
}

} // namespace quorvel::control
