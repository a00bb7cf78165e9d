// Reads arbitrary bytes as an upstream server's answer to a fixed question, as the exchanges,
// the answer cache and the host-name resolution read them: nothing reads past the bytes, and a
// cached answer comes back with the asker's ID and no longer than it went in.

#include "quorvel/network/resolver/answer_cache.h"
#include "quorvel/network/upstream/upstream_messages.h"

#include "quorvel/ip/names/private_dns.h"

#include "quorvel/base/clock.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const base::ByteView answer(data, size);
  base::Bytes asked = network::build_dns_query("www.example.com", ip::DNS_TYPE_A);
  asked[0] = 0x12;
  const ip::DnsQuestionRead read = ip::read_dns_question(asked);
  const auto& question = std::get<ip::DnsQuestion>(read);
  (void)network::dns_answer_matches_question(question, answer);
  (void)network::read_answer_addresses(answer);
  if (const std::optional<network::AnswerTtls> ttls = network::scan_answer_ttls(answer)) {
    for (const std::size_t at : ttls->positions) {
      if (at + 4 > size) {
        std::abort();
      }
    }
  }
  base::ManualClock clock;
  network::AnswerCache cache(clock);
  cache.store(question, answer);
  asked[0] = 0x34;
  const ip::DnsQuestion again = std::get<ip::DnsQuestion>(ip::read_dns_question(asked));
  if (const std::optional<base::Bytes> hit = cache.lookup(again)) {
    // Shorter only by the server's cookie, which the cache does not keep.
    if (hit->size() > size || (*hit)[0] != 0x34) {
      std::abort();
    }
  }
  return 0;
}
