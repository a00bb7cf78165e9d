/*
 * Turns probe messages into sealed datagrams and back. On the way out, seal_probe encodes the
 * body, writes magic, sender id and nonce in front, and seals the body behind them. On the way in,
 * is_probe picks probes out by their first bytes, probe_sender reads the id that tells whose keys
 * apply, and open_probe undoes the seal and passes the plaintext to the decoder, which walks it
 * with BodyReader. ProbeKeys::derive has to succeed before anything can be sealed or opened.
 */
#include "paths/probe.h"

#include "keys/random_block.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/hkdf.h"
#include "quorvel/crypto/secret.h"
#include "quorvel/crypto/x25519_of_ed25519.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace quorvel::transport::detail {
namespace {

// Bound into every probe key, so keys for other uses of the same pair of identity keys differ.
constexpr std::string_view KEY_SALT = "quorvel probe keys 1";

// These numbers travel as the first byte of the body, so both ends must agree on them.
enum class BodyType : std::uint8_t { Ping = 1, Pong = 2, CallMe = 3 };

constexpr std::uint8_t FAMILY_V4 = 4;
constexpr std::uint8_t FAMILY_V6 = 6;

// Derives the key for probes going from `from` to `to`. The order of the ids matters: for
// endpoints A and B, both sides pass (A, B) for what A sends and get the same key, while (B, A)
// gives another one.
base::Result<crypto::SecretBytes<32>> direction_key(base::ByteView shared, const EndpointId& from,
                                                    const EndpointId& to) {
  std::array<std::uint8_t, 2 * EndpointId::SIZE> info{};
  std::ranges::copy(from.bytes(), info.begin());
  std::ranges::copy(to.bytes(), info.begin() + EndpointId::SIZE);
  crypto::SecretBytes<32> key;
  auto derived = crypto::hkdf_sha256(
      shared, {reinterpret_cast<const std::uint8_t*>(KEY_SALT.data()), KEY_SALT.size()}, info,
      key.span());
  if (!derived) {
    return std::move(derived.error());
  }
  return key;
}

// Writes what BodyReader::address reads, so the two must change together. No length is written, as
// the family byte implies it. Port 4433 (0x1151) goes out as 0x11, 0x51.
void put_address(base::Bytes& out, const base::SocketAddress& address) {
  out.push_back(address.ip.is_v4() ? FAMILY_V4 : FAMILY_V6);
  base::ByteView octets = address.ip.octets();
  out.insert(out.end(), octets.begin(), octets.end());
  out.push_back(static_cast<std::uint8_t>(address.port >> 8));
  out.push_back(static_cast<std::uint8_t>(address.port & 0xff));
}

// Reads the body front to back; each read names its field when the bytes run out.
class BodyReader {
public:
  // Keeps only a view, so the bytes must outlive the reader and whatever take() returns.
  explicit BodyReader(base::ByteView bytes) : bytes_(bytes) {}

  base::Result<base::ByteView> take(std::size_t count, std::string_view field) {
    // at_ never passes the size, so this subtraction cannot wrap, whereas at_ + count could for a
    // huge count.
    if (bytes_.size() - at_ < count) {
      return base::Error::of_kind(base::ErrorKind::InvalidData,
                                  "a probe's {} needs {} bytes, {} are left", field, count,
                                  bytes_.size() - at_);
    }
    base::ByteView taken = bytes_.subspan(at_, count);
    at_ += count;
    return taken;
  }

  base::Result<std::uint8_t> byte(std::string_view field) {
    auto taken = take(1, field);
    if (!taken) {
      return std::move(taken.error());
    }
    // Indexing is in bounds because take(1) succeeds only with exactly one byte.
    return (*taken)[0];
  }

  base::Result<ProbeTx> tx() {
    auto taken = take(sizeof(ProbeTx), "transaction id");
    if (!taken) {
      return std::move(taken.error());
    }
    ProbeTx tx{};
    std::ranges::copy(*taken, tx.begin());
    return tx;
  }

  base::Result<base::SocketAddress> address() {
    auto family = byte("address family");
    if (!family) {
      return std::move(family.error());
    }
    base::SocketAddress address;
    if (*family == FAMILY_V4) {
      auto octets = take(4, "IPv4 address");
      if (!octets) {
        return std::move(octets.error());
      }
      base::Ipv4Address v4;
      std::ranges::copy(*octets, v4.octets.begin());
      address.ip = v4;
    } else if (*family == FAMILY_V6) {
      auto octets = take(16, "IPv6 address");
      if (!octets) {
        return std::move(octets.error());
      }
      base::Ipv6Address v6;
      std::ranges::copy(*octets, v6.octets.begin());
      address.ip = v6;
    } else {
      // The length of the address is unknown without a known family, so reading cannot go on past
      // this point.
      return base::Error::of_kind(base::ErrorKind::InvalidData,
                                  "a probe's address family is 4 or 6, not {}", *family);
    }
    auto port = take(2, "port");
    if (!port) {
      return std::move(port.error());
    }
    // The bytes are widened to int before the shift, so the high one is not lost: 0x11, 0x51 gives
    // 0x1151, port 4433.
    address.port = static_cast<std::uint16_t>((*port)[0] << 8 | (*port)[1]);
    return address;
  }

  // Called once the message is decoded: bytes left over mean the body is not exactly one message,
  // so it is refused.
  base::Result<void> end() const {
    if (at_ != bytes_.size()) {
      return base::Error::of_kind(base::ErrorKind::InvalidData,
                                  "a probe has {} bytes after its message", bytes_.size() - at_);
    }
    return base::ok();
  }

private:
  base::ByteView bytes_;
  std::size_t at_ = 0;
};

base::Result<ProbeMessage> decode_body(BodyReader& reader) {
  auto type = reader.byte("type");
  if (!type) {
    return std::move(type.error());
  }
  // The enum has a fixed underlying type, so casting any byte is well defined. A byte such as 9
  // matches no case and reaches the error below the switch.
  switch (static_cast<BodyType>(*type)) {
  case BodyType::Ping: {
    auto tx = reader.tx();
    if (!tx) {
      return std::move(tx.error());
    }
    return Ping{*tx};
  }
  case BodyType::Pong: {
    auto tx = reader.tx();
    if (!tx) {
      return std::move(tx.error());
    }
    auto seen = reader.address();
    if (!seen) {
      return std::move(seen.error()).context("reading the address a pong saw");
    }
    return Pong{*tx, *seen};
  }
  case BodyType::CallMe: {
    auto count = reader.byte("address count");
    if (!count) {
      return std::move(count.error());
    }
    // Checked before any address is read: 17 is refused outright, while 0 is accepted and gives an
    // empty list.
    if (*count > MAX_CALL_ME_ADDRESSES) {
      return base::Error::of_kind(base::ErrorKind::InvalidData,
                                  "a call-me probe holds at most {} addresses, not {}",
                                  MAX_CALL_ME_ADDRESSES, *count);
    }
    CallMe call;
    for (std::size_t i = 0; i < *count; ++i) {
      auto address = reader.address();
      if (!address) {
        return std::move(address.error()).context("reading call-me address {}", i);
      }
      call.addresses.push_back(*address);
    }
    return call;
  }
  }
  return base::Error::of_kind(base::ErrorKind::InvalidData, "a probe's type {} is unknown", *type);
}

} // namespace

base::Result<ProbeKeys> ProbeKeys::derive(const crypto::X25519SecretKey& ours,
                                          const EndpointId& our_id, const EndpointId& peer) {
  auto peer_key = crypto::Ed25519PublicKey::from_bytes(peer.view());
  if (!peer_key) {
    return std::move(peer_key.error()).context("deriving probe keys for {}", peer.short_id());
  }
  const std::optional<crypto::X25519PublicKey> peer_x25519 =
      crypto::x25519_public_of_ed25519(peer_key->bytes());
  // Not every 32 bytes that pass as an id convert to an X25519 key, so an empty result is an error
  // of the input.
  if (!peer_x25519) {
    return base::Error::of_kind(base::ErrorKind::InvalidData, "deriving probe keys for {}: {}",
                                peer.short_id(), "the id is no curve point");
  }
  auto shared = ours.derive(*peer_x25519);
  if (!shared) {
    return std::move(shared.error()).context("deriving probe keys for {}", peer.short_id());
  }
  // The peer makes the same two calls with the ids swapped, so our send key is its receive key and
  // the reverse.
  auto send = direction_key(shared->view(), our_id, peer);
  auto receive = direction_key(shared->view(), peer, our_id);
  if (!send) {
    return std::move(send.error()).context("deriving probe keys for {}", peer.short_id());
  }
  if (!receive) {
    return std::move(receive.error()).context("deriving probe keys for {}", peer.short_id());
  }
  ProbeKeys keys;
  keys.sealing_ = crypto::AeadKey::make(crypto::AeadAlgorithm::Aes256Gcm, send->view(),
                                        crypto::AeadDirection::Seal);
  keys.opening_ = crypto::AeadKey::make(crypto::AeadAlgorithm::Aes256Gcm, receive->view(),
                                        crypto::AeadDirection::Open);
  // sealing() and opening() dereference these pointers without a test, so no ProbeKeys may leave
  // here with either one null.
  if (!keys.sealing_ || !keys.opening_) {
    return base::Error::of_kind(base::ErrorKind::Other, "setting up the probe keys for {}",
                                peer.short_id());
  }
  return keys;
}

// The size is tested first because std::equal reads as many bytes of the datagram as the magic
// has.
bool is_probe(base::ByteView datagram) {
  return datagram.size() >= PROBE_MAGIC.size() &&
         std::equal(PROBE_MAGIC.begin(), PROBE_MAGIC.end(), datagram.begin());
}

// The id is only the datagram's claim until open_probe succeeds with that endpoint's keys. The
// magic is not checked here; is_probe does that.
base::Result<EndpointId> probe_sender(base::ByteView datagram) {
  // The tag counts too, so the least is 48 + 16 = 64 bytes, which leaves room for an empty body.
  if (datagram.size() < PROBE_HEADER_BYTES + PROBE_TAG_BYTES) {
    return base::Error::of_kind(base::ErrorKind::InvalidData,
                                "a probe is at least {} bytes, not {}",
                                PROBE_HEADER_BYTES + PROBE_TAG_BYTES, datagram.size());
  }
  return EndpointId::from_bytes(datagram.subspan(PROBE_MAGIC.size(), EndpointId::SIZE));
}

base::Result<base::Bytes> seal_probe(const ProbeKeys& keys, const EndpointId& sender,
                                     const ProbeMessage& message) {
  const base::Bytes body = encode_probe_body(message);
  // Sized in full before anything is written, since the nonce and header below point into this
  // buffer and growing it would leave them dangling. A ping takes 48 + 13 + 16 = 77 bytes.
  base::Bytes datagram(PROBE_HEADER_BYTES + body.size() + PROBE_TAG_BYTES);
  auto out = std::ranges::copy(PROBE_MAGIC, datagram.begin()).out;
  out = std::ranges::copy(sender.bytes(), out).out;
  const std::span<std::uint8_t, PROBE_NONCE_BYTES> nonce(out, PROBE_NONCE_BYTES);
  // Must come before the seal: the nonce is part of the header that is authenticated. AES-GCM also
  // loses its protection if a nonce repeats under one key, so each probe draws its own.
  draw_random(nonce);
  const base::ByteView header(datagram.data(), PROBE_HEADER_BYTES);
  if (!keys.sealing().seal(nonce, header, body, datagram.data() + PROBE_HEADER_BYTES)) {
    return base::Error::of_kind(base::ErrorKind::Other, "sealing a probe");
  }
  return datagram;
}

base::Result<ProbeMessage> open_probe(const ProbeKeys& keys, base::ByteView datagram) {
  // Called for its length check alone; the id is dropped. The slices and the subtraction below
  // rely on it to stay in range.
  if (auto sender = probe_sender(datagram); !sender) {
    return std::move(sender.error());
  }
  const base::ByteView header = datagram.first(PROBE_HEADER_BYTES);
  // With no count given, this runs to the end of the header, which is exactly the nonce.
  const base::ByteView nonce = header.subspan(PROBE_MAGIC.size() + EndpointId::SIZE);
  const base::ByteView sealed = datagram.subspan(PROBE_HEADER_BYTES);
  base::Bytes body(sealed.size() - PROBE_TAG_BYTES);
  // The header is passed as associated data, so a changed magic, id or nonce fails here just as a
  // changed body does.
  if (!keys.opening().open(nonce, header, sealed, body.data())) {
    return base::Error::of_kind(base::ErrorKind::InvalidData,
                                "a probe's seal does not open with the key of its sender");
  }
  return decode_probe_body(body);
}

base::Bytes encode_probe_body(const ProbeMessage& message) {
  base::Bytes out;
  if (const Ping* ping = std::get_if<Ping>(&message)) {
    out.push_back(static_cast<std::uint8_t>(BodyType::Ping));
    out.insert(out.end(), ping->tx.begin(), ping->tx.end());
  } else if (const Pong* pong = std::get_if<Pong>(&message)) {
    out.push_back(static_cast<std::uint8_t>(BodyType::Pong));
    out.insert(out.end(), pong->tx.begin(), pong->tx.end());
    put_address(out, pong->seen);
  } else if (const CallMe* call = std::get_if<CallMe>(&message)) {
    // A caller with more addresses sends its first ones; the bound is the decoder's.
    std::size_t count = std::min(call->addresses.size(), MAX_CALL_ME_ADDRESSES);
    out.push_back(static_cast<std::uint8_t>(BodyType::CallMe));
    // The clamp above keeps the count within one byte: 20 addresses are sent as 16.
    out.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      put_address(out, call->addresses[i]);
    }
  }
  return out;
}

// The body must be one message and nothing more. A pong that saw an IPv4 address is 1 + 12 + 1 + 4
// + 2 = 20 bytes; at 19 the port runs short, at 21 end() refuses the extra byte.
base::Result<ProbeMessage> decode_probe_body(base::ByteView body) {
  BodyReader reader(body);
  auto message = decode_body(reader);
  if (!message) {
    return message;
  }
  if (auto end = reader.end(); !end) {
    return std::move(end.error());
  }
  return message;
}

} // namespace quorvel::transport::detail
