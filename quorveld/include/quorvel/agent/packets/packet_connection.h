#pragma once
// IP packets over one `quorvel/ip/1` connection: each packet goes as one datagram, or as two
// halves when it is too large for one; the receiving side joins the halves again.
//
// Both sending classes belong to the packet state's executor (packet_state.h), where every
// packet to a peer or a machine is sent: the halves of two packets never cross, and the split
// counter needs no lock.

#include "quorvel/agent/flows/forwarded_flow.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/ip/pipes/datagram_halves.h"

#include "quorvel/base/bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::agent {

// The datagram space a connection offers the flows' readers per wake-up: its whole queue. One
// wake-up reads what the kernel's TCP sent at once, 64 KiB segments of some fifty packets each;
// a smaller share lost the rest of every burst, and the TCP backed off each time. The transport
// drops what finds its queue full, and the kernel's TCP sends again what was dropped.
inline constexpr std::size_t PACKET_CONNECTION_WINDOW =
    ip::PEER_LINK_DATAGRAM_QUEUE * FLOW_DATAGRAM_BYTES;

class PacketConnection final : public FlowPeerLink {
public:
  explicit PacketConnection(transport::Connection connection);

  // A packet that fits no datagram, or meets a closed connection, is dropped.
  void send_packet(base::ByteView packet) override;
  // The packets that go whole reach the connection's queue together, each sent from where it
  // lies.
  void send_packets(std::span<const base::ByteView> packets) override;
  std::optional<std::size_t> free_datagram_space() const override;

  transport::Connection& connection() { return connection_; }
  // Bytes of the datagrams sent.
  std::uint64_t sent() const { return sent_; }

private:
  transport::Connection connection_;
  std::uint16_t split_counter_ = 0;
  std::uint64_t sent_ = 0;
  // The datagrams of `send_packets`, kept for their room.
  std::vector<transport::DatagramParts> whole_;
};

// The connection a peer sends over now, as its forwarded flows see it; it changes when the
// peer connects again.
class CurrentPacketConnection final : public FlowPeerLink {
public:
  void send_packet(base::ByteView packet) override;
  void send_packets(std::span<const base::ByteView> packets) override;
  std::optional<std::size_t> free_datagram_space() const override;

  void set(std::shared_ptr<PacketConnection> connection);
  // Clears it when it is still `connection`.
  void clear_if(const std::shared_ptr<PacketConnection>& connection);
  const std::shared_ptr<PacketConnection>& get() const { return connection_; }

private:
  std::shared_ptr<PacketConnection> connection_;
};

// The packets of one connection's datagrams, in order: a whole packet at once, a split one
// once its second half follows the first. A half that does not pair is dropped. A packet is
// seen in place, not copied: the view holds until the next call and, for a whole packet, while
// its datagram lives.
class DatagramJoiner {
public:
  std::optional<base::ByteView> take(base::ByteView datagram);

private:
  std::optional<std::uint16_t> split_;
  base::Bytes first_half_; // and, once joined, the packet it began
};

} // namespace quorvel::agent
