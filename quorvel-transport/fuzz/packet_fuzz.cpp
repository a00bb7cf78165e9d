// Feeds arbitrary UDP datagrams to a server endpoint's receive path, as they would come from
// the network: through its socket, into the packet entry point, the connection-id routing,
// the stateless answers (Retry, tokens) and the QUIC library.
//
// The input is a list of records: a kind byte, a two-byte length and that many bytes. Kinds:
//   0  the bytes as one datagram;
//   1  the bytes as the frames of a client Initial, protected with the Initial keys of a
//      destination id fixed for the input, so that they pass decryption and reach the frame
//      parser and the TLS glue (CRYPTO frames become the server's ClientHello input);
//   2  a short-header packet to the connection id of a real handshake in progress, the
//      bytes after the id;
//   3  a long-header packet to that id, the bytes as first byte and everything after the
//      destination id.
// Only the two low bits of a kind pick the form. When the first record's kind is 4 to 7 (one
// input in 64 at random: a handshake costs as much as many inputs), a real client first
// starts a handshake with the server, whose answer is lost, so the server holds a connection
// waiting for the client's Finished. The endpoint must never crash or close.

#include "handshake/packet_protection.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/testing/fake_network.h"

#include "quorvel/base/clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace asio = boost::asio;
namespace transport = quorvel::transport;
namespace detail = quorvel::transport::detail;
namespace sys = quorvel::sys;
namespace base = quorvel::base;

constexpr const char* PROTOCOL = "quorvel/fuzz/1";
constexpr std::size_t INITIAL_DATAGRAM_BYTES = 1200;
constexpr std::size_t PACKET_NUMBER_BYTES = 4;
constexpr std::size_t CONNECTION_ID_BYTES = 16;

const sys::SocketAddress SERVER_AT = *sys::SocketAddress::parse("10.0.0.1:443");
const sys::SocketAddress CLIENT_AT = *sys::SocketAddress::parse("10.0.0.2:5000");
const sys::SocketAddress FUZZER_AT = *sys::SocketAddress::parse("10.0.0.3:5000");

transport::SecretKey key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  auto key = transport::SecretKey::from_bytes(bytes);
  if (!key) {
    std::abort();
  }
  return std::move(*key);
}

// A client Initial packet carrying `frames`, padded to the size a server accepts, protected
// as RFC 9001 says: AEAD over the payload with the header as associated data, then header
// protection with the sample 4 bytes after the packet number's start.
std::vector<std::uint8_t> protected_initial(const std::uint8_t* frames, std::size_t size,
                                            std::uint32_t packet_number) {
  static const std::array<std::uint8_t, 8> DCID = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  static const std::array<std::uint8_t, 8> SCID = {0xf0, 0x67, 0xa5, 0x50, 0x2a, 0x42, 0x62, 0xb5};
  std::vector<std::uint8_t> packet;
  packet.push_back(0xc0 | (PACKET_NUMBER_BYTES - 1));
  packet.insert(packet.end(), {0, 0, 0, 1});
  packet.push_back(DCID.size());
  packet.insert(packet.end(), DCID.begin(), DCID.end());
  packet.push_back(SCID.size());
  packet.insert(packet.end(), SCID.begin(), SCID.end());
  packet.push_back(0); // no token
  std::size_t header_bytes = packet.size() + 2 + PACKET_NUMBER_BYTES;
  std::size_t payload = std::max(size, INITIAL_DATAGRAM_BYTES - header_bytes - 16);
  payload = std::min<std::size_t>(payload, 0x3fff - PACKET_NUMBER_BYTES - 16);
  std::size_t length = PACKET_NUMBER_BYTES + payload + 16;
  packet.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
  packet.push_back(static_cast<std::uint8_t>(length));
  std::size_t pn_offset = packet.size();
  for (int shift = 24; shift >= 0; shift -= 8) {
    packet.push_back(static_cast<std::uint8_t>(packet_number >> shift));
  }
  std::vector<std::uint8_t> plaintext(payload, 0); // zeros are PADDING frames
  std::memcpy(plaintext.data(), frames, std::min(size, payload));

  auto suite = detail::CipherSuite::from_id(detail::TLS_AES_128_GCM_SHA256);
  detail::InitialSecrets secrets;
  detail::PacketKeys keys;
  if (!suite || !detail::derive_initial_secrets(DCID, secrets) ||
      !detail::derive_packet_keys(*suite, secrets.client, keys)) {
    std::abort();
  }
  std::array<std::uint8_t, detail::AEAD_NONCE_BYTES> nonce = keys.iv;
  for (std::size_t i = 0; i < PACKET_NUMBER_BYTES; ++i) {
    nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(packet_number >> (8 * i));
  }
  std::size_t header_end = packet.size();
  packet.resize(header_end + payload + 16);
  auto aead = detail::make_aead_ctx(*suite, keys.key_view(), detail::Direction::Seal);
  auto hp = detail::make_header_protection_ctx(*suite, keys.hp_view());
  std::array<std::uint8_t, 5> mask{};
  if (!aead || !hp ||
      !aead->seal(nonce, {packet.data(), header_end}, plaintext, packet.data() + header_end) ||
      !hp->mask(packet.data() + pn_offset + 4, mask.data())) {
    std::abort();
  }
  packet[0] ^= mask[0] & 0x0f;
  for (std::size_t i = 0; i < PACKET_NUMBER_BYTES; ++i) {
    packet[pn_offset + i] ^= mask[1 + i];
  }
  return packet;
}

// Runs everything ready, and what that makes ready, with the clock standing still.
void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

struct Record {
  std::uint8_t kind = 0;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

std::vector<Record> records_of(const std::uint8_t* data, std::size_t size) {
  std::vector<Record> records;
  while (size >= 3) {
    Record record;
    record.kind = data[0];
    std::size_t length = (std::size_t{data[1]} << 8) | data[2];
    data += 3;
    size -= 3;
    record.size = std::min(length, size);
    record.data = data;
    records.push_back(record);
    data += record.size;
    size -= record.size;
  }
  return records;
}

// One server and one client endpoint for the whole run, as a server meets datagram after
// datagram. Every input ends with enough time passing for whatever it started to time out,
// so that inputs do not pile up connections.
struct Network {
  asio::io_context io;
  base::ManualClock clock;
  std::shared_ptr<transport::testing::FakeNetwork> network =
      transport::testing::FakeNetwork::create(1);
  transport::Endpoint server = endpoint_at(SERVER_AT, 1, {PROTOCOL});
  transport::Endpoint client = endpoint_at(CLIENT_AT, 2, {});

  transport::Endpoint endpoint_at(const sys::SocketAddress& at, std::uint8_t seed,
                                  std::vector<std::string> protocols) {
    transport::EndpointConfig config;
    config.protocols = std::move(protocols);
    config.clock = &clock;
    std::vector<std::unique_ptr<transport::PacketSocket>> sockets;
    sockets.push_back(network->bind(io.get_executor(), at));
    auto endpoint = transport::Endpoint::bind(io.get_executor(), key_of(seed), std::move(config),
                                              std::move(sockets));
    if (!endpoint) {
      std::abort();
    }
    return std::move(*endpoint);
  }
};

Network& network() {
  // Never destroyed: the endpoints' tasks stay parked in the io_context until the process
  // ends.
  static Network* const shared = std::make_unique<Network>().release();
  return *shared;
}

asio::awaitable<void> dial(transport::Endpoint client, transport::EndpointId id) {
  (void)co_await client.connect(id, std::vector<sys::SocketAddress>{SERVER_AT}, {PROTOCOL});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Record> records = records_of(data, size);
  if (records.empty()) {
    return 0;
  }
  Network& net = network();
  net.network->set_conditions({});

  // The id the server chose for a real handshake: the source id of its first answer.
  std::array<std::uint8_t, CONNECTION_ID_BYTES> server_cid{};
  server_cid.fill(0x5a);
  if ((records.front().kind & ~3) == 4) {
    bool answered = false;
    net.network->observe([&](const sys::SocketAddress& from, const sys::SocketAddress&,
                             base::ByteView packet) {
      // Long header: first byte, version, id length and id, then the source id.
      if (from == SERVER_AT && !answered && packet.size() > 6 + CONNECTION_ID_BYTES &&
          (packet[0] & 0x80) != 0) {
        std::size_t at = 6 + std::size_t{packet[5]};
        if (at + 1 + CONNECTION_ID_BYTES <= packet.size() && packet[at] == CONNECTION_ID_BYTES) {
          std::memcpy(server_cid.data(), packet.data() + at + 1, CONNECTION_ID_BYTES);
          answered = true;
          // The server's answers are lost from here on: its handshake stays in progress.
          net.network->set_conditions({.drop = 1.0});
        }
      }
    });
    asio::co_spawn(net.io, dial(net.client, net.server.id()), asio::detached);
    settle(net.io);
    net.network->observe(nullptr);
  }

  std::uint32_t packet_number = 0;
  for (const Record& record : records) {
    std::vector<std::uint8_t> datagram;
    switch (record.kind & 3) {
    case 0:
      datagram.assign(record.data, record.data + record.size);
      break;
    case 1:
      datagram = protected_initial(record.data, record.size, packet_number++);
      break;
    case 2:
      datagram.push_back(0x40 | (record.size > 0 ? record.data[0] & 0x3f : 0));
      datagram.insert(datagram.end(), server_cid.begin(), server_cid.end());
      if (record.size > 1) {
        datagram.insert(datagram.end(), record.data + 1, record.data + record.size);
      }
      break;
    case 3:
      datagram.push_back(0x80 | (record.size > 0 ? record.data[0] : 0));
      datagram.insert(datagram.end(), {0, 0, 0, 1, CONNECTION_ID_BYTES});
      datagram.insert(datagram.end(), server_cid.begin(), server_cid.end());
      if (record.size > 1) {
        datagram.insert(datagram.end(), record.data + 1, record.data + record.size);
      }
      break;
    }
    net.network->inject(FUZZER_AT, SERVER_AT, datagram);
    settle(net.io);
  }
  // Loss timers, the handshake timeout and the closing periods run out.
  for (int i = 0; i < 4; ++i) {
    net.clock.advance(std::chrono::seconds(4));
    settle(net.io);
  }
  if (net.server.is_closed()) {
    std::abort(); // nothing closes the endpoint but its owner
  }
  return 0;
}
