/*
 * Builds the query for a DnsQuestion and turns a received message into a DnsAnswer, leaving the
 * wire format to the sys functions. Decoding first checks that the message responds to this very
 * question, then gathers the names that the asked one is an alias of, and last collects the
 * matching records of those names.
 */
#include "dns/dns_message.h"

#include "quorvel/sys/dns_message.h"

#include "quorvel/base/escaped_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::transport::detail {

namespace {

base::Error bad_answer(std::string_view why) {
  return base::Error::of_kind(base::ErrorKind::InvalidData, "unusable DNS answer: {}", why);
}

} // namespace

base::Result<base::Bytes> encode_dns_query(const DnsQuestion& question) {
  // The empty name is refused here; for any other, the outcome of write_dns_query is returned
  // unchanged.
  if (question.name.empty()) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput, "not a domain name: {}",
                                base::quoted_text(question.name));
  }
  return sys::write_dns_query(question.name, static_cast<std::uint16_t>(question.type), question.id,
                              DNS_UDP_PAYLOAD);
}

base::Result<DnsAnswer> decode_dns_answer(base::ByteView message, const DnsQuestion& question) {
  std::optional<sys::DnsReadMessage> read = sys::read_dns_message(message);
  if (!read) {
    return bad_answer("not a DNS message");
  }
  // The UDP exchange reads on after any error from here, so a stray datagram does not end its
  // wait.
  if (!read->response || read->id != question.id || read->questions.size() != 1) {
    return bad_answer("not the response to our query");
  }
  // The asked name without the final dot that says it is whole.
  std::string_view asked = question.name;
  // "example.com." is compared as "example.com". A lone "." is the root name and stays whole.
  if (asked.size() > 1 && asked.back() == '.') {
    asked.remove_suffix(1);
  }
  const sys::DnsReadQuestion& echo = read->questions.front();
  if (!sys::same_dns_name(echo.name, asked) ||
      echo.type != static_cast<std::uint16_t>(question.type)) {
    return bad_answer("not the response to our query");
  }

  DnsAnswer answer;
  answer.rcode = read->rcode;
  answer.truncated = read->truncated;
  // Follow aliases within the answer, so that a record of a name the asked one points to
  // counts and a record of any other name does not. Each alias step needs a record of its
  // own, so the answer's size bounds the walk.
  const std::vector<sys::DnsReadRecord>& records = read->answers;
  // These views point into the question and into the records of the message read, both of which
  // outlive them.
  std::vector<std::string_view> names = {asked};
  auto is_ours = [&](std::string_view owner) {
    return std::ranges::any_of(
        names, [&](std::string_view known) { return sys::same_dns_name(owner, known); });
  };
  // Records may come in any order, so passes repeat until one adds nothing. Asked for a, with "b
  // to c" listed before "a to b", the first pass adds b and the second adds c.
  for (bool grew = true; grew && names.size() <= records.size();) {
    grew = false;
    for (const sys::DnsReadRecord& rr : records) {
      // Skipping a target that is already known keeps aliases that point at each other from
      // growing the list.
      if (rr.type != sys::DNS_RR_CNAME || !rr.target || !is_ours(rr.owner) || is_ours(*rr.target)) {
        continue;
      }
      names.push_back(*rr.target);
      grew = true;
    }
  }
  for (const sys::DnsReadRecord& rr : records) {
    if (rr.type != static_cast<std::uint16_t>(question.type) ||
        rr.record_class != sys::DNS_CLASS_IN || !is_ours(rr.owner)) {
      continue;
    }
    if (question.type == DnsType::Txt) {
      // One TXT string holds at most 255 bytes, so longer text arrives in pieces, which are joined
      // without a separator.
      std::string text;
      for (const std::string& piece : rr.strings) {
        text += piece;
      }
      answer.texts.push_back(std::move(text));
    } else if (rr.address) {
      answer.addresses.push_back(*rr.address);
    }
  }
  return answer;
}

std::string dns_rcode_text(std::uint8_t rcode) {
  switch (rcode) {
  case DNS_NOERROR:
    return "NOERROR";
  case DNS_SERVFAIL:
    return "SERVFAIL";
  case DNS_NXDOMAIN:
    return "NXDOMAIN";
  case DNS_REFUSED:
    return "REFUSED";
  default:
    return fmt::format("code {}", rcode);
  }
}

} // namespace quorvel::transport::detail
