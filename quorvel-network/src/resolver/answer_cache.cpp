#include "quorvel/network/resolver/answer_cache.h"

#include "upstream/message_reading.h"

#include "quorvel/base/ascii_text.h"

#include <algorithm>
#include <limits>

namespace quorvel::network {
namespace {

constexpr std::size_t HEADER_LEN = detail::DNS_HEADER_LEN;
constexpr std::uint16_t TYPE_OPT = 41;
using detail::read_u16;
using detail::read_u32;
using detail::skip_name;

// Elapsed time on the monotonic clock; none when it reads earlier than `since`.
base::Clock::duration elapsed(base::Clock::time_point now, base::Clock::time_point since) {
  return now > since ? now - since : base::Clock::duration::zero();
}

} // namespace

std::optional<AnswerTtls> scan_answer_ttls(base::ByteView answer) {
  if (answer.size() <= HEADER_LEN) {
    return std::nullopt;
  }
  std::optional<std::size_t> at = skip_name(answer, HEADER_LEN);
  if (!at || *at + 4 > answer.size()) {
    return std::nullopt;
  }
  std::size_t offset = *at + 4;
  const std::size_t records =
      std::size_t{read_u16(answer, 6)} + read_u16(answer, 8) + read_u16(answer, 10);
  if (records == 0) {
    return std::nullopt;
  }
  AnswerTtls ttls;
  ttls.smallest = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t record = 0; record < records; ++record) {
    at = skip_name(answer, offset);
    if (!at || *at + 10 > answer.size()) {
      return std::nullopt;
    }
    const std::uint16_t type = read_u16(answer, *at);
    if (type != TYPE_OPT) {
      ttls.positions.push_back(*at + 4);
      ttls.smallest = std::min(ttls.smallest, read_u32(answer, *at + 4));
    }
    offset = *at + 10 + read_u16(answer, *at + 8);
  }
  if (offset > answer.size() || ttls.positions.empty()) {
    return std::nullopt;
  }
  return ttls;
}

std::string dns_question_cache_key(const ip::DnsQuestion& query) {
  std::string key(query.message.begin() + 2, query.message.end());
  for (std::size_t i = HEADER_LEN - 2; i + 2 < query.question_end && i < key.size(); ++i) {
    key[i] = base::ascii_lower(key[i]);
  }
  return key;
}

std::optional<base::Bytes> AnswerCache::lookup(const ip::DnsQuestion& query) {
  const std::string key = dns_question_cache_key(query);
  const base::Clock::time_point now = clock_.now();
  std::lock_guard lock(mu_);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    return std::nullopt;
  }
  const CachedAnswer& entry = found->second;
  const base::Clock::duration kept = elapsed(now, entry.stored_at);
  if (kept >= entry.lifetime) {
    entries_.erase(found);
    return std::nullopt;
  }
  base::Bytes answer = entry.answer;
  answer[0] = query.message[0];
  answer[1] = query.message[1];
  const auto seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kept).count());
  const std::uint32_t lowered_by =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, 0xffffffff));
  for (const std::size_t at : entry.ttl_positions) {
    if (at + 4 > answer.size()) {
      continue;
    }
    const std::uint32_t ttl = read_u32(answer, at);
    const std::uint32_t left = ttl < lowered_by ? 0 : ttl - lowered_by;
    for (std::size_t i = 0; i < 4; ++i) {
      answer[at + i] = static_cast<std::uint8_t>(left >> (24 - 8 * i));
    }
  }
  return answer;
}

void AnswerCache::store(const ip::DnsQuestion& query, base::ByteView answer) {
  if (answer.size() < 4 || answer.size() > LONGEST_CACHED_ANSWER) {
    return;
  }
  const std::uint8_t code = answer[3] & 0x0f;
  if (code != ip::DNS_NO_ERROR && code != ip::DNS_NAME_ERROR) {
    return;
  }
  std::optional<AnswerTtls> ttls = scan_answer_ttls(answer);
  if (!ttls || ttls->smallest == 0) {
    return;
  }
  const std::chrono::seconds lifetime =
      std::min(std::chrono::seconds(ttls->smallest), LONGEST_CACHE_LIFETIME);
  const base::Clock::time_point now = clock_.now();
  std::lock_guard lock(mu_);
  if (entries_.size() >= MAX_CACHED_ANSWERS) {
    purge_expired_locked(now);
    if (entries_.size() >= MAX_CACHED_ANSWERS) {
      entries_.clear();
    }
  }
  entries_.insert_or_assign(dns_question_cache_key(query),
                            CachedAnswer{base::Bytes(answer.begin(), answer.end()),
                                         std::move(ttls->positions), now, lifetime});
}

void AnswerCache::purge_expired_locked(base::Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& entry) {
    return elapsed(now, entry.second.stored_at) >= entry.second.lifetime;
  });
}

void AnswerCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::size_t AnswerCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

} // namespace quorvel::network
