/*
 * Checks the DNS codec on bytes in memory, with no socket involved: the exact start of an encoded
 * query, which responses the decoder takes as answers to a question, and which names the encoder
 * refuses.
 */
#include "dns/dns_message.h"

#include <gtest/gtest.h>

namespace quorvel::transport::detail {
namespace {

TEST(DnsMessage, QueryAsksOneRecursiveQuestionWithEdns) {
  base::Result<base::Bytes> query = encode_dns_query({"a.test", DnsType::Txt, 0x1234});
  ASSERT_TRUE(query);
  // The id, then flags with just the recursion-desired bit, then four counts: one question, no
  // answers, no authority records and one additional record, which carries EDNS.
  const base::Bytes want_header = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  ASSERT_GT(query->size(), want_header.size());
  EXPECT_EQ(base::Bytes(query->begin(), query->begin() + 12), want_header);
  // Labels have their length in front and a zero ends the name: 8 bytes, which with type 16 (TXT)
  // and class 1 (IN) fill bytes 12 to 23.
  const base::Bytes want_question = {1, 'a', 4, 't', 'e', 's', 't', 0, 0x00, 0x10, 0x00, 0x01};
  EXPECT_EQ(base::Bytes(query->begin() + 12, query->begin() + 24), want_question);
}

TEST(DnsMessage, RefusesAnswersToOtherQuestions) {
  // The query itself is no response; as a response it must carry our id and question.
  base::Result<base::Bytes> query = encode_dns_query({"a.test", DnsType::Txt, 7});
  ASSERT_TRUE(query);
  base::Bytes response = *query;
  response[2] |= 0x80; // QR
  struct Case {
    const char* name;
    base::Bytes message;
    DnsQuestion question;
    bool ok;
  };
  // A query with its response bit set is a valid response without records, so "ours" yields no
  // texts. "cut" stops after the 12-byte header and the 8-byte name, before the type.
  const Case cases[] = {
      {"no response", *query, {"a.test", DnsType::Txt, 7}, false},
      {"ours", response, {"a.test", DnsType::Txt, 7}, true},
      {"name in other case", response, {"A.TEST", DnsType::Txt, 7}, true},
      {"other id", response, {"a.test", DnsType::Txt, 8}, false},
      {"other name", response, {"b.test", DnsType::Txt, 7}, false},
      {"other type", response, {"a.test", DnsType::A, 7}, false},
      {"cut",
       base::Bytes(response.begin(), response.begin() + 20),
       {"a.test", DnsType::Txt, 7},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<DnsAnswer> answer = decode_dns_answer(c.message, c.question);
    EXPECT_EQ(answer.has_value(), c.ok);
    if (!answer) {
      EXPECT_EQ(answer.error().kind(), base::ErrorKind::InvalidData);
    } else {
      EXPECT_TRUE(answer->texts.empty());
    }
  }
}

TEST(DnsMessage, RefusesNamesThatAreNoDomainNames) {
  // 64 letters are one more than a label may hold; `a..b` has an empty label.
  for (const std::string& name :
       {std::string(), std::string(64, 'a') + ".test", std::string("a..b")}) {
    SCOPED_TRACE(name);
    base::Result<base::Bytes> query = encode_dns_query({name, DnsType::Txt, 1});
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error().kind(), base::ErrorKind::InvalidInput);
  }
}

} // namespace
} // namespace quorvel::transport::detail
