#pragma once
// Probes: the small messages two endpoints exchange beside their QUIC packets to find and
// check the ways between them.
//
// A ping asks the peer to answer on the way it came by; the pong names the address the ping
// came from, so the pinger learns how the peer sees it. A pong that answers a ping we sent on
// a way is the only proof that the way works in both directions. "Call me" carries the
// sender's candidate addresses, through the relay, so that both ends start pinging each
// other at once and punch holes in the routers between them.
//
// Every probe is sealed with a key only the two endpoints can derive: X25519 of their
// identity keys (the Ed25519 keys converted), then HKDF with the sender's and the receiver's
// ids in order, so each direction has its own key and a probe reflected to its sender does
// not open. A forged or altered probe never opens, so it cannot redirect a connection.
//
// Datagram layout:
//
//   offset size
//   0      4    magic 00 70 72 62 ("\0prb"): no QUIC packet starts with a zero byte (its
//               fixed bit is set), so the socket tells the two apart by the first bytes
//   4      32   the sender's endpoint id
//   36     12   nonce, random per probe
//   48     n+16 the body sealed with AES-256-GCM, bytes 0 to 47 as associated data
//
// Body:
//
//   0      1    type: 1 ping, 2 pong, 3 call me
//   ping:       12 transaction id
//   pong:       12 transaction id of the ping, then the address the ping came from
//   call me:    1 count (at most MAX_CALL_ME_ADDRESSES), then that many addresses
//   address:    1 family (4 or 6), 4 or 16 address bytes, 2 port (big-endian); no zone

#include "quorvel/transport/keys/secret_key.h"

#include "quorvel/crypto/aead.h"
#include "quorvel/crypto/x25519.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/socket_address.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace quorvel::transport::detail {

inline constexpr std::array<std::uint8_t, 4> PROBE_MAGIC = {0x00, 0x70, 0x72, 0x62};
inline constexpr std::size_t PROBE_NONCE_BYTES = 12;
inline constexpr std::size_t PROBE_HEADER_BYTES =
    PROBE_MAGIC.size() + EndpointId::SIZE + PROBE_NONCE_BYTES;
inline constexpr std::size_t PROBE_TAG_BYTES = 16;
inline constexpr std::size_t MAX_CALL_ME_ADDRESSES = 16;

using ProbeTx = std::array<std::uint8_t, 12>;

struct Ping {
  ProbeTx tx{};
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
  ProbeTx tx{};
  // Where the ping came from, as the answerer saw it.
  base::SocketAddress seen;
  friend bool operator==(const Pong&, const Pong&) = default;
};

struct CallMe {
  // At most MAX_CALL_ME_ADDRESSES.
  std::vector<base::SocketAddress> addresses;
  friend bool operator==(const CallMe&, const CallMe&) = default;
};

using ProbeMessage = std::variant<Ping, Pong, CallMe>;

// The two keys of one pair of endpoints, as one side holds them, each expanded once for all
// the probes of the connections between the two: a probe is a few dozen bytes, and setting a
// key up again for each would cost several times its sealing.
class ProbeKeys {
public:
  // From our key (its X25519 form, computed once per endpoint) and the peer's id. Fails with
  // kind InvalidData when the id is not a usable Ed25519 key, kind Other when OpenSSL cannot
  // set the keys up.
  static base::Result<ProbeKeys> derive(const crypto::X25519SecretKey& ours,
                                        const EndpointId& our_id, const EndpointId& peer);

  // Seals what we send to the peer, and opens what the peer sends us. Each keeps its scratch
  // state between messages, so one pair of keys is used by one thread at a time (the
  // endpoint's strand); the keys themselves never change.
  crypto::AeadKey& sealing() const { return *sealing_; }
  crypto::AeadKey& opening() const { return *opening_; }

private:
  std::unique_ptr<crypto::AeadKey> sealing_;
  std::unique_ptr<crypto::AeadKey> opening_;
};

// Whether a datagram is a probe rather than a QUIC packet: it starts with the magic.
bool is_probe(base::ByteView datagram);
// The sender's id of a probe, read without opening it. Fails with kind InvalidData when the
// datagram is too short for the header.
base::Result<EndpointId> probe_sender(base::ByteView datagram);

// The whole datagram of `message` from `sender`, sealed with `keys.sealing()`. Fails (kind
// Other) only when OpenSSL does.
base::Result<base::Bytes> seal_probe(const ProbeKeys& keys, const EndpointId& sender,
                                     const ProbeMessage& message);
// The message of a datagram sealed for us. Fails with kind InvalidData when the header is
// short, the seal does not open with `keys.opening()` (forged, altered, for someone else, or
// reflected), or the body does not decode.
base::Result<ProbeMessage> open_probe(const ProbeKeys& keys, base::ByteView datagram);

// The body codec, without the seal.
base::Bytes encode_probe_body(const ProbeMessage& message);
// Fails with kind InvalidData naming the field that is short, out of range or followed by
// bytes that belong to nothing.
base::Result<ProbeMessage> decode_probe_body(base::ByteView body);

} // namespace quorvel::transport::detail
