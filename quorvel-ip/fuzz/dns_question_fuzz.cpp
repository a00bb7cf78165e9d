// Reads arbitrary bytes as a DNS query and answers what it reads: a question names no more than
// 253 bytes, its answers begin with the query's id and fit what the asker takes.

#include "quorvel/ip/names/private_dns.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const ip::DnsQuestionRead read = ip::read_dns_question(base::ByteView(data, size));
  const auto* question = std::get_if<ip::DnsQuestion>(&read);
  if (!question) {
    return 0;
  }
  if (question->qname.size() > 253 || question->question_end > size) {
    std::abort();
  }
  const ip::NameLookup lookups[] = {
      ip::Addresses{{base::IpAddress(base::Ipv4Address{{10, 0, 0, 1}}), base::IpAddress()}},
      ip::NoAddresses{}, ip::NoSuchName{}};
  for (const ip::NameLookup& lookup : lookups) {
    const base::Bytes answer =
        ip::fit_answer(*question, ip::answer_with_addresses(*question, lookup));
    if (answer.size() < 12 || answer[0] != data[0] || answer[1] != data[1] ||
        answer.size() > 1232) {
      std::abort();
    }
  }
  return 0;
}
