#pragma once
// DNS queries and answers as the resolver exchanges them: the few record types the layer
// asks for, encoded and checked on the platform's DNS messages. No I/O here.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::transport::detail {

enum class DnsType : std::uint16_t { A = 1, Txt = 16, Aaaa = 28 };

// The response codes the resolver acts on; others are kept as their number.
inline constexpr std::uint8_t DNS_NOERROR = 0;
inline constexpr std::uint8_t DNS_SERVFAIL = 2;
inline constexpr std::uint8_t DNS_NXDOMAIN = 3;
inline constexpr std::uint8_t DNS_REFUSED = 5;

// What a query asks for and an answer must be about.
struct DnsQuestion {
  std::string name;
  DnsType type = DnsType::A;
  std::uint16_t id = 0;
};

struct DnsAnswer {
  std::uint8_t rcode = DNS_NOERROR;
  // The server cut the answer short: ask again over TCP.
  bool truncated = false;
  // The records of the asked type for the name (or the names it is an alias of), in the
  // answer's order: each TXT record's strings joined, each A or AAAA record's address.
  std::vector<std::string> texts;
  std::vector<base::IpAddress> addresses;
};

// The UDP payload size our queries offer in EDNS: small enough to avoid fragments.
inline constexpr std::uint16_t DNS_UDP_PAYLOAD = 1232;

// A recursive query for `question` with EDNS. Fails with kind InvalidInput for a name that is
// no domain name (an empty label, a label over 63 bytes, more than 255 bytes).
base::Result<base::Bytes> encode_dns_query(const DnsQuestion& question);

// Reads the answer to `question`. Fails with kind InvalidData when `message` is no DNS
// message, is no response, or answers another id or question.
base::Result<DnsAnswer> decode_dns_answer(base::ByteView message, const DnsQuestion& question);

// How an answer's code reads in error texts ("SERVFAIL", "code 9").
std::string dns_rcode_text(std::uint8_t rcode);

} // namespace quorvel::transport::detail
