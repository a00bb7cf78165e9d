#pragma once
// DNS questions for the private names of the network's devices, and their answers.
//
// A private name is `<device>.<network label>.<PRIVATE_TLD>`; the network's own suffix,
// `<label>.<PRIVATE_TLD>`, exists too but has no addresses. Only what these questions need of
// the DNS wire format (RFC 1035, EDNS(0) of RFC 6891) is read and written:
//
//   header    id u16, flags u16, counts of questions, answers, authority, additional (u16 each)
//   question  the name as length-prefixed labels ending in 0 (no compression), type, class
//   record    0xC00C (the question's name), type, class IN, TTL 10, data length, data
//   OPT       root name, type 41, class = the UDP payload size accepted, TTL 0, no data
//
// Malformed questions are ignored, never answered with an error, so that a device cannot be
// made to reflect junk; only a message with another opcode or question count is told "not
// implemented".

#include "quorvel/sys/dns_message.h"

#include "quorvel/proto/peer_map.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/ip_address.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::ip {

inline constexpr std::uint16_t DNS_TYPE_A = sys::DNS_RR_A;
inline constexpr std::uint16_t DNS_TYPE_AAAA = sys::DNS_RR_AAAA;
inline constexpr std::uint16_t DNS_TYPE_ANY = 255;

inline constexpr std::uint8_t DNS_NO_ERROR = 0;
inline constexpr std::uint8_t DNS_NAME_ERROR = 3;
inline constexpr std::uint8_t DNS_NOT_IMPLEMENTED = 4;
inline constexpr std::uint8_t DNS_REFUSED = 5;

// The size of answers over UDP without EDNS, and the largest this side takes with it.
inline constexpr std::size_t DNS_PLAIN_UDP_SIZE = 512;
inline constexpr std::uint16_t DNS_EDNS_UDP_SIZE = 1232;

struct DnsQuestion {
  // Lower case, labels joined by ".", no final dot.
  std::string qname;
  // The whole message as received.
  base::Bytes message;
  // The question occupies bytes 12 up to here.
  std::size_t question_end = 0;
  // An OPT record follows the question; `edns_size` is the UDP payload size it announces.
  bool edns = false;
  std::uint16_t edns_size = 0;
  // The OPT record's DNSSEC-OK bit.
  bool dnssec_ok = false;
  std::uint16_t qtype = 0;
  bool class_in = false;
};

// An answer ready to send without looking the name up.
struct DnsReadyAnswer {
  base::Bytes bytes;
};
// Nothing is sent back.
struct DnsIgnored {};

using DnsQuestionRead = std::variant<DnsQuestion, DnsReadyAnswer, DnsIgnored>;

// Reads the question of a DNS query carried in a UDP payload. A question whose OPT record
// is of an EDNS version other than 0 is answered at once with BADVERS (extended code 16).
DnsQuestionRead read_dns_question(base::ByteView payload);

// Appends one label with ASCII letters lowered, digits, "-" and "_" kept and every other byte
// written "?", so that a label no device name can hold cannot match one either.
void clean_dns_label(std::string& text, base::ByteView label);

// A device's addresses: its IPv4 address first when it has one, then its IPv6 address.
struct Addresses {
  std::vector<base::IpAddress> addresses;
  friend bool operator==(const Addresses&, const Addresses&) = default;
};
// The name exists but has no addresses: the network's own suffix.
struct NoAddresses {
  friend bool operator==(const NoAddresses&, const NoAddresses&) = default;
};
// A name under the private top-level word that names nothing.
struct NoSuchName {
  friend bool operator==(const NoSuchName&, const NoSuchName&) = default;
};

using NameLookup = std::variant<Addresses, NoAddresses, NoSuchName>;

// `name` under a former label of the network that is still kept at `now_ms` (milliseconds
// since 1970), rewritten to the current label; the first matching entry of `map.old` wins.
// Nothing when no entry matches.
std::optional<std::string> rename_old_domain_name(const proto::PeerMap& map, std::string_view name,
                                                  std::uint64_t now_ms);

// What `name` (lower case) is in the network of `map`: the addresses of the device it names,
// or no addresses for the network's suffix; nothing when it is neither. A device's IPv4
// address is given only with a local IPv4 block, moved into that block when it lies in the
// network's /20; its IPv6 address is the network's prefix followed by 10 bytes of its id.
std::optional<NameLookup> resolve_private_name(const proto::PeerMap& map,
                                               const std::optional<base::Ipv4Address>& local_block,
                                               std::string_view name, std::uint64_t now_ms);

// The answer to `question` from what is known of its name: the records of the asked type (A,
// AAAA, or every address for ANY), no records for a name without addresses, a name error for
// `NoSuchName`, and "refused" for a class other than IN.
base::Bytes answer_with_addresses(const DnsQuestion& question, const NameLookup& lookup);

// The answer to `question` with `response_code` and no records.
base::Bytes answer_with_code(const DnsQuestion& question, std::uint8_t response_code);

// A name error for `question` that carries, in its authority section, the SOA record of
// `zone` (lower case, no final dot): its TTL and its minimum are how long the asker may keep
// the answer.
base::Bytes answer_no_such_name(const DnsQuestion& question, std::string_view zone);

// `answer` when it fits what the asker takes (512 bytes, or with EDNS its size held between
// 512 and 1232); otherwise the same response code without records and with TC set.
base::Bytes fit_answer(const DnsQuestion& question, base::Bytes answer);

// A response to the query whose header begins `query` (at least 3 bytes: its id and flags):
// the question bytes as received (none for an empty view), the records, and an OPT record when
// `edns` is set.
base::Bytes build_dns_answer(base::ByteView query, base::ByteView question,
                             std::uint8_t response_code,
                             const std::vector<base::IpAddress>& records, bool edns);

} // namespace quorvel::ip
