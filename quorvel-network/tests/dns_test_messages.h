#pragma once
// DNS messages for the resolver's tests: questions as programs ask them and answers as
// upstream servers write them.

#include "quorvel/network/upstream/upstream_messages.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/ip_address.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::network::testing {

inline constexpr std::uint16_t TYPE_TXT = 16;
inline constexpr std::uint16_t TYPE_CNAME = 5;
inline constexpr std::uint16_t TYPE_SOA = 6;

// A question for `name` with `id`; class 3 (CH) instead of IN when `class_in` is false; an OPT
// record announcing 1232 bytes when `edns` is set.
inline base::Bytes question(std::string_view name, std::uint16_t qtype, std::uint16_t id = 0x1234,
                            bool edns = false, bool class_in = true) {
  base::Bytes bytes = build_dns_query(name, qtype);
  bytes[0] = static_cast<std::uint8_t>(id >> 8);
  bytes[1] = static_cast<std::uint8_t>(id);
  if (!class_in) {
    bytes[bytes.size() - 1] = 3;
  }
  if (edns) {
    bytes[11] = 1;
    const base::Bytes opt = {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0};
    bytes.insert(bytes.end(), opt.begin(), opt.end());
  }
  return bytes;
}

struct TestRecord {
  std::uint16_t type;
  std::uint32_t ttl;
  base::Bytes data;
};

inline TestRecord a_record(base::Ipv4Address address, std::uint32_t ttl = 300) {
  return {1, ttl, base::Bytes(address.octets.begin(), address.octets.end())};
}

// `length` bytes of text as TXT strings of at most 255 bytes.
inline TestRecord txt_record(std::size_t length, std::uint32_t ttl = 300) {
  base::Bytes data;
  while (length > 0) {
    const std::size_t piece = std::min<std::size_t>(length, 255);
    data.push_back(static_cast<std::uint8_t>(piece));
    data.insert(data.end(), piece, 'x');
    length -= piece;
  }
  return {TYPE_TXT, ttl, data};
}

// The answer to `query` (its ID and question, without any OPT record) with `rcode` and the
// records, each owned by the question's name through a compression pointer.
inline base::Bytes answer_to(base::ByteView query, std::uint8_t rcode,
                             const std::vector<TestRecord>& records = {},
                             std::vector<TestRecord> authority = {}) {
  std::size_t end = 12;
  while (query[end] != 0) {
    end += 1 + query[end];
  }
  end += 5;
  base::Bytes out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
  out[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));
  out[3] = static_cast<std::uint8_t>(0x80 | rcode);
  out[6] = 0;
  out[7] = static_cast<std::uint8_t>(records.size());
  out[8] = 0;
  out[9] = static_cast<std::uint8_t>(authority.size());
  out[10] = 0;
  out[11] = 0;
  auto write = [&](const TestRecord& record) {
    const base::Bytes head = {0xc0,
                              0x0c,
                              static_cast<std::uint8_t>(record.type >> 8),
                              static_cast<std::uint8_t>(record.type),
                              0,
                              1,
                              static_cast<std::uint8_t>(record.ttl >> 24),
                              static_cast<std::uint8_t>(record.ttl >> 16),
                              static_cast<std::uint8_t>(record.ttl >> 8),
                              static_cast<std::uint8_t>(record.ttl),
                              static_cast<std::uint8_t>(record.data.size() >> 8),
                              static_cast<std::uint8_t>(record.data.size())};
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), record.data.begin(), record.data.end());
  };
  for (const TestRecord& record : records) {
    write(record);
  }
  for (const TestRecord& record : authority) {
    write(record);
  }
  return out;
}

// The name at `at`, following compression pointers, labels joined by "."; `at` moves past it.
inline std::string read_test_name(base::ByteView message, std::size_t& at) {
  std::string name;
  std::size_t cursor = at;
  bool jumped = false;
  while (cursor < message.size() && message[cursor] != 0) {
    if (message[cursor] >= 0xc0) {
      if (!jumped) {
        at = cursor + 2;
      }
      jumped = true;
      cursor = static_cast<std::size_t>((message[cursor] & 0x3f) << 8 | message[cursor + 1]);
      continue;
    }
    const std::size_t length = message[cursor];
    if (!name.empty()) {
      name.push_back('.');
    }
    name.append(reinterpret_cast<const char*>(message.data() + cursor + 1), length);
    cursor += 1 + length;
  }
  if (!jumped) {
    at = cursor + 1;
  }
  return name;
}

struct TestRecordHead {
  std::string owner;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
};

// The owner, type and TTL of every record after the question, in message order.
inline std::vector<TestRecordHead> record_heads(base::ByteView message) {
  std::size_t at = 12;
  (void)read_test_name(message, at);
  at += 4;
  // The answers and the authority; the additional section (OPT) is not read.
  const std::size_t total =
      (std::size_t{message[6]} << 8 | message[7]) + (std::size_t{message[8]} << 8 | message[9]);
  std::vector<TestRecordHead> heads;
  for (std::size_t i = 0; i < total && at < message.size(); ++i) {
    TestRecordHead head;
    head.owner = read_test_name(message, at);
    head.type = static_cast<std::uint16_t>(message[at] << 8 | message[at + 1]);
    head.ttl = std::uint32_t{message[at + 4]} << 24 | std::uint32_t{message[at + 5]} << 16 |
               std::uint32_t{message[at + 6]} << 8 | message[at + 7];
    at += 10 + (std::size_t{message[at + 8]} << 8 | message[at + 9]);
    heads.push_back(std::move(head));
  }
  return heads;
}

inline std::uint16_t authority_count(base::ByteView answer) {
  return static_cast<std::uint16_t>(answer[8] << 8 | answer[9]);
}

inline std::uint8_t rcode_of(base::ByteView answer) {
  return answer[3] & 0x0f;
}
inline std::uint16_t answer_count(base::ByteView answer) {
  return static_cast<std::uint16_t>(answer[6] << 8 | answer[7]);
}

} // namespace quorvel::network::testing
