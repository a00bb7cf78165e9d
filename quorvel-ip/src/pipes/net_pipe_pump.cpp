#include "pipes/net_pipe_pump.h"

#include "quorvel/ip/packets/block_translation.h"

#include "quorvel/base/notice.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/packet_awake.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <utility>
#include <vector>

namespace quorvel::ip::detail {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

base::Error stopped(base::Error cause) {
  return std::move(cause).context("{}", NET_SERVICE_STOPPED);
}

// Queues one message, waiting for room; false when the queue is closed. The caller names the
// request: g++ 12 destroys twice a temporary handed by value to a coroutine in a co_await.
asio::awaitable<bool> queue_message(OutgoingQueue& outgoing, NetRequest& request) {
  OutgoingItem item(std::move(request));
  auto [error] = co_await outgoing.async_send(boost::system::error_code{}, std::move(item),
                                              asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

// Appends the frames of one queued item to the batch, and lets the gate know that its packets
// left the queue.
base::Result<void> append_item(PumpParts& parts, base::Bytes& batch, const OutgoingItem& item) {
  return std::visit(
      base::Overloaded{
          [&](const Packet& packet) {
            parts.gate.queued_packets -= 1;
            return detail::append_local_frame(batch, FrameKind::Packet, packet.bytes);
          },
          [&](const NetRequest& request) {
            return write_local_frame<NetRequest>(batch, LocalItem<NetRequest>(request));
          },
          [&](const PacketRun& run) {
            parts.gate.queued_packets -= run.packets.size();
            for (const base::Bytes& packet : run.packets) {
              if (auto appended = detail::append_local_frame(batch, FrameKind::Packet, packet);
                  !appended) {
                return appended;
              }
            }
            return base::ok();
          },
      },
      item);
}

asio::awaitable<base::Result<void>> write_outgoing(PumpParts parts) {
  base::Bytes batch;
  batch.reserve(PIPE_WRITE_BUFFER);
  for (;;) {
    auto [closed, item] =
        co_await parts.outgoing.async_receive(asio::as_tuple(asio::use_awaitable));
    if (closed) {
      co_return base::ok();
    }
    for (;;) {
      if (auto appended = append_item(parts, batch, item); !appended) {
        co_return stopped(std::move(appended.error()));
      }
      if (batch.size() >= PIPE_WRITE_BATCH) {
        break;
      }
      bool more = false;
      parts.outgoing.try_receive([&](boost::system::error_code error, OutgoingItem next) {
        if (!error) {
          item = std::move(next);
          more = true;
        }
      });
      if (!more) {
        break;
      }
    }
    auto [error, written] = co_await asio::async_write(parts.stream, asio::buffer(batch),
                                                       asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return stopped(base::error_from_code(error));
    }
    batch.clear();
  }
}

// Stores the gate's state that a status from the helper makes of the adapter last sent.
void on_status(PumpParts& parts, const NetReply::Status& status) {
  AdapterValue sent;
  {
    std::lock_guard lock(parts.slot.mu);
    sent = parts.slot.value;
  }
  std::lock_guard lock(parts.gate.mu);
  if (!parts.gate.open) {
    return;
  }
  if (!sent) {
    parts.gate.open->ready = false;
    return;
  }
  parts.gate.open->ready = true;
  parts.gate.open->requested_block = sent->ipv4_block;
  parts.gate.open->actual_block = status.ipv4_range.value_or(sent->ipv4_block);
}

// Packets from the helper, moved back into the block the owner asked for.
void translate_incoming(PumpParts& parts, std::vector<base::Bytes>& packets) {
  base::Ipv4Address actual;
  base::Ipv4Address requested;
  {
    std::lock_guard lock(parts.gate.mu);
    if (!parts.gate.open || !parts.gate.open->ready ||
        parts.gate.open->actual_block == parts.gate.open->requested_block) {
      return;
    }
    actual = parts.gate.open->actual_block;
    requested = parts.gate.open->requested_block;
  }
  for (base::Bytes& packet : packets) {
    translate_ipv4_block(packet, actual, requested);
  }
}

// Hands the run to the owner, waiting only while its queue is full; false once the owner reads
// no more.
asio::awaitable<bool> hand_over(PumpParts& parts, std::vector<base::Bytes>& run) {
  if (run.empty()) {
    co_return true;
  }
  translate_incoming(parts, run);
  std::vector<base::Bytes> packets = std::exchange(run, {});
  if (parts.incoming.try_send(boost::system::error_code{}, std::move(packets))) {
    co_return true;
  }
  if (!parts.incoming.is_open()) {
    co_return false;
  }
  auto [closed] = co_await parts.incoming.async_send(
      boost::system::error_code{}, std::move(packets), asio::as_tuple(asio::use_awaitable));
  co_return !closed;
}

enum class ReplyHandled { Done, AnswerPing };

// Publishes what the helper reports; the errors end the connection.
base::Result<ReplyHandled> on_reply(PumpParts& parts, NetReply& reply) {
  return std::visit(
      base::Overloaded{
          [](NetReply::Version&) -> base::Result<ReplyHandled> {
            // The introduction is over; a second answer to it makes no sense.
            return base::Error(std::string(NET_SERVICE_UNEXPECTED), base::ErrorKind::InvalidData);
          },
          [&](NetReply::Status& status) -> base::Result<ReplyHandled> {
            on_status(parts, status);
            parts.watches.status->set(NetLinkStatus(std::move(status)));
            return ReplyHandled::Done;
          },
          [](NetReply::Failure& failure) -> base::Result<ReplyHandled> {
            return base::Error(std::move(failure.text));
          },
          [](NetReply::Ping&) -> base::Result<ReplyHandled> { return ReplyHandled::AnswerPing; },
          [&](NetReply::NetworkOutcomes& outcomes) -> base::Result<ReplyHandled> {
            parts.watches.list->set(std::move(outcomes.outcomes));
            return ReplyHandled::Done;
          },
          [&](NetReply::ExitStatus& exit) -> base::Result<ReplyHandled> {
            parts.watches.record->set(std::move(exit));
            return ReplyHandled::Done;
          },
      },
      reply.value);
}

asio::awaitable<base::Result<void>> read_incoming(PumpParts parts) {
  // The packets read whole from the buffer go to the owner together, before the pipe is read
  // again and before a report that came after them.
  std::vector<base::Bytes> run;
  for (;;) {
    if (!has_whole_local_frame(parts.reader) && !co_await hand_over(parts, run)) {
      co_return base::ok(); // the owner reads no more
    }
    auto item = co_await read_local_frame<NetReply>(parts.reader);
    if (!item) {
      co_return stopped(std::move(item.error()));
    }
    if (auto* packet = std::get_if<Packet>(&*item)) {
      base::note_packet_work();
      run.push_back(std::move(packet->bytes));
      continue;
    }
    if (!co_await hand_over(parts, run)) {
      co_return base::ok();
    }
    auto handled = on_reply(parts, std::get<NetReply>(*item));
    if (!handled) {
      co_return std::move(handled.error());
    }
    if (*handled == ReplyHandled::AnswerPing) {
      // A closed queue drops the answer; reading goes on.
      NetRequest request{NetRequest::Alive{}};
      (void)co_await queue_message(parts.outgoing, request);
    }
  }
}

// Completes once the source has a newer value than `seen`. A source that is closed can change
// no more: its wait never completes, and the others decide.
template <class T>
asio::awaitable<void> until_changed(const base::WatchValue<T>& source, std::uint64_t seen) {
  auto next = co_await source.changed_since(seen);
  if (!next || next->version != seen) {
    co_return;
  }
  base::Notice never(co_await asio::this_coro::executor);
  (void)co_await never.wait();
}

// Completes once the source has a newer value than `seen` or is closed.
template <class T>
asio::awaitable<void> until_changed_or_closed(const base::WatchValue<T>& source,
                                              std::uint64_t seen) {
  (void)co_await source.changed_since(seen);
}

// What the settings sender sent last on this connection, starting from what a link assumes
// before it has sent anything.
struct LastSent {
  NetRequest::Names names;
  std::vector<proto::Subnet> networks;
  ExitSetting exit;
  std::vector<base::Bytes> authorities;
  bool strict_subnets = false;
};

asio::awaitable<base::Result<void>> send_settings(PumpParts parts) {
  const NetSettings& settings = parts.settings;
  LastSent last;
  for (;;) {
    // Read every source first, so that a change made during the pass causes another one.
    const auto names = settings.names->current();
    const auto networks = settings.networks->current();
    const auto exit = settings.exit->current();
    const auto authorities = settings.authorities->current();
    const auto strict_subnets = settings.strict_subnets->current();
    const auto adapter = parts.adapter.current();

    if (names.value != last.names) {
      NetRequest request{names.value};
      if (!co_await queue_message(parts.outgoing, request)) {
        co_return base::ok();
      }
      last.names = names.value;
    }
    if (networks.value != last.networks) {
      NetRequest request{NetRequest::Networks{networks.value}};
      if (!co_await queue_message(parts.outgoing, request)) {
        co_return base::ok();
      }
      last.networks = networks.value;
    }
    // Unset says nothing; none and a wish are sent when they differ from the last one sent.
    if (exit.value && (!last.exit || *exit.value != *last.exit)) {
      NetRequest request{NetRequest::Exit{*exit.value}};
      if (!co_await queue_message(parts.outgoing, request)) {
        co_return base::ok();
      }
      last.exit = exit.value;
    }
    // A value that the version does not have is not remembered as sent, so it goes out on a
    // later connection that has it.
    if (authorities.value != last.authorities && parts.version >= NET_VERSION_AUTHORITIES) {
      NetRequest request{NetRequest::Authorities{authorities.value}};
      if (!co_await queue_message(parts.outgoing, request)) {
        co_return base::ok();
      }
      last.authorities = authorities.value;
    }
    if (strict_subnets.value != last.strict_subnets &&
        parts.version >= NET_VERSION_STRICT_SUBNETS) {
      NetRequest request{NetRequest::StrictSubnets{strict_subnets.value}};
      if (!co_await queue_message(parts.outgoing, request)) {
        co_return base::ok();
      }
      last.strict_subnets = strict_subnets.value;
    }
    {
      std::lock_guard lock(parts.slot.mu);
      parts.slot.value = adapter.value;
    }
    if (!adapter.value) {
      std::lock_guard lock(parts.gate.mu);
      if (parts.gate.open) {
        parts.gate.open->ready = false;
      }
    }
    NetRequest request{NetRequest::Adapter{adapter.value}};
    if (!co_await queue_message(parts.outgoing, request)) {
      co_return base::ok();
    }

    co_await (until_changed(*settings.names, names.version) ||
              until_changed(*settings.networks, networks.version) ||
              until_changed(*settings.exit, exit.version) ||
              until_changed(*settings.authorities, authorities.version) ||
              until_changed(*settings.strict_subnets, strict_subnets.version) ||
              // Its close may come after the last value was sent; it ends the connection.
              until_changed_or_closed(parts.adapter, adapter.version));
    if (auto state = co_await asio::this_coro::cancellation_state;
        state.cancelled() != asio::cancellation_type::none) {
      co_return base::Error("cancelled", base::ErrorKind::Cancelled);
    }
    // Nobody will want an adapter again: this connection ends, rather than sending the last
    // wish again and again.
    if (parts.adapter.current().closed) {
      co_return base::ok();
    }
  }
}

} // namespace

asio::awaitable<base::Result<void>> run_net_pipe_pump(PumpParts parts) {
  auto ended = co_await (write_outgoing(parts) || read_incoming(parts) || send_settings(parts));
  co_return std::visit([](auto& result) { return std::move(result); }, ended);
}

} // namespace quorvel::ip::detail
