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

constexpr std::uint16_t OPTION_COOKIE = 10;
// The key's last byte: whether the question carries EDNS, its DNSSEC-OK bit and the class of
// the payload size it takes, the parts of EDNS that change what a server answers.
constexpr std::uint8_t KEY_EDNS = 0x80;
constexpr std::uint8_t KEY_DNSSEC_OK = 0x40;

std::uint8_t payload_size_class(std::uint16_t size) {
  if (size <= ip::DNS_PLAIN_UDP_SIZE) {
    return 0;
  }
  return size < ip::DNS_EDNS_UDP_SIZE ? 1 : 2;
}

// `answer` without the COOKIE option of its OPT record: the server's cookie answers one asker's
// cookie and means nothing to the others that the entry serves. Unchanged when no OPT record
// holds one or the message cannot be read that far.
base::Bytes without_cookie(base::ByteView answer) {
  base::Bytes kept(answer.begin(), answer.end());
  if (answer.size() <= HEADER_LEN) {
    return kept;
  }
  std::optional<std::size_t> at = skip_name(answer, HEADER_LEN);
  if (!at || *at + 4 > answer.size()) {
    return kept;
  }
  std::size_t offset = *at + 4;
  const std::size_t records =
      std::size_t{read_u16(answer, 6)} + read_u16(answer, 8) + read_u16(answer, 10);
  for (std::size_t record = 0; record < records; ++record) {
    at = skip_name(answer, offset);
    if (!at || *at + 10 > answer.size()) {
      return kept;
    }
    const std::size_t data = *at + 10;
    const std::size_t length = read_u16(answer, *at + 8);
    if (data + length > answer.size()) {
      return kept;
    }
    if (read_u16(answer, *at) == TYPE_OPT) {
      base::Bytes options;
      for (std::size_t option = data; option + 4 <= data + length;) {
        const std::size_t end = option + 4 + read_u16(answer, option + 2);
        if (end > data + length) {
          return kept;
        }
        if (read_u16(answer, option) != OPTION_COOKIE) {
          options.insert(options.end(), answer.begin() + static_cast<std::ptrdiff_t>(option),
                         answer.begin() + static_cast<std::ptrdiff_t>(end));
        }
        option = end;
      }
      if (options.size() == length) {
        return kept;
      }
      base::Bytes out(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(*at + 8));
      out.push_back(static_cast<std::uint8_t>(options.size() >> 8));
      out.push_back(static_cast<std::uint8_t>(options.size()));
      out.insert(out.end(), options.begin(), options.end());
      out.insert(out.end(), answer.begin() + static_cast<std::ptrdiff_t>(data + length),
                 answer.end());
      return out;
    }
    offset = data + length;
  }
  return kept;
}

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
  // The flags, the counts and the question; the records behind it only by what of EDNS
  // changes an answer, so that askers sending a fresh cookie each time share the entry.
  std::string key(query.message.begin() + 2,
                  query.message.begin() + static_cast<std::ptrdiff_t>(query.question_end));
  for (std::size_t i = HEADER_LEN - 2; i < key.size(); ++i) {
    key[i] = base::ascii_lower(key[i]);
  }
  std::uint8_t edns = 0;
  if (query.edns) {
    edns = KEY_EDNS | (query.dnssec_ok ? KEY_DNSSEC_OK : 0) | payload_size_class(query.edns_size);
  }
  key.push_back(static_cast<char>(edns));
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
  base::Bytes kept = without_cookie(answer);
  std::optional<AnswerTtls> ttls = scan_answer_ttls(kept);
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
  entries_.insert_or_assign(
      dns_question_cache_key(query),
      CachedAnswer{std::move(kept), std::move(ttls->positions), now, lifetime});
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
