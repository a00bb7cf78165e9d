/*
 * Turns an endpoint's addresses into a signed text record and back. Encoding lays out a binary
 * body, signs it with the endpoint's key, appends the signature and writes everything as base32
 * behind a fixed prefix. Decoding undoes these steps under size and range checks, and returns a
 * record only after the signature verifies against the id the caller asked for. Both directions
 * share the kind bytes, the big-endian integers and the signing context, so a change to one side's
 * layout must be made on the other too.
 */
#include "paths/address_record.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/hex.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace quorvel::transport::detail {

namespace {

// These values are written into records: a changed number makes records already published
// unreadable or read as another kind.
constexpr std::uint8_t RECORD_VERSION = 1;
constexpr std::uint8_t KIND_RELAY = 0;
constexpr std::uint8_t KIND_IPV4 = 1;
constexpr std::uint8_t KIND_IPV6 = 2;
constexpr std::uint8_t KIND_CUSTOM = 3;

// Appends the low `bytes` bytes of `value`, highest first: 443 in 2 bytes gives 0x01, 0xBB. Higher
// bits are dropped silently, so callers check the range first. `shift` must stay signed, as the
// loop ends when it goes below zero.
void put_uint(base::Bytes& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// The message that is signed and verified: the context goes in front of the body but is not stored
// in the record, so a signature made over the bare body does not verify here.
base::Bytes signed_bytes(base::ByteView body) {
  base::Bytes message(RECORD_SIGNING_CONTEXT.begin(), RECORD_SIGNING_CONTEXT.end());
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

base::Error bad_record(std::string_view why) {
  return base::Error::of_kind(base::ErrorKind::InvalidData, "unusable address record: {}", why);
}

// Reads fields front to back; every read checks the bytes left first.
class Reader {
public:
  explicit Reader(base::ByteView bytes) : bytes_(bytes) {}

  std::size_t left() const { return bytes_.size() - at_; }
  // `out` is a view into the record's bytes, not a copy. Comparing with what is left, rather than
  // adding `size` to the position, cannot overflow; on failure neither the position nor `out`
  // changes.
  bool take(std::size_t size, base::ByteView& out) {
    if (left() < size) {
      return false;
    }
    out = bytes_.subspan(at_, size);
    at_ += size;
    return true;
  }
  // Big-endian, the inverse of `put_uint`: 0x01, 0xBB reads as 1 * 256 + 187 = 443. `size` is at
  // most 8, beyond which the first bytes would be shifted out.
  bool uint(int size, std::uint64_t& out) {
    base::ByteView raw;
    if (!take(static_cast<std::size_t>(size), raw)) {
      return false;
    }
    out = 0;
    for (std::uint8_t byte : raw) {
      out = out << 8 | byte;
    }
    return true;
  }

private:
  base::ByteView bytes_;
  std::size_t at_ = 0;
};

// Reads one kind byte and the fields that kind implies, leaving the reader at the next address.
base::Result<TransportAddress> read_address(Reader& reader) {
  std::uint64_t kind = 0;
  if (!reader.uint(1, kind)) {
    return bad_record("an address is cut short");
  }
  base::ByteView raw;
  std::uint64_t number = 0;
  switch (kind) {
  case KIND_RELAY: {
    // The order of the tests matters: the length byte must be read before `take` uses it. An empty
    // URL is refused here.
    if (!reader.uint(1, number) || number == 0 || !reader.take(number, raw)) {
      return bad_record("a relay URL is cut short");
    }
    base::Result<RelayUrl> url = RelayUrl::parse(base::as_text(raw));
    if (!url) {
      return bad_record("a relay URL does not parse");
    }
    return TransportAddress(*url);
  }
  case KIND_IPV4:
  case KIND_IPV6: {
    // With the port, an IPv4 entry takes 4 + 2 bytes after its kind and an IPv6 entry 16 + 2.
    const std::size_t size = kind == KIND_IPV4 ? 4 : 16;
    if (!reader.take(size, raw) || !reader.uint(2, number)) {
      return bad_record("a UDP address is cut short");
    }
    base::SocketAddress address;
    if (kind == KIND_IPV4) {
      base::Ipv4Address v4;
      std::memcpy(v4.octets.data(), raw.data(), 4);
      address.ip = v4;
    } else {
      base::Ipv6Address v6;
      std::memcpy(v6.octets.data(), raw.data(), 16);
      address.ip = v6;
    }
    address.port = static_cast<std::uint16_t>(number);
    return TransportAddress(address);
  }
  case KIND_CUSTOM: {
    CustomAddress custom;
    if (!reader.uint(8, custom.kind) || !reader.uint(2, number)) {
      return bad_record("a custom address is cut short");
    }
    // Two bytes can state a length up to 65535, so the limit is checked separately, before
    // anything is copied.
    if (number > MAX_CUSTOM_DATA) {
      return bad_record("a custom address is too long");
    }
    if (!reader.take(number, raw)) {
      return bad_record("a custom address is cut short");
    }
    custom.data.assign(raw.begin(), raw.end());
    return TransportAddress(std::move(custom));
  }
  // An unknown kind has no known length, so the reader cannot skip to the next address and the
  // whole record fails.
  default:
    return bad_record("an address of an unknown kind");
  }
}

} // namespace

std::string record_name(const EndpointId& id, std::string_view zone) {
  std::string name = base::ascii_lower(base::to_base32(id.view()));
  if (!zone.empty()) {
    name += '.';
    name += zone;
  }
  return name;
}

// Body layout: version (1 byte), endpoint id, signing time in milliseconds (8), address count (1),
// then the addresses; the signature follows. An address that does not fit fails the whole call
// instead of being left out.
base::Result<std::string> encode_address_record(const SecretKey& key,
                                                const TransportAddresses& addresses,
                                                std::chrono::system_clock::time_point signed_at) {
  if (addresses.size() > MAX_RECORD_ADDRESSES) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                "an address record holds at most {} addresses, not {}",
                                MAX_RECORD_ADDRESSES, addresses.size());
  }
  base::Bytes body;
  body.push_back(RECORD_VERSION);
  body.insert(body.end(), key.public_id().bytes().begin(), key.public_id().bytes().end());
  put_uint(body, base::unix_time_ms(signed_at), 8);
  put_uint(body, addresses.size(), 1);
  for (const TransportAddress& address : addresses) {
    if (const RelayUrl* relay = std::get_if<RelayUrl>(&address)) {
      // The length is stored in one byte: 256 would be written as 0.
      if (relay->text().size() > 255) {
        return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                    "a relay URL over 255 bytes cannot be published: {}",
                                    relay->text());
      }
      body.push_back(KIND_RELAY);
      put_uint(body, relay->text().size(), 1);
      body.insert(body.end(), relay->text().begin(), relay->text().end());
    } else if (const base::SocketAddress* udp = std::get_if<base::SocketAddress>(&address)) {
      body.push_back(udp->ip.is_v4() ? KIND_IPV4 : KIND_IPV6);
      const base::ByteView octets = udp->ip.octets();
      body.insert(body.end(), octets.begin(), octets.end());
      put_uint(body, udp->port, 2);
    } else {
      const CustomAddress& custom = std::get<CustomAddress>(address);
      if (custom.data.size() > MAX_CUSTOM_DATA) {
        return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                    "custom address data over {} bytes cannot be published",
                                    MAX_CUSTOM_DATA);
      }
      body.push_back(KIND_CUSTOM);
      put_uint(body, custom.kind, 8);
      put_uint(body, custom.data.size(), 2);
      body.insert(body.end(), custom.data.begin(), custom.data.end());
    }
  }
  base::Result<crypto::Ed25519Signature> signature = key.ed25519().sign(signed_bytes(body));
  if (!signature) {
    return std::move(signature).error().context("signing the address record");
  }
  body.insert(body.end(), signature->begin(), signature->end());
  return std::string(RECORD_TEXT_PREFIX) + base::to_base32(body);
}

base::Result<AddressRecord> decode_address_record(std::string_view text, const EndpointId& id,
                                                  std::chrono::system_clock::time_point now) {
  if (text.size() > MAX_RECORD_TEXT) {
    return bad_record("the text is too long");
  }
  if (!text.starts_with(RECORD_TEXT_PREFIX)) {
    return bad_record("not an address record");
  }
  // Written in lower case; the base32 reader takes upper case.
  const std::string digits = base::ascii_upper(text.substr(RECORD_TEXT_PREFIX.size()));
  base::Result<base::Bytes> bytes = base::from_base32(digits);
  if (!bytes) {
    return bad_record("not base32");
  }
  // Without this check the subtraction below would wrap around for a short input.
  if (bytes->size() < crypto::ED25519_SIGNATURE_BYTES) {
    return bad_record("the record is cut short");
  }
  const base::ByteView body(bytes->data(), bytes->size() - crypto::ED25519_SIGNATURE_BYTES);
  const base::ByteView signature(bytes->data() + body.size(), crypto::ED25519_SIGNATURE_BYTES);

  Reader reader(body);
  std::uint64_t version = 0;
  base::ByteView id_bytes;
  std::uint64_t time_ms = 0;
  std::uint64_t count = 0;
  if (!reader.uint(1, version)) {
    return bad_record("the record is cut short");
  }
  // Checked before the other fields are read, since their layout belongs to this version.
  if (version != RECORD_VERSION) {
    return bad_record("a record of another version");
  }
  if (!reader.take(EndpointId::SIZE, id_bytes) || !reader.uint(8, time_ms) ||
      !reader.uint(1, count)) {
    return bad_record("the record is cut short");
  }
  if (!std::ranges::equal(id_bytes, id.bytes())) {
    return bad_record("the record is of another endpoint");
  }
  if (count > MAX_RECORD_ADDRESSES) {
    return bad_record("too many addresses");
  }
  const std::optional<std::chrono::system_clock::time_point> signed_at =
      base::instant_from_unix_ms(time_ms, now);
  if (!signed_at) {
    return bad_record("the time it was signed is out of range");
  }
  AddressRecord record{id, *signed_at, {}};
  for (std::uint64_t i = 0; i < count; ++i) {
    base::Result<TransportAddress> address = read_address(reader);
    if (!address) {
      return address.error();
    }
    record.addresses.insert(std::move(*address));
  }
  // The count and the body's length must agree, so a body has no unread remainder.
  if (reader.left() != 0) {
    return bad_record("bytes after the addresses");
  }
  base::Result<crypto::Ed25519PublicKey> key = crypto::Ed25519PublicKey::from_bytes(id.view());
  if (!key) {
    return bad_record("the endpoint id is no usable key");
  }
  // Covers the whole body, including the version, time and count. The fields parsed above are
  // unproven until this passes, so `record` must not be returned or acted on earlier.
  if (!key->verify(signed_bytes(body), signature)) {
    return bad_record("the signature does not verify");
  }
  return record;
}

} // namespace quorvel::transport::detail
