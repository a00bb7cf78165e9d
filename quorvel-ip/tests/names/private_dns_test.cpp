/*
 * Checks the private DNS functions in the order a query passes through them: reading the question,
 * resolving or renaming its name, writing the answer and cutting it to the asker's size. `query`
 * builds the messages as raw bytes and can also make names that break the length limits.
 * `question_of` turns a message into the question that the later steps take, and `home_map`
 * supplies the devices and former labels that the expected addresses are worked out from.
 */
#include "quorvel/ip/names/private_dns.h"

#include "quorvel/ip/testing/packets.h"

#include "quorvel/base/testing/hex_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quorvel::ip {
namespace {
using base::Bytes;
using namespace testing;
using base::testing::hex_bytes;

// A query with one question, and an OPT record announcing `edns_size` when it is not 0.
Bytes query(std::string_view name, std::uint16_t qtype, std::uint16_t qclass = 1,
            std::uint16_t edns_size = 0) {
  // Id 0x1234, the recursion-desired flag and one question. The last byte is the low half of the
  // additional-record count, 1 when an OPT record follows.
  Bytes out = {0x12, 0x34, 0x01, 0x00, 0, 1,
               0,    0,    0,    0,    0, static_cast<std::uint8_t>(edns_size != 0 ? 1 : 0)};
  std::size_t start = 0;
  // Writes each label behind its length: "a.bc" becomes 1 'a' 2 'b' 'c'. `find` returns `npos` for
  // the last label, which `min` turns into the end of the name; `start` then lands one past it and
  // the loop ends. Lengths over 63 are written as they are, which the malformed cases rely on.
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  for (std::uint16_t value : {qtype, qclass}) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
  }
  if (edns_size != 0) {
    // An OPT record has the root name, type 41, and the announced size in the place of the class.
    // The zeros are the TTL field and an empty data length.
    const Bytes opt = {0,
                       0,
                       41,
                       static_cast<std::uint8_t>(edns_size >> 8),
                       static_cast<std::uint8_t>(edns_size),
                       0,
                       0,
                       0,
                       0,
                       0,
                       0};
    out.insert(out.end(), opt.begin(), opt.end());
  }
  return out;
}

DnsQuestion question_of(const Bytes& message) {
  DnsQuestionRead read = read_dns_question(message);
  // Throws when the message was not read as a question, so a test with a bad query fails here
  // instead of going on.
  return std::get<DnsQuestion>(read);
}

proto::Peer peer(std::string name, std::uint8_t id_start, std::optional<std::string> v4) {
  crypto::EndpointId::Array id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Steps of 0x22 that wrap at 256: a start of 0xab gives ab cd ef 11 33 55 77 99 bb dd and so
    // on. The first ten bytes turn up in the expected IPv6 addresses.
    id[i] = static_cast<std::uint8_t>(id_start + 0x22 * i);
  }
  proto::Peer out;
  out.id = crypto::EndpointId(id);
  out.name = std::move(name);
  if (v4) {
    out.v4 = *address(*v4).v4();
  }
  return out;
}

// The network "home" at 100.64.16.0/20 and fd7a:1111:2222::/48, formerly "oldhome".
proto::PeerMap home_map() {
  proto::PeerMap map;
  map.ranges = {*address("100.64.16.0").v4(), *address("fd7a:1111:2222::").v6()};
  map.label = "home";
  map.me = peer("gate", 0x01, "100.64.16.1");
  // These cover an IPv4 address inside the network's range, none at all, and one outside the
  // range.
  map.peers = {peer("wiki", 0xab, "100.64.17.5"), peer("nas", 0x10, std::nullopt),
               peer("far", 0x20, "192.0.2.9")};
  // Each former label comes with the time its use ends, on the same scale as the `now_ms` of the
  // lookups: "oldhome" still resolves at 1999 and no longer at 2000.
  map.old = {{"oldhome", 2000}, {"gone", 500}};
  return map;
}

const base::Ipv4Address LOCAL_BLOCK = *address("10.200.0.0").v4();

TEST(ReadDnsQuestion, ReadsTheQuestionAndItsEdnsSize) {
  struct Case {
    const char* name;
    Bytes message;
    std::string qname;
    std::uint16_t qtype;
    bool class_in;
    bool edns;
    std::uint16_t edns_size;
  } cases[] = {
      {"plain", query("wiki.home.quorvel", 1), "wiki.home.quorvel", 1, true, false, 0},
      {"upper case is lowered", query("WiKi.Home.quorvel", 28), "wiki.home.quorvel", 28, true,
       false, 0},
      {"bytes no name holds become ?", query("a b.\xc3\xa9.x_y-1", 1), "a?b.??.x_y-1", 1, true,
       false, 0},
      {"class chaos", query("wiki.home.quorvel", 16, 3), "wiki.home.quorvel", 16, false, false, 0},
      {"edns", query("wiki.home.quorvel", 255, 1, 4096), "wiki.home.quorvel", 255, true, true,
       4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DnsQuestionRead read = read_dns_question(c.message);
    const auto* question = std::get_if<DnsQuestion>(&read);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->qname, c.qname);
    EXPECT_EQ(question->qtype, c.qtype);
    EXPECT_EQ(question->class_in, c.class_in);
    EXPECT_EQ(question->edns, c.edns);
    // Without EDNS the size in the table is only a filler and is not compared.
    if (c.edns) {
      EXPECT_EQ(question->edns_size, c.edns_size);
    }
    EXPECT_EQ(question->message, c.message);
    // The 12-byte header, the name, then 4 bytes of type and class. On the wire a name takes two
    // bytes more than its text, as length bytes replace the dots and one length and the closing
    // zero are added. "wiki.home.quorvel" has 17 characters, so its question ends at 35, before
    // any OPT record.
    EXPECT_EQ(question->question_end, 12 + c.qname.size() + 2 + 4);
  }
}

TEST(ReadDnsQuestion, IgnoresMalformedQuestions) {
  const Bytes good = query("wiki.home.quorvel", 1);
  Bytes response = good;
  // The top bit of byte 2 marks a response.
  response[2] |= 0x80;
  Bytes pointer = good;
  // Byte 12 is the first label's length; its two top bits set make it a compression pointer.
  pointer[12] = 0xc0;
  Bytes opt_without_count = query("wiki.home.quorvel", 1, 1, 4096);
  // The OPT bytes stay in the message, but the header no longer counts them. The question is still
  // read, only without EDNS.
  opt_without_count[11] = 0;
  // 4 labels of 63 and their dots make 255 bytes; 3 of 63 and one of 61 make 253.
  const std::string label63(63, 'a');
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // The cuts sit close to the limits: 11 bytes are one short of a header, 16 leave three of the
  // four letters of "wiki", and the last drops just one byte of the class. The extra "b" makes a
  // name of 254 bytes whose labels are all within 63, so only the total is too long.
  struct Case {
    const char* name;
    Bytes message;
  } cases[] = {
      {"shorter than a header", Bytes(good.begin(), good.begin() + 11)},
      {"a response", response},
      {"a compression pointer", pointer},
      {"a label running past the end", Bytes(good.begin(), good.begin() + 16)},
      {"no type and class", Bytes(good.begin(), good.end() - 1)},
      {"a name over 253 bytes", query(longest + "b", 1)},
      {"a label over 63 bytes", query(std::string(64, 'a') + ".home.quorvel", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(std::holds_alternative<DnsIgnored>(read_dns_question(c.message)));
  }
  EXPECT_EQ(question_of(query(longest, 1)).qname, longest);
  EXPECT_FALSE(question_of(opt_without_count).edns);
}

TEST(ReadDnsQuestion, AnswersOtherOpcodesAndCountsWithNotImplemented) {
  const Bytes two_questions =
      hex_bytes("0042 0100 0002 0000 0000 0000 01610000010001 01610000010001");
  Bytes notify = query("wiki.home.quorvel", 1);
  // The opcode sits in bits 3 to 6, so 0x20 is 4. This also clears the recursion-desired bit,
  // which is why the answer starts with a4 and not a5.
  notify[2] = 0x20; // opcode 4
  struct Case {
    const char* name;
    Bytes message;
    // The id, opcode and recursion-desired bit come back from the query, with code 4, not
    // implemented, in the low bits. All counts are zero: the question is not repeated.
    const char* want;
  } cases[] = {
      {"two questions", two_questions, "0042 8584 0000 0000 0000 0000"},
      {"opcode 4", notify, "1234 a484 0000 0000 0000 0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DnsQuestionRead read = read_dns_question(c.message);
    const auto* ready = std::get_if<DnsReadyAnswer>(&read);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->bytes, hex_bytes(c.want));
  }
}

TEST(ResolvePrivateName, FindsDevicesOfTheMap) {
  const auto v6 = [](const char* text) {
    return address(text);
  };
  struct Case {
    const char* name;
    std::string qname;
    bool with_block;
    std::uint64_t now_ms;
    // `nullopt` means that the map does not resolve the name; `NoAddresses` is for a suffix that
    // exists but has no address of its own.
    std::optional<NameLookup> want;
  } cases[] = {
      {"a peer, its ipv4 address moved into the local block", "wiki.home.quorvel", true, 1000,
       Addresses{{address("10.200.1.5"), v6("fd7a:1111:2222:abcd:ef11:3355:7799:bbdd")}}},
      {"without a local block only ipv6", "wiki.home.quorvel", false, 1000,
       Addresses{{v6("fd7a:1111:2222:abcd:ef11:3355:7799:bbdd")}}},
      {"this device", "gate.home.quorvel", true, 1000,
       Addresses{{address("10.200.0.1"), v6("fd7a:1111:2222:0123:4567:89ab:cdef:1133")}}},
      {"a device without ipv4", "nas.home.quorvel", true, 1000,
       Addresses{{v6("fd7a:1111:2222:1032:5476:98ba:dcfe:2042")}}},
      {"an ipv4 address outside the network stays", "far.home.quorvel", true, 1000,
       Addresses{{address("192.0.2.9"), v6("fd7a:1111:2222:2042:6486:a8ca:ec0e:3052")}}},
      {"the suffix itself", "home.quorvel", true, 1000, NoAddresses{}},
      {"a former label still kept", "wiki.oldhome.quorvel", true, 1999,
       Addresses{{address("10.200.1.5"), v6("fd7a:1111:2222:abcd:ef11:3355:7799:bbdd")}}},
      {"the former suffix", "oldhome.quorvel", true, 1999, NoAddresses{}},
      {"a former label past its time", "wiki.oldhome.quorvel", true, 2000, std::nullopt},
      {"two labels in front", "a.wiki.home.quorvel", true, 1000, std::nullopt},
      {"a name ending like the suffix", "wikihome.quorvel", true, 1000, std::nullopt},
      {"an unknown device", "printer.home.quorvel", true, 1000, std::nullopt},
      {"a label that became ?", "wi?i.home.quorvel", true, 1000, std::nullopt},
  };
  const proto::PeerMap map = home_map();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<base::Ipv4Address> block =
        c.with_block ? std::optional(LOCAL_BLOCK) : std::nullopt;
    EXPECT_EQ(resolve_private_name(map, block, c.qname, c.now_ms), c.want);
  }
}

TEST(RenameOldDomainName, TakesTheFirstEntryStillKept) {
  proto::PeerMap map = home_map();
  // "oldhome" is listed twice, so that at 5000 the entry ending at 2000 is passed over and the one
  // ending at 9000 is used.
  map.old = {{"gone", 500}, {"oldhome", 2000}, {"oldhome", 9000}};
  EXPECT_EQ(rename_old_domain_name(map, "wiki.gone.quorvel", 1000), std::nullopt);
  EXPECT_EQ(rename_old_domain_name(map, "wiki.oldhome.quorvel", 1000), "wiki.home.quorvel");
  // All labels in front of the suffix are carried over, even two, which `resolve_private_name`
  // does not accept.
  EXPECT_EQ(rename_old_domain_name(map, "a.b.oldhome.quorvel", 5000), "a.b.home.quorvel");
  // The former suffix has to start at a label boundary.
  EXPECT_EQ(rename_old_domain_name(map, "xoldhome.quorvel", 1000), std::nullopt);
}

TEST(AnswerWithAddresses, WritesTheRecordsOfTheAskedType) {
  // ANY for "Wiki.home.quorvel" with EDNS: both addresses in order, the question repeated as
  // received, and an OPT record of 1232 bytes.
  const Bytes any = query("Wiki.home.quorvel", 255, 1, 4096);
  const NameLookup wiki = *resolve_private_name(home_map(), LOCAL_BLOCK, "wiki.home.quorvel", 0);
  // 8580 marks an authoritative response with code 0, and the counts are one question, two answers
  // and one additional record. Each c00c points back to the name at byte 12, 0000000a is a TTL of
  // 10 seconds, and 04d0 is 1232.
  EXPECT_EQ(answer_with_addresses(question_of(any), wiki),
            hex_bytes("1234 8580 0001 0002 0000 0001 0457696b6904686f6d650771756f7276656c00 00ff"
                      " 0001 c00c 0001 0001 0000000a 0004 0ac80105 c00c 001c 0001 0000000a 0010"
                      " fd7a11112222 abcdef1133557799bbdd 00 0029 04d0 00000000 0000"));

  struct Case {
    const char* name;
    Bytes message;
    NameLookup lookup;
    // A known name asked for a type it has no record of gets code 0 and an empty answer; code 3 is
    // kept for names that do not exist, and 5 for a refused class.
    std::uint8_t response_code;
    std::uint16_t records;
  } cases[] = {
      {"a", query("wiki.home.quorvel", 1), wiki, 0, 1},
      {"aaaa", query("wiki.home.quorvel", 28), wiki, 0, 1},
      {"txt gets no records", query("wiki.home.quorvel", 16), wiki, 0, 0},
      {"class chaos is refused", query("wiki.home.quorvel", 1, 3), wiki, 5, 0},
      {"the suffix", query("home.quorvel", 1), NoAddresses{}, 0, 0},
      {"no such name", query("printer.home.quorvel", 1), NoSuchName{}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes answer = answer_with_addresses(question_of(c.message), c.lookup);
    // 0x80 is the recursion-available bit, which shares the byte with the response code.
    EXPECT_EQ(answer[3], 0x80 | c.response_code);
    EXPECT_EQ(answer[7], c.records);
    EXPECT_EQ(answer[5], 1); // the question is repeated
    // These queries carry no OPT record, so the answer must not add one.
    EXPECT_EQ(answer[11], 0);
  }
}

// The limit is 512 bytes without EDNS, otherwise the announced size held between 512 and 1232: 100
// counts as 512, 800 stays and 4096 becomes 1232.
TEST(FitAnswer, CutsWhatTheAskerCannotTakeAndSetsTc) {
  struct Case {
    const char* name;
    std::uint16_t edns_size;
    std::size_t answer_size;
    bool cut;
  } cases[] = {
      {"512 without edns", 0, 512, false},
      {"700 without edns", 0, 700, true},
      {"edns of 4096 takes 1232", 4096, 1232, false},
      {"but not 1233", 4096, 1233, true},
      {"edns of 100 still takes 512", 100, 512, false},
      {"but not 513", 100, 513, true},
      {"edns of 800", 800, 801, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DnsQuestion question = question_of(query("wiki.home.quorvel", 255, 1, c.edns_size));
    Bytes answer = answer_with_code(question, DNS_NAME_ERROR);
    // Zero bytes pad a real answer to the exact size under test.
    answer.resize(c.answer_size, 0);
    const Bytes fitted = fit_answer(question, answer);
    if (!c.cut) {
      EXPECT_EQ(fitted, answer);
      continue;
    }
    // A cut answer falls back to what `answer_with_code` writes, with its response code kept and
    // the TC bit, 0x02 of byte 2, set.
    Bytes want = answer_with_code(question, DNS_NAME_ERROR);
    want[2] |= 0x02;
    EXPECT_EQ(fitted, want);
  }
}

} // namespace
} // namespace quorvel::ip
