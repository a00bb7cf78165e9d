#pragma once
// The few DNS message operations of the resolver's own questions to upstream servers: writing
// a question, checking that an answer belongs to it, and reading the addresses it gives, on the
// platform's DNS messages.

#include "quorvel/ip/names/private_dns.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/ip_address.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::network {

inline constexpr std::uint16_t DNS_TYPE_NS = 2;
inline constexpr std::uint8_t DNS_SERVER_FAILURE = 2;

// A question for `name` of type `qtype`, class IN, with ID 0 and recursion desired. Labels
// longer than 63 bytes are cut to 63; empty labels are skipped; an empty name is the root.
base::Bytes build_dns_query(std::string_view name, std::uint16_t qtype);

// True when `answer` carries the query's ID and question (letters compared without regard to
// case), has the response bit and exactly one question. The RCODE and TC are not looked at.
bool dns_answer_matches_question(const ip::DnsQuestion& query, base::ByteView answer);

// The A and AAAA addresses of the answer section, in record order; reading stops at the first
// record that does not lie inside the message, keeping what came before it.
std::vector<base::IpAddress> read_answer_addresses(base::ByteView answer);

// The RCODE of a message of 4 bytes or more; nothing for a shorter one.
std::optional<std::uint8_t> dns_response_code(base::ByteView message);

} // namespace quorvel::network
