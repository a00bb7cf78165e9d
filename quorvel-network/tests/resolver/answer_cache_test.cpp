// The answer cache on the manual clock: what it keeps and for how long, how a hit looks to the
// asker, which questions share an entry, and what a full cache does.

#include "quorvel/network/resolver/answer_cache.h"

#include "../dns_test_messages.h"

#include "quorvel/ip/names/private_dns.h"

#include "quorvel/base/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <variant>

namespace quorvel::network {
namespace {

using namespace std::chrono_literals;
using testing::a_record;
using testing::answer_to;
using testing::question;

// Throws `std::bad_variant_access` for bytes that do not parse as a question, which fails the test
// at once.
ip::DnsQuestion read(const base::Bytes& bytes) {
  return std::get<ip::DnsQuestion>(ip::read_dns_question(bytes));
}

// Reads four bytes, highest first: 0, 0, 1, 44 give 300. Widening before the shift keeps a top
// byte of 0x80 or more out of the sign bit. The caller keeps `at + 3` inside the answer.
std::uint32_t ttl_at(const base::Bytes& answer, std::size_t at) {
  return std::uint32_t{answer[at]} << 24 | std::uint32_t{answer[at + 1]} << 16 |
         std::uint32_t{answer[at + 2]} << 8 | answer[at + 3];
}

class AnswerCacheTest : public ::testing::Test {
protected:
  base::ManualClock clock_;
  AnswerCache cache_{clock_};
  const base::Bytes asked_ = question("www.example.com", ip::DNS_TYPE_A, 0x1111);
  const base::Ipv4Address address_{{198, 51, 100, 7}};
};

TEST_F(AnswerCacheTest, AHitCarriesTheAskersIdAndTtlsLoweredByTheWholeSecondsKept) {
  const base::Bytes answer = answer_to(asked_, 0, {a_record(address_, 30), a_record(address_, 5)});
  cache_.store(read(asked_), answer);
  // Part of a second does not count: 4.9 s lower the TTLs by 4, to 26 and 1.
  clock_.advance(4900ms);
  // The name differs in case and the ID in both bytes, yet the entry is found.
  const std::optional<base::Bytes> hit =
      cache_.lookup(read(question("WWW.Example.com", ip::DNS_TYPE_A, 0x2222)));
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)[0], 0x22);
  EXPECT_EQ((*hit)[1], 0x22);
  // The first record's TTL sits 6 bytes after its 2-byte name pointer, behind the question.
  const std::size_t first_ttl = asked_.size() + 6;
  EXPECT_EQ(ttl_at(*hit, first_ttl), 26u);
  // An A record takes 16 bytes here: 2 name, 2 type, 2 class, 4 TTL, 2 length, 4 address.
  EXPECT_EQ(ttl_at(*hit, first_ttl + 16), 1u);
  // The smallest TTL, 5 s, is the entry's lifetime.
  clock_.advance(100ms);
  EXPECT_FALSE(cache_.lookup(read(asked_)));
  // The expired entry is out of the count as well, not just hidden from the lookup.
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(AnswerCacheTest, KeepsOnlyAnswersWithoutErrorOrOfNoSuchNameThatCarryATtl) {
  const struct {
    const char* name;
    // The two size rows meet the limit exactly. `asked_` has 33 bytes and a record head 12,
    // leaving 4051 for 4096; 16 of them are the length bytes TXT needs for 4035 bytes of text at
    // 255 a string. One more byte of text makes 4097.
    base::Bytes answer;
    bool kept;
  } cases[] = {
      {"no error", answer_to(asked_, 0, {a_record(address_)}), true},
      {"no such name with an authority TTL", answer_to(asked_, 3, {}, {testing::txt_record(4, 60)}),
       true},
      {"server failure", answer_to(asked_, 2, {a_record(address_)}), false},
      {"refused", answer_to(asked_, 5, {a_record(address_)}), false},
      {"a TTL of 0", answer_to(asked_, 0, {a_record(address_, 0), a_record(address_, 60)}), false},
      {"no records", answer_to(asked_, 0), false},
      {"4096 bytes", answer_to(asked_, 0, {testing::txt_record(4096 - asked_.size() - 12 - 16)}),
       true},
      {"4097 bytes", answer_to(asked_, 0, {testing::txt_record(4096 - asked_.size() - 12 - 15)}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows ask the same question, so an answer kept by one would otherwise pass for the next.
    cache_.clear();
    cache_.store(read(asked_), c.answer);
    EXPECT_EQ(cache_.lookup(read(asked_)).has_value(), c.kept);
  }
}

TEST_F(AnswerCacheTest, KeepsAnAnswerAtMostTenMinutes) {
  // The TTL is the largest the field holds, yet the entry lives 600 s; the hit at 599 s does not
  // extend it.
  cache_.store(read(asked_), answer_to(asked_, 0, {a_record(address_, 0xffffffff)}));
  clock_.advance(599s);
  EXPECT_TRUE(cache_.lookup(read(asked_)));
  clock_.advance(1s);
  EXPECT_FALSE(cache_.lookup(read(asked_)));
}

TEST_F(AnswerCacheTest, QuestionsWithOtherFlagsOrEdnsHaveEntriesOfTheirOwn) {
  cache_.store(read(asked_), answer_to(asked_, 0, {a_record(address_)}));
  base::Bytes no_recursion = asked_;
  // Byte 2 of the header holds the recursion-desired bit; ID, name and type stay the same.
  no_recursion[2] = 0;
  EXPECT_FALSE(cache_.lookup(read(no_recursion)));
  EXPECT_FALSE(cache_.lookup(read(question("www.example.com", ip::DNS_TYPE_A, 0x1111, true))));
  EXPECT_FALSE(cache_.lookup(read(question("www.example.com", ip::DNS_TYPE_AAAA, 0x1111))));
}

// `asked_` with an OPT record: the payload size, the DNSSEC-OK bit and a client cookie whose
// 8 bytes are all `cookie` (none for 0).
base::Bytes with_edns(const base::Bytes& asked, std::uint16_t size, bool dnssec_ok,
                      std::uint8_t cookie) {
  base::Bytes out = asked;
  // Raises the additional count from 0 to 1 for the record appended below; `asked` must not carry
  // one already.
  out[11] = 1;
  // OPT reuses the class field for the size, 1232 being 0x04 0xd0, and the top bit of a TTL byte
  // for DNSSEC-OK. The last byte is the options' length: 4 of option head and 8 of cookie make 12.
  const base::Bytes head = {0,
                            0,
                            41,
                            static_cast<std::uint8_t>(size >> 8),
                            static_cast<std::uint8_t>(size),
                            0,
                            0,
                            static_cast<std::uint8_t>(dnssec_ok ? 0x80 : 0),
                            0,
                            0,
                            static_cast<std::uint8_t>(cookie != 0 ? 12 : 0)};
  out.insert(out.end(), head.begin(), head.end());
  if (cookie != 0) {
    const base::Bytes option = {0, 10, 0, 8};
    out.insert(out.end(), option.begin(), option.end());
    out.insert(out.end(), 8, cookie);
  }
  return out;
}

// Askers that send a fresh cookie each time share an entry; what changes the answer does not.
TEST_F(AnswerCacheTest, QuestionsThatDifferOnlyInTheirCookieShareAnEntry) {
  const base::Bytes first = with_edns(asked_, 1232, false, 0xaa);
  // The server's answer echoes the first asker's cookie beside its own.
  base::Bytes answer = answer_to(first, 0, {a_record(address_)});
  answer[11] = 1;
  // Length 20 covers the option head of 4 and a cookie of 16: the client's 8 bytes of 0xaa, then
  // the server's 8 of 0x5e.
  const base::Bytes opt = {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 20, 0, 10, 0, 16};
  answer.insert(answer.end(), opt.begin(), opt.end());
  answer.insert(answer.end(), 8, 0xaa);
  answer.insert(answer.end(), 8, 0x5e);
  cache_.store(read(first), answer);

  const struct {
    const char* name;
    base::Bytes asked;
    bool hit;
  } cases[] = {
      {"another cookie", with_edns(asked_, 1232, false, 0xbb), true},
      {"no cookie", with_edns(asked_, 1232, false, 0), true},
      {"a larger size of the same class", with_edns(asked_, 4096, false, 0xcc), true},
      {"a size of a smaller class", with_edns(asked_, 512, false, 0xbb), false},
      {"DNSSEC wanted", with_edns(asked_, 1232, true, 0xbb), false},
      {"no EDNS", asked_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<base::Bytes> hit = cache_.lookup(read(c.asked));
    ASSERT_EQ(hit.has_value(), c.hit);
    if (hit) {
      // The first asker's cookie is not handed to another.
      const base::Bytes echoed(8, 0xaa);
      EXPECT_EQ(std::ranges::search(*hit, echoed).begin(), hit->end());
      EXPECT_EQ(testing::answer_count(*hit), 1u);
    }
  }
}

TEST_F(AnswerCacheTest, AFullCacheDropsExpiredEntriesFirstAndEverythingIfThatIsNotEnough) {
  auto fill = [&](std::size_t from, std::size_t count, std::uint32_t ttl) {
    for (std::size_t i = from; i < from + count; ++i) {
      const base::Bytes q = question("n" + std::to_string(i) + ".example", ip::DNS_TYPE_A);
      cache_.store(read(q), answer_to(q, 0, {a_record(address_, ttl)}));
    }
  };
  // Ten entries of 5 s and the rest of 600 s fill the cache to exactly MAX_CACHED_ANSWERS.
  fill(0, 10, 5);
  fill(10, MAX_CACHED_ANSWERS - 10, 600);
  clock_.advance(5s);
  // The ten have expired and make room for this one: the maximum - 10 + 1 is the maximum - 9.
  fill(MAX_CACHED_ANSWERS, 1, 600);
  EXPECT_EQ(cache_.size(), MAX_CACHED_ANSWERS - 9);
  // Nine more fill it again with nothing expired, so the next store empties the cache and leaves
  // itself as the one entry.
  fill(MAX_CACHED_ANSWERS + 1, 9, 600);
  fill(MAX_CACHED_ANSWERS + 10, 1, 600);
  EXPECT_EQ(cache_.size(), 1u);
}

} // namespace
} // namespace quorvel::network
