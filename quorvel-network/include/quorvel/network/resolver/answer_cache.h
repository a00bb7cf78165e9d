#pragma once
// Answers of upstream servers kept for the smallest TTL they carry, at most 600 s, keyed by
// the question (flags, counts and question, letters of the question folded to lower case) and
// what of its EDNS record changes an answer: whether there is one, its DNSSEC-OK bit and the
// class of its payload size (up to 512, below 1232, 1232 and more). The server's cookie is
// not kept, since the entry serves askers with other cookies.
//
// Only answers with RCODE 0 or 3 of at most 4096 bytes with a TTL above 0 are kept. A hit is
// the stored answer with the asker's ID and every TTL lowered by the whole seconds it was kept.
// At 4096 entries an insert first drops what has expired, then everything if that was not
// enough.

#include "quorvel/ip/names/private_dns.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::network {

inline constexpr std::size_t MAX_CACHED_ANSWERS = 4096;
inline constexpr std::size_t LONGEST_CACHED_ANSWER = 4096;
inline constexpr std::chrono::seconds LONGEST_CACHE_LIFETIME{600};

struct AnswerTtls {
  // Offsets of the 4-byte TTL of every record but OPT.
  std::vector<std::size_t> positions;
  std::uint32_t smallest = 0;
};
// Nothing for a message that cannot be read to its last record or has no record but OPT.
std::optional<AnswerTtls> scan_answer_ttls(base::ByteView answer);

std::string dns_question_cache_key(const ip::DnsQuestion& query);

class AnswerCache {
public:
  explicit AnswerCache(base::Clock& clock) : clock_(clock) {}

  std::optional<base::Bytes> lookup(const ip::DnsQuestion& query);
  void store(const ip::DnsQuestion& query, base::ByteView answer);
  void clear();
  std::size_t size() const;

private:
  struct CachedAnswer {
    base::Bytes answer;
    std::vector<std::size_t> ttl_positions;
    base::Clock::time_point stored_at;
    std::chrono::seconds lifetime;
  };
  void purge_expired_locked(base::Clock::time_point now); // needs mu_

  base::Clock& clock_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, CachedAnswer> entries_;
};

} // namespace quorvel::network
