#include "quorvel/network/upstream/upstream_messages.h"

#include "quorvel/sys/dns_message.h"

#include <string>

namespace quorvel::network {

base::Bytes build_dns_query(std::string_view name, std::uint16_t qtype) {
  // The name as the writer reads it: empty labels left out, each label cut to its longest,
  // a "\" in one written after a "\" of its own.
  std::string written;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (label.empty()) {
      continue;
    }
    label = label.substr(0, sys::DNS_MAX_LABEL_LEN);
    if (!written.empty()) {
      written.push_back('.');
    }
    for (const char c : label) {
      if (c == '\\') {
        written.push_back('\\');
      }
      written.push_back(c);
    }
  }
  base::Result<base::Bytes> query = sys::write_dns_query(written, qtype);
  // A name too long for DNS is asked as the root: no server answers it with addresses.
  return query ? std::move(*query) : *sys::write_dns_query("", qtype);
}

bool dns_answer_matches_question(const ip::DnsQuestion& query, base::ByteView answer) {
  return sys::answer_echoes_question(query.message, query.question_end, answer);
}

std::vector<base::IpAddress> read_answer_addresses(base::ByteView answer) {
  return sys::read_answer_addresses(answer);
}

std::optional<std::uint8_t> dns_response_code(base::ByteView message) {
  if (message.size() < 4) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(message[3] & 0x0f);
}

} // namespace quorvel::network
