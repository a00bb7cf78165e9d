/*
 * Answers DNS questions about the devices of a private network from its peer map.
 * read_dns_question drops a message, answers it at once, or gives a question that keeps a copy of
 * the message. resolve_private_name turns the cleaned name into addresses, and the answer builders
 * write the reply, reusing the header fields and question bytes of that copy. fit_answer then cuts
 * a reply that is too large for the asker's UDP limit.
 */
#include "quorvel/ip/names/private_dns.h"

#include "quorvel/ip/packets/block_translation.h"

#include "packets/packet_layout.h"

#include "quorvel/sys/dns_message.h"

#include "quorvel/proto/private_tld.h"

#include "quorvel/base/failure.h"

#include <algorithm>

namespace quorvel::ip {
namespace {

using sys::DNS_CLASS_IN;
using sys::DNS_HEADER_LEN;
constexpr std::size_t MAX_LABEL_LEN = sys::DNS_MAX_LABEL_LEN;

// The longest name as dotted text: the 255 bytes allowed on the wire less the first length byte
// and the closing zero.
constexpr std::size_t MAX_NAME_LEN = 253;
constexpr std::uint8_t OPCODE_SHIFT = 3;
constexpr std::uint8_t RD_BIT = 0x01;
constexpr std::uint32_t ANSWER_TTL_SECONDS = 10;
// The SOA of a zone this side answers for: names change as devices come and go, so a name
// error is kept no longer than an answer.
constexpr std::uint32_t SOA_SERIAL = 1;
constexpr std::uint32_t SOA_REFRESH_SECONDS = 3600;
constexpr std::uint32_t SOA_RETRY_SECONDS = 600;
constexpr std::uint32_t SOA_EXPIRE_SECONDS = 86400;
constexpr std::uint8_t BADVERS_HIGH_BITS = 1; // extended code 16, above the header's 4 bits
constexpr std::uint8_t DNSSEC_OK_BIT = 0x80;  // in the OPT record's first flags byte
constexpr std::uint8_t QR_BIT = 0x80;
constexpr std::uint8_t RESPONSE_CODE_BITS = 0x0f;
constexpr std::uint8_t OPCODE_BITS = 0x78;
constexpr std::uint8_t TC_BIT = 0x02;
// The prefix and the device id fill the 16 bytes of an IPv6 address exactly: 6 + 10.
constexpr std::size_t V6_PREFIX_LEN = 6;
constexpr std::size_t V6_ID_LEN = 10;

// A view into `question.message`, so the question must outlive it. It relies on question_end being
// past the header, as read_dns_question leaves it.
base::ByteView question_bytes(const DnsQuestion& question) {
  return base::ByteView(question.message)
      .subspan(DNS_HEADER_LEN, question.question_end - DNS_HEADER_LEN);
}

bool is_of_type(const base::IpAddress& address, std::uint16_t qtype) {
  switch (qtype) {
  case DNS_TYPE_A:
    return address.is_v4();
  case DNS_TYPE_AAAA:
    return address.is_v6();
  case DNS_TYPE_ANY:
    return true;
  default:
    return false;
  }
}

// Below, with the other answers.
base::Bytes answer_with_version_unknown(const DnsQuestion& question);

} // namespace

// Appends exactly one character per byte, which the length check in read_dns_question counts on. A
// dot inside a label becomes '?', so it cannot pass for a separator between labels; lower case
// makes lookups ignore the case of the question.
void clean_dns_label(std::string& text, base::ByteView label) {
  for (std::uint8_t byte : label) {
    const char c = static_cast<char>(byte);
    if (c >= 'A' && c <= 'Z') {
      text.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      text.push_back(c);
    } else {
      text.push_back('?');
    }
  }
}

DnsQuestionRead read_dns_question(base::ByteView payload) {
  // Responses are dropped, not answered, so that two servers cannot keep replying to each other.
  // The length check comes first, since the header bytes are read from here on.
  if (payload.size() < DNS_HEADER_LEN || (payload[2] & QR_BIT) != 0) {
    return DnsIgnored{};
  }
  if ((payload[2] & OPCODE_BITS) != 0 || detail::read_u16(payload, 4) != 1) {
    // No question has been parsed yet, so the reply carries none: only the header, with the id,
    // opcode and RD taken from the query.
    return DnsReadyAnswer{build_dns_answer(payload, {}, DNS_NOT_IMPLEMENTED, {}, false)};
  }
  DnsQuestion question;
  std::size_t at = DNS_HEADER_LEN;
  for (;;) {
    if (at >= payload.size()) {
      return DnsIgnored{};
    }
    const std::size_t length = payload[at];
    if (length == 0) {
      ++at;
      break;
    }
    // Compression pointers have their top bits set and fall here too.
    if (length > MAX_LABEL_LEN || payload.size() - at - 1 < length) {
      return DnsIgnored{};
    }
    const std::size_t dot = question.qname.empty() ? 0 : 1;
    // Counts the dot that will join the labels: after 250 characters a label of 2 still fits
    // (253), one of 3 does not (254).
    if (question.qname.size() + dot + length > MAX_NAME_LEN) {
      return DnsIgnored{};
    }
    if (dot != 0) {
      question.qname.push_back('.');
    }
    clean_dns_label(question.qname, payload.subspan(at + 1, length));
    at += 1 + length;
  }
  // The closing zero has been passed; the type and the class, two bytes each, must follow.
  if (payload.size() - at < 4) {
    return DnsIgnored{};
  }
  question.qtype = detail::read_u16(payload, at);
  question.class_in = detail::read_u16(payload, at + 2) == DNS_CLASS_IN;
  question.question_end = at + 4;
  const std::size_t opt = question.question_end;
  // The root name, type OPT, then the class field that carries the size.
  std::uint8_t edns_version = 0;
  // An OPT record is recognised only directly after the question, and only when the header's count
  // of additional records is not zero.
  if (payload.size() - opt >= 5 && detail::read_u16(payload, 10) != 0 && payload[opt] == 0 &&
      detail::read_u16(payload, opt + 1) == sys::DNS_RR_OPT) {
    question.edns = true;
    question.edns_size = detail::read_u16(payload, opt + 3);
    // Then the TTL field: extended code, version and the flags.
    if (payload.size() - opt >= 9) {
      edns_version = payload[opt + 6];
      question.dnssec_ok = (payload[opt + 7] & DNSSEC_OK_BIT) != 0;
    }
  }
  // Must come before the version answer below, which takes its header and question from this copy
  // rather than from `payload`.
  question.message.assign(payload.begin(), payload.end());
  if (edns_version != 0) {
    return DnsReadyAnswer{answer_with_version_unknown(question)};
  }
  return question;
}

std::optional<std::string> rename_old_domain_name(const proto::PeerMap& map, std::string_view name,
                                                  std::uint64_t now_ms) {
  for (const proto::OldDomain& old : map.old) {
    // A former domain stops working at the very millisecond of `until_ms`.
    if (old.until_ms <= now_ms) {
      continue;
    }
    const std::string suffix = old.label + "." + std::string(proto::PRIVATE_TLD);
    std::string_view front;
    if (name == suffix) {
      // Without the dot check, a name whose last label merely ends in the old label would match
      // too: "xold" for "old".
      front = {};
    } else if (name.size() > suffix.size() && name.ends_with(suffix) &&
               name[name.size() - suffix.size() - 1] == '.') {
      // `front` keeps its trailing dot, so the new label can be appended directly: "nas.old.<tld>"
      // gives "nas." and, with the label "new", "nas.new.<tld>".
      front = name.substr(0, name.size() - suffix.size());
    } else {
      continue;
    }
    return std::string(front) + map.label + "." + std::string(proto::PRIVATE_TLD);
  }
  return std::nullopt;
}

std::optional<NameLookup> resolve_private_name(const proto::PeerMap& map,
                                               const std::optional<base::Ipv4Address>& local_block,
                                               std::string_view name, std::uint64_t now_ms) {
  const std::optional<std::string> renamed = rename_old_domain_name(map, name, now_ms);
  if (renamed) {
    // `name` now views the text held by `renamed`, which therefore has to live until the function
    // returns.
    name = *renamed;
  }
  const std::string suffix = map.label + "." + std::string(proto::PRIVATE_TLD);
  // The domain itself exists but belongs to no device, so it gets an empty success instead of a
  // name error.
  if (name == suffix) {
    return NoAddresses{};
  }
  // The size comparison comes first, as it keeps the index of the dot from wrapping below zero.
  if (name.size() <= suffix.size() || !name.ends_with(suffix) ||
      name[name.size() - suffix.size() - 1] != '.') {
    return std::nullopt;
  }
  // Everything before the domain is compared as one text, so "a.nas" does not find the device
  // "nas". An unknown host gives nullopt, just like a name outside the domain.
  const std::string_view host = name.substr(0, name.size() - suffix.size() - 1);
  const proto::Peer* device = nullptr;
  if (map.me.name == host) {
    device = &map.me;
  } else {
    auto peer = std::ranges::find(map.peers, host, &proto::Peer::name);
    if (peer == map.peers.end()) {
      return std::nullopt;
    }
    device = &*peer;
  }
  Addresses found;
  // An IPv4 address is given only when this side has a local block and the device has such an
  // address. It is moved from the network's range into that block with its low bits kept; the IPv6
  // address below is always given.
  if (local_block && device->v4) {
    found.addresses.emplace_back(move_into_ipv4_block(*device->v4, map.ranges.v4, *local_block));
  }
  base::Ipv6Address v6;
  std::copy_n(map.ranges.v6.octets.begin(), V6_PREFIX_LEN, v6.octets.begin());
  std::copy_n(device->id.bytes().begin(), V6_ID_LEN, v6.octets.begin() + V6_PREFIX_LEN);
  found.addresses.emplace_back(v6);
  return found;
}

namespace {

// Opcode and RD kept; QR and AA set; TC cleared. RA set, the rest clear.
sys::DnsMessageWriter answer_message(base::ByteView query, base::ByteView question,
                                     std::uint8_t response_code,
                                     const std::vector<base::IpAddress>& records, bool edns) {
  // Reads the first three bytes of `query`, so the callers must pass at least that much;
  // read_dns_question has checked for a full header.
  sys::DnsMessageWriter answer;
  answer.set_id(static_cast<std::uint16_t>(query[0] << 8 | query[1]));
  answer.set_opcode(static_cast<std::uint8_t>((query[2] & OPCODE_BITS) >> OPCODE_SHIFT));
  answer.set_recursion_desired((query[2] & RD_BIT) != 0);
  answer.set_response(true);
  answer.set_authoritative(true);
  answer.set_recursion_available(true);
  answer.set_rcode(response_code & RESPONSE_CODE_BITS);
  // Without a question there is no name for the records to belong to, so `records` is ignored
  // then.
  if (!question.empty()) {
    const bool read = answer.set_question_bytes(question);
    base::check_bug(read, "a DNS answer's question is one read_dns_question took");
    // Each owned by the question's name, which the writer points at (0xC00C).
    for (const base::IpAddress& record : records) {
      answer.add_address(sys::DnsSection::Answer, record, ANSWER_TTL_SECONDS);
    }
  }
  if (edns) {
    answer.set_edns(DNS_EDNS_UDP_SIZE);
  }
  return answer;
}

// BADVERS, with an OPT record of version 0: the version this side speaks.
base::Bytes answer_with_version_unknown(const DnsQuestion& question) {
  // The header keeps code 0, because the extended code is split: 1 in the OPT record's high bits
  // and 0 in the header's four make 1 * 16 + 0 = 16.
  sys::DnsMessageWriter answer =
      answer_message(question.message, question_bytes(question), DNS_NO_ERROR, {}, true);
  answer.set_edns(DNS_EDNS_UDP_SIZE, BADVERS_HIGH_BITS);
  return answer.bytes();
}

} // namespace

base::Bytes build_dns_answer(base::ByteView query, base::ByteView question,
                             std::uint8_t response_code,
                             const std::vector<base::IpAddress>& records, bool edns) {
  return answer_message(query, question, response_code, records, edns).bytes();
}

// Unlike answer_with_code, this adds the zone's SOA, which resolvers need to cache a name error.
// The record's TTL and the last of its times are both 10 seconds, which bounds how long a new
// device's name stays unknown to them.
base::Bytes answer_no_such_name(const DnsQuestion& question, std::string_view zone) {
  sys::DnsMessageWriter answer =
      answer_message(question.message, question_bytes(question), DNS_NAME_ERROR, {}, question.edns);
  answer.add_soa(sys::DnsSection::Authority, zone, "hostmaster." + std::string(zone),
                 sys::DnsSoaTimes{SOA_SERIAL, SOA_REFRESH_SECONDS, SOA_RETRY_SECONDS,
                                  SOA_EXPIRE_SECONDS, ANSWER_TTL_SECONDS},
                 ANSWER_TTL_SECONDS);
  return answer.bytes();
}

base::Bytes answer_with_code(const DnsQuestion& question, std::uint8_t response_code) {
  return build_dns_answer(question.message, question_bytes(question), response_code, {},
                          question.edns);
}

base::Bytes answer_with_addresses(const DnsQuestion& question, const NameLookup& lookup) {
  if (!question.class_in) {
    return answer_with_code(question, DNS_REFUSED);
  }
  struct Answer {
    const DnsQuestion& question;
    base::Bytes operator()(const Addresses& found) const {
      std::vector<base::IpAddress> records;
      // When no address has the asked type, the answer is still a success with no records. A name
      // error would deny the name for every type, so an A question could hide a device that has
      // only an IPv6 address.
      std::ranges::copy_if(
          found.addresses, std::back_inserter(records),
          [this](const base::IpAddress& a) { return is_of_type(a, question.qtype); });
      return build_dns_answer(question.message, question_bytes(question), DNS_NO_ERROR, records,
                              question.edns);
    }
    base::Bytes operator()(const NoAddresses&) const {
      return answer_with_code(question, DNS_NO_ERROR);
    }
    base::Bytes operator()(const NoSuchName&) const {
      return answer_with_code(question, DNS_NAME_ERROR);
    }
  };
  return std::visit(Answer{question}, lookup);
}

base::Bytes fit_answer(const DnsQuestion& question, base::Bytes answer) {
  // A size announced by the asker counts only between the two constants: a smaller one is raised
  // to the plain limit, a larger one lowered to DNS_EDNS_UDP_SIZE.
  const std::size_t limit =
      question.edns
          ? std::clamp<std::size_t>(question.edns_size, DNS_PLAIN_UDP_SIZE, DNS_EDNS_UDP_SIZE)
          : DNS_PLAIN_UDP_SIZE;
  if (answer.size() <= limit) {
    return answer;
  }
  const std::uint8_t response_code = answer.size() > 3 ? answer[3] & RESPONSE_CODE_BITS : 0;
  // Drops all records instead of some, keeping the question and the response code; the TC bit then
  // tells the asker to repeat the question over TCP.
  base::Bytes cut = build_dns_answer(question.message, question_bytes(question), response_code, {},
                                     question.edns);
  cut[2] |= TC_BIT;
  return cut;
}

} // namespace quorvel::ip
