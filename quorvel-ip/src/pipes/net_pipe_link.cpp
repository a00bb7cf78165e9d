/*
 * Keeps one connection to the network helper going for as long as an adapter is wanted. A spawned
 * task connects, agrees on a version, opens the gate and runs the pump; afterwards it shuts the
 * gate, publishes the reason and tries again after a pause. Senders work outside that task: under
 * the gate's lock they queue packets, which are dropped unless a connection is open and its
 * adapter confirmed. The task and the returned link share the gate and the watches.
 */
#include "quorvel/ip/pipes/net_pipe_link.h"

#include "pipes/net_pipe_pump.h"

#include "quorvel/ip/packets/block_translation.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/base/log.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <span>
#include <utility>

namespace quorvel::ip {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const base::log::Logger& link_log() {
  static const base::log::Logger logger{"quorvel_mesh::ip"};
  return logger;
}

// Everything the link task owns for its lifetime.
struct LinkTask {
  // Not owned: the clock must outlive the spawned task.
  base::Clock* clock;
  NetLinkTarget target;
  std::shared_ptr<const base::WatchValue<AdapterValue>> adapter;
  NetSettings settings;
  std::shared_ptr<IncomingPackets> incoming;
  NetLinkWatches watches;
  std::shared_ptr<PacketGate> gate;
};

// How one attempt ended: in an older version, with a failure, or (neither) with a pump that
// ended without error.
struct AttemptEnd {
  std::optional<std::uint16_t> older;
  std::optional<base::Error> failure;
};

AttemptEnd failed(base::Error error) {
  return {std::nullopt, std::move(error)};
}

base::Error hung_up(base::Error cause) {
  return std::move(cause).context("{}", NET_SERVICE_HUNG_UP);
}

base::Error text_error(std::string_view text, base::ErrorKind kind = base::ErrorKind::Other) {
  return base::Error(std::string(text), kind);
}

// The answer to the introduction, within its limit.
asio::awaitable<base::Result<LocalItem<NetReply>>> read_answer(detail::PipeReader& reader,
                                                               base::Clock& clock) {
  // Whichever side finishes first cancels the other, so a silent helper cannot hold the attempt
  // beyond the limit. Index 1 means that the wait ended first.
  auto raced =
      co_await (read_local_frame<NetReply>(reader) || clock.wait_for(NET_LINK_ANSWER_LIMIT));
  if (raced.index() == 1) {
    co_return text_error(NET_SERVICE_NO_ANSWER, base::ErrorKind::TimedOut);
  }
  co_return std::move(std::get<0>(raced));
}

// What the answer to an introduction offering `version` means: go on (nothing), an older
// version, or a failure.
std::optional<AttemptEnd> judge_answer(const LocalItem<NetReply>& answer, std::uint16_t version) {
  if (std::holds_alternative<Packet>(answer)) {
    return failed(text_error(NET_SERVICE_UNEXPECTED, base::ErrorKind::InvalidData));
  }
  return std::visit(
      base::Overloaded{
          [&](const NetReply::Version& answered) -> std::optional<AttemptEnd> {
            if (answered.version == version) {
              return std::nullopt;
            }
            // If 5 was offered, an answer of 3 is tried next, while 0 and 6 are failures. An older
            // version is therefore strictly lower than the offer, so a chain of immediate retries
            // must come to an end.
            if (answered.version == 0 || answered.version > version) {
              return failed(text_error(NET_SERVICE_OTHER_VERSION, base::ErrorKind::InvalidData));
            }
            return AttemptEnd{answered.version, std::nullopt};
          },
          [](const NetReply::Failure& failure) -> std::optional<AttemptEnd> {
            return failed(base::Error(failure.text));
          },
          [](const auto&) -> std::optional<AttemptEnd> {
            return failed(text_error(NET_SERVICE_UNEXPECTED, base::ErrorKind::InvalidData));
          },
      },
      std::get<NetReply>(answer).value);
}

// Makes one connection and stays in it until the pump ends. The stream, reader, queue and slot are
// locals that the pump uses by reference, so they must live until it has returned.
asio::awaitable<AttemptEnd> attempt(LinkTask& task, std::uint16_t version) {
  auto stream = co_await sys::connect_administrators_pipe(task.target.pipe);
  if (!stream) {
    // No pipe: the helper is not installed or its service does not run.
    if (stream.error().is(base::ErrorKind::NotFound) ||
        stream.error().is(base::ErrorKind::ConnectionRefused)) {
      co_return failed(text_error(NET_SERVICE_NOT_RUNNING));
    }
    co_return failed(std::move(stream.error()));
  }
  // The pump must go on with this same reader, because reading the answer may already have
  // buffered frames that follow it.
  detail::PipeReader reader(*stream, detail::PIPE_READ_BUFFER);

  base::Bytes introduction;
  const NetRequest hello{NetRequest::Introduction{NetHello{version, task.target.role}}};
  if (auto encoded = write_local_frame<NetRequest>(introduction, hello); !encoded) {
    co_return failed(hung_up(std::move(encoded.error())));
  }
  auto [write_error, written] = co_await asio::async_write(*stream, asio::buffer(introduction),
                                                           asio::as_tuple(asio::use_awaitable));
  if (write_error) {
    co_return failed(hung_up(base::error_from_code(write_error)));
  }
  auto answer = co_await read_answer(reader, *task.clock);
  if (!answer) {
    co_return failed(hung_up(std::move(answer.error())));
  }
  if (std::optional<AttemptEnd> end = judge_answer(*answer, version)) {
    co_return std::move(*end);
  }

  auto outgoing =
      std::make_shared<OutgoingQueue>(co_await asio::this_coro::executor, NET_LINK_QUEUE_ITEMS);
  detail::AdapterSlot slot;
  {
    // Opened only once the version is agreed, and not yet ready: packets are dropped until a
    // status from the helper confirms an adapter and sets the two blocks. The count restarts with
    // the new, empty queue.
    std::lock_guard lock(task.gate->mu);
    task.gate->open = PacketGate::Open{outgoing, false, {}, {}};
    task.gate->queued_packets = 0;
  }
  auto pumped = co_await detail::run_net_pipe_pump(
      detail::PumpParts{version, *stream, reader, *outgoing, slot, *task.gate, task.watches,
                        *task.adapter, task.settings, *task.incoming});
  // Packets handed in from now on find the queue closed.
  outgoing->close();
  if (!pumped) {
    co_return failed(std::move(pumped.error()));
  }
  // With neither field set, the link reports NET_SERVICE_STOPPED.
  co_return AttemptEnd{};
}

// Replaces a watch's value only when it differs, so that a lasting cause wakes nobody again.
template <class T> void publish_changed(base::WatchValue<T>& watch, T value) {
  if (watch.current().value != value) {
    watch.set(std::move(value));
  }
}

void close_watches(const NetLinkWatches& watches) {
  watches.status->close();
  watches.list->close();
  watches.record->close();
}

// Ends without error once the adapter source has closed, and with an error when the wait for an
// adapter or the retry pause fails. Each return closes the watches first, as nothing more will be
// published.
asio::awaitable<base::Result<void>> run_net_pipe_link(LinkTask task) {
  std::uint16_t offer = NET_PROTOCOL_VERSION;
  for (;;) {
    auto wanted = task.adapter->current();
    // No connection is made while no adapter is wanted. A source that closed while still holding a
    // value passes this loop and is caught after the attempt.
    while (!wanted.value) {
      if (wanted.closed) {
        close_watches(task.watches);
        co_return base::ok();
      }
      auto next = co_await task.adapter->changed_since(wanted.version);
      if (!next) {
        close_watches(task.watches);
        co_return std::move(next.error());
      }
      wanted = std::move(*next);
    }

    // An older version holds for one attempt only: after an offer of 5 answered with 3, the next
    // attempt offers 3 and the one after it starts from 5 again.
    const std::uint16_t version = std::exchange(offer, NET_PROTOCOL_VERSION);
    AttemptEnd end = co_await attempt(task, version);
    {
      // Done after every outcome, so that senders find no room and the gate lets go of the ended
      // connection's queue.
      std::lock_guard lock(task.gate->mu);
      task.gate->open.reset();
    }
    // Tested before the version retry and the pause, so a closed source ends the link at once.
    if (task.adapter->current().closed) {
      close_watches(task.watches);
      co_return base::ok();
    }
    // Goes round without a pause or a new status, so watchers do not see the change of version as
    // a failure.
    if (end.older) {
      link_log()
          .with("version", *end.older)
          .info("quorvel-net is older; connecting with its version");
      offer = *end.older;
      continue;
    }
    publish_changed(*task.watches.list, {});
    publish_changed(*task.watches.record, {});
    publish_changed(
        *task.watches.status,
        NetLinkStatus(end.failure ? end.failure->chain_text() : std::string(NET_SERVICE_STOPPED)));
    // Without this pause, a helper that is not running would be tried in a tight loop.
    if (auto paused = co_await task.clock->wait_for(NET_LINK_RETRY_PAUSE); !paused) {
      close_watches(task.watches);
      co_return std::move(paused.error());
    }
  }
}

template <class T> std::shared_ptr<base::WatchValue<T>> constant(T value) {
  auto watch = std::make_shared<base::WatchValue<T>>(std::move(value));
  watch->close();
  return watch;
}

} // namespace

// These match what the settings sender assumes at the start of a connection, so it sends only the
// adapter value. Being closed, they never cause another pass.
NetSettings constant_net_settings() {
  return {constant(NetRequest::Names{}), constant(std::vector<proto::Subnet>{}),
          constant(ExitSetting{}), constant(std::vector<base::Bytes>{}), constant(false)};
}

NetPipeLink start_net_pipe_link(asio::any_io_executor executor, base::Clock& clock,
                                NetLinkTarget target,
                                std::shared_ptr<const base::WatchValue<AdapterValue>> adapter,
                                NetSettings settings, std::shared_ptr<IncomingPackets> incoming) {
  NetPipeLink link{std::make_shared<PacketGate>(),
                   {std::make_shared<base::WatchValue<NetLinkStatus>>(NetLinkStatus(std::string())),
                    std::make_shared<base::WatchValue<std::vector<NetworkOutcome>>>(),
                    std::make_shared<base::WatchValue<std::optional<NetReply::ExitStatus>>>()}};
  // The task holds its own shares of the gate and the watches, so they stay valid even if the
  // caller drops the link.
  LinkTask task{
      &clock,       std::move(target), std::move(adapter), std::move(settings), std::move(incoming),
      link.watches, link.gate};
  base::spawn(
      executor, "net pipe link", run_net_pipe_link(std::move(task)), [](base::Result<void> ended) {
        if (!ended && !ended.error().is(base::ErrorKind::Cancelled)) {
          link_log().warn("the link to the network service ended: {}", ended.error().chain_text());
        }
      });
  return link;
}

namespace {

// How many packets the open connection's queue takes now: none while no connection has its
// adapter confirmed. The gate's lock is held.
std::size_t room_for_packets(const PacketGate& gate) {
  if (!gate.open || !gate.open->ready) {
    return 0;
  }
  // The min keeps the unsigned subtraction from wrapping should the count ever exceed the limit.
  return NET_LINK_QUEUE_ITEMS - std::min(gate.queued_packets.load(), NET_LINK_QUEUE_ITEMS);
}

// Moves the packets into the adapter's block; the gate's lock is held and the gate is open.
void translate_outgoing(const PacketGate& gate, std::span<base::Bytes> packets) {
  const PacketGate::Open& open = *gate.open;
  if (open.requested_block == open.actual_block) {
    return;
  }
  for (base::Bytes& packet : packets) {
    translate_ipv4_block(packet, open.requested_block, open.actual_block);
  }
}

// Queues `item`, which holds `count` packets, without waiting: a full or closed queue drops it.
// The gate's lock is held and the gate is open.
void queue_packets(PacketGate& gate, std::size_t count, OutgoingItem item) {
  // Requests share this queue without being counted, so it can be full although there is room for
  // packets. Only a successful send is added, since the writer subtracts only what it takes out.
  if (gate.open->outgoing->try_send(boost::system::error_code{}, std::move(item))) {
    gate.queued_packets += count;
  }
}

} // namespace

void send_packet_to_net_pipe(const NetPipeLink& link, base::Bytes packet) {
  PacketGate& gate = *link.gate;
  // Held until the packet is queued, so that the connection and its blocks cannot change between
  // the test, the translation and the send.
  std::lock_guard lock(gate.mu);
  if (room_for_packets(gate) == 0) {
    return;
  }
  translate_outgoing(gate, std::span(&packet, 1));
  queue_packets(gate, 1, Packet{std::move(packet)});
}

void send_packets_to_net_pipe(const NetPipeLink& link, std::vector<base::Bytes> packets) {
  PacketGate& gate = *link.gate;
  std::lock_guard lock(gate.mu);
  // Keeps the front and drops the tail: with room for 3, a list of 5 loses its last 2. Room is
  // counted in packets, so a long run cannot pass the limit as a single queue item.
  packets.resize(std::min(packets.size(), room_for_packets(gate)));
  if (packets.empty()) {
    return;
  }
  translate_outgoing(gate, packets);
  const std::size_t count = packets.size();
  queue_packets(gate, count,
                count == 1 ? OutgoingItem(Packet{std::move(packets.front())})
                           : OutgoingItem(PacketRun{std::move(packets)}));
}

} // namespace quorvel::ip
