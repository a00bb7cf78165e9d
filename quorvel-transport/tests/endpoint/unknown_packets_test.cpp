/*
 * Injects hand-made packets into a fake network as if sent from PROBE_AT, and reads what the
 * endpoint sends back to that address. long_header builds the question, answers collects the
 * replies and parse_version_negotiation takes them apart. The byte offsets in long_header are used
 * again when the tests compare connection ids, so the two must change together.
 */
#include "fake_endpoints.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/settings/settings.h"

#include "quorvel/transport/testing/fake_network.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/sys/udp_socket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

// What an endpoint answers to packets that belong to no connection of its own.
namespace quorvel::transport {
namespace {
using checks::FAKE_PROTOCOL;
using checks::SERVER_AT;
using checks::settle;

const sys::SocketAddress PROBE_AT = *sys::SocketAddress::parse("10.0.0.9:4433");

// A long-header packet of `version` with 8-byte ids, padded to `size`.
base::Bytes long_header(std::uint32_t version, std::size_t size) {
  base::Bytes packet(size, 0);
  // Sets the top two bits: 0x80 marks a long header and 0x40 is QUIC's fixed bit.
  packet[0] = 0xc0;
  // Most significant byte first: 0x1a2a3a4a becomes 1a 2a 3a 4a in bytes 1 to 4.
  for (int i = 0; i < 4; ++i) {
    packet[1 + i] = static_cast<std::uint8_t>(version >> (24 - 8 * i));
  }
  packet[5] = 8;
  // The destination id is d0 to d7 in bytes 6 to 13 and the source id 50 to 57 in bytes 15 to 22.
  // They differ, so an answer that failed to swap them would be noticed. With both ids in place a
  // packet needs at least 23 bytes.
  for (std::uint8_t i = 0; i < 8; ++i) {
    packet[6 + i] = 0xd0 + i; // destination id
  }
  packet[14] = 8;
  for (std::uint8_t i = 0; i < 8; ++i) {
    packet[15 + i] = 0x50 + i; // source id
  }
  return packet;
}

struct VersionNegotiation {
  base::Bytes dcid;
  base::Bytes scid;
  std::vector<std::uint32_t> versions;
};

// Yields nullopt for a packet that is not a long header with version 0, the mark of Version
// Negotiation. The least size of 7 is one flag byte, four version bytes and two id lengths.
std::optional<VersionNegotiation> parse_version_negotiation(base::ByteView packet) {
  if (packet.size() < 7 || (packet[0] & 0x80) == 0 || packet[1] != 0 || packet[2] != 0 ||
      packet[3] != 0 || packet[4] != 0) {
    return std::nullopt;
  }
  std::size_t at = 5;
  VersionNegotiation out;
  for (base::Bytes* id : {&out.dcid, &out.scid}) {
    std::size_t length = packet[at++];
    if (at + length > packet.size()) {
      return std::nullopt;
    }
    id->assign(packet.begin() + at, packet.begin() + at + length);
    at += length;
  }
  // What follows the ids is a plain list of 4-byte versions without a count, so a remainder means
  // the packet is malformed.
  if ((packet.size() - at) % 4 != 0) {
    return std::nullopt;
  }
  for (; at < packet.size(); at += 4) {
    out.versions.push_back(std::uint32_t{packet[at]} << 24 | std::uint32_t{packet[at + 1]} << 16 |
                           std::uint32_t{packet[at + 2]} << 8 | packet[at + 3]);
  }
  return out;
}

class UnknownPackets : public checks::FakeEndpoints {
protected:
  // What came back to the probe's address.
  std::vector<base::Bytes> answers() {
    // The injected packet and its answer need the io_context to run before the probe's socket has
    // something to read.
    settle(io_);
    std::vector<base::Bytes> out;
    sys::ReceiveBatch batch;
    while (probe_->receive(batch)) {
      for (const sys::ReceivedDatagram& datagram : batch.datagrams()) {
        out.emplace_back(datagram.data.begin(), datagram.data.end());
      }
    }
    return out;
  }

  // A member of the derived class, so network_ and io_ from the base already exist when it is
  // bound.
  std::unique_ptr<PacketSocket> probe_ = network_->bind(io_.get_executor(), PROBE_AT);
};

TEST_F(UnknownPackets, AnUnknownVersionOfAFullSizeDatagramGetsVersionNegotiation) {
  server_ = bind_server(SERVER_AT);
  struct Case {
    const char* name;
    std::uint32_t version;
    std::size_t size;
    bool answered;
  };
  const Case cases[] = {
      {"an unknown version", 0x1a2a3a4a, MIN_UDP_PAYLOAD, true},
      {"a version the QUIC library knows but we do not speak", 0xff00001d, 1300, true},
      {"an unknown version, too short", 0x1a2a3a4a, MIN_UDP_PAYLOAD - 1, false},
      {"a Version Negotiation packet", 0, MIN_UDP_PAYLOAD, false},
      {"our version with garbage", 1, MIN_UDP_PAYLOAD, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes packet = long_header(c.version, c.size);
    network_->inject(PROBE_AT, SERVER_AT, packet);
    // Empties the probe's socket as well, so replies to one case are not counted in the next.
    std::vector<base::Bytes> got = answers();
    if (!c.answered) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    auto negotiation = parse_version_negotiation(got[0]);
    ASSERT_TRUE(negotiation);
    // The ids swap places, so the client can match the answer to its packet.
    EXPECT_EQ(negotiation->dcid, base::Bytes(packet.begin() + 15, packet.begin() + 23));
    EXPECT_EQ(negotiation->scid, base::Bytes(packet.begin() + 6, packet.begin() + 14));
    EXPECT_EQ(negotiation->versions, std::vector<std::uint32_t>{1});
  }
}

TEST_F(UnknownPackets, AnEndpointThatServesNothingAnswersNoUnknownVersion) {
  // Bound at SERVER_AT but with no protocols. The packet is the one answered in the first case
  // above, so the silence comes from serving nothing.
  client_ = bind(SERVER_AT, {});
  network_->inject(PROBE_AT, SERVER_AT, long_header(0x1a2a3a4a, MIN_UDP_PAYLOAD));
  EXPECT_TRUE(answers().empty());
}

} // namespace
} // namespace quorvel::transport
