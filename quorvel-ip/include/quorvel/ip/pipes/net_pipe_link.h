#pragma once
// The link of a program to the network helper's pipe: one long-lived task that opens the pipe
// while its owner wants an adapter, introduces itself, and then carries the owner's packets
// and settings to the helper and the helper's packets and reports back.
//
// The owner starts the link once and keeps a `NetPipeLink`. It hands packets in with
// `send_packet_to_net_pipe`, which never waits: while no connection has its adapter confirmed,
// or the link's queue is full, packets are dropped. It reads what the helper reports on three
// watches: the status (the helper's last `Status`, or the text of the link's last failure),
// the last list of network outcomes and the last exit status. After a connection ends the
// link publishes why, waits 5 seconds and connects again; when the helper is older, it
// connects again at once in the helper's version.
//
// The adapter may carry another /20 than the one asked for (when that one is taken on this
// computer); the link moves packets between the two blocks, so that its owner always sees the
// addresses of the block it asked for.

#include "quorvel/ip/pipes/local_frame.h"
#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::ip {

// Failure texts of the link, published on its status watch (followed by their causes).
inline constexpr std::string_view NET_SERVICE_NOT_RUNNING =
    "the network service is not installed or does not run";
inline constexpr std::string_view NET_SERVICE_HUNG_UP = "the network service hung up";
inline constexpr std::string_view NET_SERVICE_UNEXPECTED =
    "the network service said something unexpected";
inline constexpr std::string_view NET_SERVICE_OTHER_VERSION =
    "the network service has another version; restart both";
inline constexpr std::string_view NET_SERVICE_STOPPED = "the network service stopped";
// The cause under NET_SERVICE_HUNG_UP when the helper does not answer the introduction.
inline constexpr std::string_view NET_SERVICE_NO_ANSWER = "no answer in 10 seconds";

inline constexpr std::chrono::seconds NET_LINK_RETRY_PAUSE{5};
inline constexpr std::chrono::seconds NET_LINK_ANSWER_LIMIT{10};
// Items waiting for the pipe's writer, and packets in them; packets of other tasks are dropped
// beyond either.
inline constexpr std::size_t NET_LINK_QUEUE_ITEMS = 1024;

// Packets that go to the helper as one item of the queue, a frame each: a peer's run of
// packets is handed over once, not once a packet.
struct PacketRun {
  std::vector<base::Bytes> packets;
  friend bool operator==(const PacketRun&, const PacketRun&) = default;
};

// What goes to the helper: a raw IP packet or a request in one frame, or a run of packets.
using OutgoingItem = std::variant<Packet, NetRequest, PacketRun>;
using OutgoingQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, OutgoingItem)>;
// The owner's queue of packets from the helper, in runs: the packets that came whole in one
// fill of the pipe's read buffer. Closing it tells the link that nobody reads.
using IncomingPackets = boost::asio::experimental::concurrent_channel<void(
    boost::system::error_code, std::vector<base::Bytes>)>;
// Runs the owner's queue holds. A run is at most one fill of the read buffer (64 KiB), so the
// queue holds at most a MiB of packets.
inline constexpr std::size_t INCOMING_RUNS = 16;

// The adapter the owner wants; none for no adapter.
using AdapterValue = std::optional<AdapterPlan>;

// Either the helper's last status or the text of the link's last failure.
using NetLinkStatus = std::variant<std::string, NetReply::Status>;

// The exit setting: unset (nothing to say yet), none (no exit) or the exit wished.
using ExitSetting = std::optional<std::optional<ExitWish>>;

// The settings the link keeps the helper told of; each is sent when it differs from what
// was sent last on the connection (starting from false and empty lists, exit unset).
struct NetSettings {
  std::shared_ptr<base::WatchValue<NetRequest::Names>> names;
  std::shared_ptr<base::WatchValue<std::vector<proto::Subnet>>> networks;
  std::shared_ptr<base::WatchValue<ExitSetting>> exit;
  std::shared_ptr<base::WatchValue<std::vector<base::Bytes>>> authorities;
  std::shared_ptr<base::WatchValue<bool>> strict_subnets;
};

// Settings that hold the starting values for good (their watches are closed), so that a link
// started with them sends only the adapter.
NetSettings constant_net_settings();

// The way in for outgoing packets, present while a connection is introduced. Guarded by its
// mutex, which is held only to copy, translate and queue packets or to store a state.
struct PacketGate {
  struct Open {
    std::shared_ptr<OutgoingQueue> outgoing;
    // The adapter of this connection is confirmed: packets may pass.
    bool ready = false;
    // The /20 the adapter value asked for, and the one the helper reports it carries.
    base::Ipv4Address requested_block;
    base::Ipv4Address actual_block;
  };
  std::mutex mu;
  std::optional<Open> open;
  // Packets in the open connection's queue: raised under `mu` as packets are queued, lowered by
  // the connection's writer as it takes them, and started again from none with each connection.
  std::atomic<std::size_t> queued_packets = 0;
};

// The watches the link publishes on; the link closes them when it ends.
struct NetLinkWatches {
  std::shared_ptr<base::WatchValue<NetLinkStatus>> status;
  std::shared_ptr<base::WatchValue<std::vector<NetworkOutcome>>> list;
  std::shared_ptr<base::WatchValue<std::optional<NetReply::ExitStatus>>> record;
};

// The owner's handle on its link. Dropping it does not stop the link.
struct NetPipeLink {
  std::shared_ptr<PacketGate> gate;
  NetLinkWatches watches;
};

// Where the link connects, and how it introduces itself.
struct NetLinkTarget {
  std::filesystem::path pipe;
  NetCallerRole role = NetCallerRole::Machine;
};

// Starts the link task on `executor`. It connects only while `adapter` holds an adapter, and
// ends when `adapter` holds none and is closed; it then closes the three watches. Every packet
// from the helper goes to `incoming`. `clock` must outlive the task. Cannot fail: failures of
// the pipe show on the status watch.
NetPipeLink start_net_pipe_link(boost::asio::any_io_executor executor, base::Clock& clock,
                                NetLinkTarget target,
                                std::shared_ptr<const base::WatchValue<AdapterValue>> adapter,
                                NetSettings settings, std::shared_ptr<IncomingPackets> incoming);

// Hands one IP packet to the link without waiting; it is dropped, silently, when no connection
// has its adapter confirmed or the queue is full or closed. IPv4 addresses of the requested
// block are moved into the adapter's block on the way. The packet's buffer goes into the queue
// as it is.
void send_packet_to_net_pipe(const NetPipeLink& link, base::Bytes packet);
// The same for packets in their order, as one item of the queue; those beyond the queue's room
// are dropped.
void send_packets_to_net_pipe(const NetPipeLink& link, std::vector<base::Bytes> packets);

} // namespace quorvel::ip
