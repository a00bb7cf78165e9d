#include "quorvel/net/network/packets/adapter_pump.h"

#include "quorvel/net/network/owner/system_owner.h"
#include "quorvel/net/network/packets/view_addresses.h"

#include "quorvel/ip/packets/device_addresses.h"

#include "quorvel/proto/port_ranges.h"

#include "quorvel/base/log.h"
#include "quorvel/base/packet_awake.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <vector>

namespace quorvel::net {
namespace asio = boost::asio;

namespace {

// Every port: a flow this computer opens is its own to open.
constexpr std::array<proto::PortRange, 1> EVERY_PORT{proto::PortRange{0, 65535}};

ip::DeviceAddresses device_of(const base::IpAddress& address) {
  if (const base::Ipv4Address* v4 = address.v4()) {
    return {*v4, {}};
  }
  return {std::nullopt, *address.v6()};
}

// The pump's task as the owner's thread and the runtime share it. The signal is emitted, and
// `finished` read and written, only on the strand the task runs on: a cancellation signal is
// not thread-safe, and one emitted after the task ended would reach freed memory.
struct PumpTask {
  explicit PumpTask(const asio::any_io_executor& executor)
      : strand(base::task_executor(executor)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
  bool finished = false;
  std::promise<void> ended;
};

class StartedPump final : public RunningPump {
public:
  StartedPump(std::shared_ptr<PumpTask> task, std::shared_future<void> ended)
      : task_(std::move(task)), ended_(std::move(ended)) {}
  StartedPump(const StartedPump&) = delete;
  StartedPump& operator=(const StartedPump&) = delete;
  ~StartedPump() override { stop(); }

  void stop() override {
    if (!task_) {
      return;
    }
    asio::post(task_->strand, [task = task_] {
      if (!task->finished) {
        task->signal.emit(asio::cancellation_type::terminal);
      }
    });
    // A runtime that no longer runs never ends the task; the wait is bounded for that.
    ended_.wait_for(PUMP_STOP_WAIT);
    task_.reset();
  }

private:
  std::shared_ptr<PumpTask> task_;
  std::shared_future<void> ended_;
};

} // namespace

void record_outbound_flow(ip::ConversationTable& table, const ip::PacketFlow& flow,
                          base::Clock::time_point now) {
  (void)ip::open_conversation(table, flow, device_of(flow.source), device_of(flow.destination),
                              EVERY_PORT, now);
}

void track_outbound_packet(const CallerView& view, const ip::PacketFlow& flow, base::Clock& clock) {
  const bool routed = in_routed_network(view, flow.destination);
  if (!routed && (!view.exit_is_own || in_private_network(view, flow.destination))) {
    return;
  }
  if (!view.packet_table) {
    return;
  }
  std::lock_guard lock(view.packet_table->mu);
  record_outbound_flow(view.packet_table->table, flow, clock.now());
}

PumpedPacket pump_packet(SharedAdapterState& shared, base::ByteView packet, base::Clock& clock) {
  if (packet.size() > LARGEST_ADAPTER_PACKET) {
    return PumpedPacket::TooLong;
  }
  std::optional<ip::PacketFlow> flow = ip::classify_packet(packet);
  if (!flow) {
    return PumpedPacket::NotJudged;
  }
  std::shared_lock lock(shared.mu);
  for (const CallerView& view : shared.views) {
    if (!is_own_address(view, flow->source)) {
      continue;
    }
    if (!view.outbox || view.outbox->free_places() <= OUTBOX_PLACES_FOR_REPLIES) {
      return PumpedPacket::OutboxFull;
    }
    track_outbound_packet(view, *flow, clock);
    return view.outbox->try_send(ip::Packet{base::Bytes(packet.begin(), packet.end())})
               ? PumpedPacket::Delivered
               : PumpedPacket::OutboxFull;
  }
  return PumpedPacket::NoOwner;
}

asio::awaitable<void> pump_adapter_packets(PumpParts parts) {
  const base::log::Logger log{std::string(SERVER_LOG_TARGET)};
  // A stop that comes while a packet is on its way ends the pump before its next read, as
  // one that comes during a read ends that read: silently, not by an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<std::uint8_t> buffer(ADAPTER_READ_BUFFER);
  std::uint64_t too_long = 0;
  for (;;) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
    base::Result<std::size_t> got = co_await parts.adapter->receive(buffer);
    if (!got) {
      if (got.error().kind() == base::ErrorKind::Cancelled) {
        co_return;
      }
      log.warn("{}{}", READING_FROM_ADAPTER, got.error().chain_text());
      parts.inbox.send(OwnerMessage{OwnerMessage::AdapterStopped{parts.generation}});
      co_return;
    }
    base::note_packet_work();
    const base::ByteView packet(buffer.data(), *got);
    if (pump_packet(*parts.shared, packet, parts.clock) == PumpedPacket::TooLong) {
      ++too_long;
      log.with("length", packet.size())
          .with("dropped", too_long)
          .debug("dropped a packet longer than {} bytes", LARGEST_ADAPTER_PACKET);
    }
  }
}

std::unique_ptr<RunningPump> AdapterPumps::start(std::shared_ptr<SharedAdapterState> shared,
                                                 std::shared_ptr<AdapterHandle> adapter,
                                                 AdapterGeneration generation) {
  auto task = std::make_shared<PumpTask>(executor_);
  std::shared_future<void> ended = task->ended.get_future().share();
  asio::co_spawn(task->strand,
                 pump_adapter_packets(
                     PumpParts{inbox_, std::move(shared), std::move(adapter), generation, clock_}),
                 asio::bind_cancellation_slot(
                     task->signal.slot(),
                     [task, where = std::source_location::current()](std::exception_ptr exception) {
                       if (exception) {
                         (void)base::detail::escaped_exception("packet pump", exception, where);
                       }
                       task->finished = true;
                       task->ended.set_value();
                     }));
  return std::make_unique<StartedPump>(std::move(task), std::move(ended));
}

} // namespace quorvel::net
