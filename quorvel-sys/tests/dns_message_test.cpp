// DNS messages written and read back: names with the bytes that need a "\" in their text, the
// records a test server and the private names write, and the names a question cannot carry.

#include "quorvel/sys/dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::sys {
namespace {

TEST(DnsMessage, WhatIsWrittenReadsBackWithTheNamesAsSpelled) {
  DnsMessageWriter writer;
  writer.set_id(0xbeef);
  writer.set_response(true);
  writer.set_recursion_desired(true);
  // A label holding a dot and a backslash of its own.
  const std::string odd = "a\\.b\\\\c.Example.COM";
  ASSERT_TRUE(writer.set_question(odd, DNS_RR_A));
  writer.add_alias(DnsSection::Answer, "target.example.com", 60);
  writer.add_address(DnsSection::Answer, base::Ipv4Address{{192, 0, 2, 7}}, 30,
                     "target.example.com");
  writer.add_texts(DnsSection::Answer, {"one", std::string(255, 'x')}, 20);
  writer.add_soa(DnsSection::Authority, "example.com", "hostmaster.example.com",
                 DnsSoaTimes{1, 2, 3, 4, 5}, 10);
  writer.set_edns(1232);
  const base::Bytes bytes = writer.bytes();
  // The first label's 5 bytes: "a", ".", "b", "\", "c".
  EXPECT_EQ(bytes[12], 5);

  const std::optional<DnsReadMessage> read = read_dns_message(bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, 0xbeef);
  EXPECT_TRUE(read->response);
  EXPECT_TRUE(read->recursion_desired);
  ASSERT_EQ(read->questions.size(), 1u);
  EXPECT_EQ(read->questions[0].name, odd);
  EXPECT_TRUE(same_dns_name(read->questions[0].name, "A\\.B\\\\C.example.com"));
  ASSERT_EQ(read->answers.size(), 3u);
  EXPECT_EQ(read->answers[0].owner, odd);
  // Written as a pointer to the question's "Example.COM", the target takes its spelling.
  ASSERT_TRUE(read->answers[0].target);
  EXPECT_TRUE(same_dns_name(*read->answers[0].target, "target.example.com"));
  const base::IpAddress target = base::Ipv4Address{{192, 0, 2, 7}};
  EXPECT_EQ(read->answers[1].address, std::optional(target));
  EXPECT_EQ(read->answers[1].ttl, 30u);
  EXPECT_EQ(read->answers[2].strings, (std::vector<std::string>{"one", std::string(255, 'x')}));
  // The authority's SOA lies after the answers, where the lenient reader stops.
  EXPECT_EQ(read_answer_addresses(bytes), std::vector<base::IpAddress>{target});
}

TEST(DnsMessage, AQuestionTakesOnlyDomainNames) {
  const struct {
    std::string name;
    bool taken;
  } cases[] = {
      {"", true},
      {".", true},
      {"example.com.", true},
      {std::string(63, 'x') + ".com", true},
      {std::string(64, 'x') + ".com", false},
      {"a..b", false},
      {".a", false},
      {"a\\", false},
      // 4 labels of 63 bytes: 256 bytes on the wire.
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(63, 'd'),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_dns_query(c.name, DNS_RR_A).has_value(), c.taken);
  }
  EXPECT_EQ(*write_dns_query("", DNS_RR_NS),
            (base::Bytes{0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}));
}

} // namespace
} // namespace quorvel::sys
