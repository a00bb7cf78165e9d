#include "quorvel/network/upstream/upstream_messages.h"

#include "upstream/message_reading.h"

#include <algorithm>
#include <optional>

namespace quorvel::network {
namespace {

constexpr std::size_t MAX_LABEL_LEN = 63;
constexpr std::uint16_t CLASS_IN = 1;
constexpr std::size_t HEADER_LEN = detail::DNS_HEADER_LEN;
using detail::read_u16;
using detail::skip_name;

void append_u16(base::Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

std::uint8_t fold_case(std::uint8_t byte) {
  return byte >= 'A' && byte <= 'Z' ? static_cast<std::uint8_t>(byte + ('a' - 'A')) : byte;
}

} // namespace

base::Bytes build_dns_query(std::string_view name, std::uint16_t qtype) {
  base::Bytes out = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (label.empty()) {
      continue;
    }
    label = label.substr(0, MAX_LABEL_LEN);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  append_u16(out, qtype);
  append_u16(out, CLASS_IN);
  return out;
}

bool dns_answer_matches_question(const ip::DnsQuestion& query, base::ByteView answer) {
  const base::ByteView asked(query.message);
  const std::size_t end = query.question_end;
  if (end < HEADER_LEN || answer.size() < end || asked.size() < end) {
    return false;
  }
  if (answer[0] != asked[0] || answer[1] != asked[1] || (answer[2] & 0x80) == 0 ||
      read_u16(answer, 4) != 1) {
    return false;
  }
  return std::equal(asked.begin() + HEADER_LEN, asked.begin() + static_cast<std::ptrdiff_t>(end),
                    answer.begin() + HEADER_LEN,
                    [](std::uint8_t a, std::uint8_t b) { return fold_case(a) == fold_case(b); });
}

std::vector<base::IpAddress> read_answer_addresses(base::ByteView answer) {
  std::vector<base::IpAddress> found;
  if (answer.size() < HEADER_LEN) {
    return found;
  }
  std::optional<std::size_t> at = skip_name(answer, HEADER_LEN);
  if (!at || *at + 4 > answer.size()) {
    return found;
  }
  std::size_t offset = *at + 4;
  const std::uint16_t count = read_u16(answer, 6);
  for (std::uint16_t record = 0; record < count; ++record) {
    at = skip_name(answer, offset);
    if (!at || *at + 10 > answer.size()) {
      break;
    }
    const std::uint16_t type = read_u16(answer, *at);
    const std::uint16_t length = read_u16(answer, *at + 8);
    const std::size_t data = *at + 10;
    if (data + length > answer.size()) {
      break;
    }
    if (type == ip::DNS_TYPE_A && length == 4) {
      base::Ipv4Address v4;
      std::copy_n(answer.begin() + static_cast<std::ptrdiff_t>(data), 4, v4.octets.begin());
      found.emplace_back(v4);
    } else if (type == ip::DNS_TYPE_AAAA && length == 16) {
      base::Ipv6Address v6;
      std::copy_n(answer.begin() + static_cast<std::ptrdiff_t>(data), 16, v6.octets.begin());
      found.emplace_back(v6);
    }
    offset = data + length;
  }
  return found;
}

std::optional<std::uint8_t> dns_response_code(base::ByteView message) {
  if (message.size() < 4) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(message[3] & 0x0f);
}

} // namespace quorvel::network
