#pragma once
// The traffic of one connection of the network helper's pipe, once it is introduced: three
// branches in the link's task, the first of which to end ends the connection.
//
// - The writer is the only writer on the pipe. It drains the outgoing queue in batches: one
//   write per batch, closed at 49152 bytes or when nothing more is waiting.
// - The reader passes the helper's packets to the owner in runs, one for the packets that each
//   fill of the read buffer brought, waiting while the owner's queue is full (so the pipe is
//   read no faster than the owner takes packets), publishes the helper's reports, and answers
//   its pings.
// - The settings sender sends each setting that differs from what it sent last on this
//   connection, and the adapter value in every pass; a pass follows every change of a source.

#include "quorvel/ip/pipes/net_pipe_link.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffered_read_stream.hpp>

#include <cstdint>
#include <mutex>

namespace quorvel::ip::detail {

using PipeReader = boost::asio::buffered_read_stream<sys::LocalStream&>;

inline constexpr std::size_t PIPE_READ_BUFFER = 65536;
inline constexpr std::size_t PIPE_WRITE_BUFFER = 65536;
inline constexpr std::size_t PIPE_WRITE_BATCH = 49152;

// The adapter value last handed to the writer on this connection, which the next status
// answers.
struct AdapterSlot {
  std::mutex mu;
  AdapterValue value;
};

// What one connection's pump works with; every part outlives the pump.
struct PumpParts {
  std::uint16_t version; // in use on this connection
  sys::LocalStream& stream;
  PipeReader& reader;
  OutgoingQueue& outgoing;
  AdapterSlot& slot;
  PacketGate& gate;
  const NetLinkWatches& watches;
  const base::WatchValue<AdapterValue>& adapter;
  const NetSettings& settings;
  IncomingPackets& incoming;
};

// Runs the connection until a branch ends. Nothing when the owner stopped reading packets or
// the queue closed; otherwise the error that ended it: NET_SERVICE_STOPPED over the failed
// read, write or frame, NET_SERVICE_UNEXPECTED for a second version answer, or the text of the
// helper's failure.
boost::asio::awaitable<base::Result<void>> run_net_pipe_pump(PumpParts parts);

} // namespace quorvel::ip::detail
