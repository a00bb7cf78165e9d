#pragma once
// The record an endpoint publishes to a DNS-based address service, and that others find as a
// TXT record at `<id>.<zone>`: the endpoint's transport addresses and the time it signed
// them, signed with the endpoint's own key, so that neither the service nor anyone on the way
// can forge or alter where an endpoint is found.
//
// Name: the endpoint id in lower-case RFC 4648 base32 without padding (52 characters, one
// DNS label), then the service's zone.
//
// Text: "a1=" and the binary record in base32 without padding (written in lower case, read in
// either); a TXT record of more than 255 bytes is several strings, read joined. Binary record,
// integers big-endian:
//
//   version     1 byte   1
//   id          32 bytes the endpoint id (its Ed25519 public key)
//   time        8 bytes  when it was signed, milliseconds since 1970 (UTC)
//   count       1 byte   addresses that follow, at most MAX_RECORD_ADDRESSES
//   addresses   each a kind byte, then:
//                 0 relay    1-byte length (1..255), the relay URL's text
//                 1 IPv4     4 address bytes, 2-byte port
//                 2 IPv6     16 address bytes, 2-byte port (a zone is never published)
//                 3 custom   8-byte kind id, 2-byte length (at most MAX_CUSTOM_DATA), data
//   signature   64 bytes Ed25519 over RECORD_SIGNING_CONTEXT followed by every byte above
//
// A reader refuses any other version, a time before 2020 or more than a day ahead of its
// clock, trailing bytes, lengths past the end, a relay URL that does not parse, a record of
// another id and a signature that does not verify.

#include "quorvel/transport/addresses/transport_address.h"
#include "quorvel/transport/keys/secret_key.h"

#include "quorvel/base/error.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::transport::detail {

inline constexpr std::string_view RECORD_TEXT_PREFIX = "a1=";
inline constexpr std::string_view RECORD_SIGNING_CONTEXT = "transport address record 1";
inline constexpr std::size_t MAX_RECORD_ADDRESSES = 32;
inline constexpr std::size_t MAX_CUSTOM_DATA = 512;
// Longest record text read; longer ones are refused before decoding.
inline constexpr std::size_t MAX_RECORD_TEXT = 8192;

struct AddressRecord {
  EndpointId id;
  std::chrono::system_clock::time_point signed_at;
  TransportAddresses addresses;
};

// The DNS name of `id`'s record in `zone`.
std::string record_name(const EndpointId& id, std::string_view zone);

// The signed text of `key`'s addresses. Fails with kind InvalidInput for more than
// MAX_RECORD_ADDRESSES addresses, a relay URL over 255 bytes or custom data over
// MAX_CUSTOM_DATA bytes.
base::Result<std::string> encode_address_record(const SecretKey& key,
                                                const TransportAddresses& addresses,
                                                std::chrono::system_clock::time_point signed_at);

// Reads and checks a record text that must be `id`'s, signed at a time that
// `base::instant_from_unix_ms` takes with the wall clock at `now`. Fails with kind
// InvalidData, the text saying which part is wrong.
base::Result<AddressRecord> decode_address_record(std::string_view text, const EndpointId& id,
                                                  std::chrono::system_clock::time_point now);

} // namespace quorvel::transport::detail
