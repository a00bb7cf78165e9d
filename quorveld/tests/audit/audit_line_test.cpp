/*
 * Pins down the two forms of an audit record: the compact binary encoding and the JSON line kept
 * in the log. Fixed bytes and fixed text hold the writer to its exact output, and a round trip
 * over the event kinds ties writer and reader together. The last two tests mark the reader's
 * limits: which variations in layout it takes as the same record, and which input it must refuse,
 * with the message it gives.
 */
#include "quorvel/agent/audit/audit_line.h"

#include "../file_failure.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/codec.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/hex_bytes.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {
namespace {

using base::testing::hex_bytes;
using proto::AuditEvent;
using proto::Outcome;
using testing::ok_outcome;
using E = AuditEvent;

// A 32-byte hash of zeros in hex, two digits a byte.
const std::string ZEROS(64, '0');

// The members of a line around `event`, as the writer puts them.
std::string line_with_event(std::string_view event) {
  // The event is spliced in as raw JSON, so a bare kind name must bring its own quotes. The hashes
  // are zero and the signature is empty: `parse_line` reads the form of a line and does not check
  // the chain.
  return R"({"log":"0000000000000001","seq":1,"time_ms":0,"prev":")" + ZEROS + R"(","hash":")" +
         ZEROS + R"(","peer":null,"event":)" + std::string(event) + R"(,"sig":""})";
}

TEST(AuditBinaryForm, MatchesTheFixedBytes) {
  // Three one-byte numbers, 32 zero bytes, one byte for the absent peer and one for the event kind
  // make 3 + 32 + 2 = 37 bytes.
  const proto::AuditRecord first{1, 1, 0, {}, std::nullopt, E{E::Rejected{}}};
  EXPECT_EQ(*proto::encode(first), hex_bytes("01 01 00" + ZEROS + "00 00"));
  EXPECT_EQ(proto::encode(first)->size(), 37u);

  struct Case {
    std::string_view name;
    AuditEvent event;
    std::string_view want;
  };
  // The first byte tells the kind, and text follows its length. Integers go seven bits a byte,
  // lowest first, with the high bit set while more follow: 8080 is 63 * 128 + 16, so it becomes 90
  // 3f. The largest u64 needs ten bytes, nine of ff and a final 01. In the subnet case 35 is port
  // 53, 01 is the udp flag, and 02 01 78 is Failed with the one-letter text "x".
  const Case cases[] = {
      {"shell attach", E{E::ShellAttach{"abc"}}, "04 03 61 62 63"},
      {"port open", E{E::PortOpen{8080, ok_outcome()}}, "0f 90 3f 00 00"},
      {"subnet use",
       E{E::SubnetUse{*base::SocketAddress::parse("10.0.0.5:53"), true, {Outcome::Failed{"x"}}}},
       "13 00 0a 00 00 05 35 01 02 01 78"},
      {"largest u64", E{E::Download{"", std::numeric_limits<std::uint64_t>::max(), ok_outcome()}},
       "08 00 ff ff ff ff ff ff ff ff ff 01 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*proto::encode(c.event), hex_bytes(c.want));
  }
}

TEST(AuditLine, WritesEveryMemberInOrderWithoutWhiteSpace) {
  Line line{"00000000000000ff",
            2,
            1700000000000,
            ZEROS,
            std::string(64, 'a'),
            std::string(64, 'b'),
            E{E::Exec{{"ls", "-l"}, std::nullopt, ok_outcome("exit 0")}},
            "0102"};
  // The whole text is compared, so a changed member order or an added space fails here. A missing
  // `cwd` is written as null, not left out.
  EXPECT_EQ(line_text(line),
            R"({"log":"00000000000000ff","seq":2,"time_ms":1700000000000,"prev":")" + ZEROS +
                R"(","hash":")" + std::string(64, 'a') + R"(","peer":")" + std::string(64, 'b') +
                R"(","event":{"Exec":{"argv":["ls","-l"],"cwd":null,"outcome":{"Ok":"exit 0"}}},)"
                R"("sig":"0102"})");

  // A kind without fields is written as a bare string, and an absent peer as null.
  line.event = E{E::Rejected{}};
  line.peer.reset();
  EXPECT_NE(line_text(line).find(R"("peer":null,"event":"Rejected","sig")"), std::string::npos);
}

TEST(AuditLine, EscapesOnlyWhatJsonRequires) {
  Line line;
  line.event = E{E::Control{std::string("q\" b\\ \b\t\n\f\r \x01\x1f /\x7f \xc3\xa9", 20)}};
  // The wanted text changes from a raw literal to a plain one midway, because 7f and the UTF-8
  // bytes must stand there as bytes and not as escapes.
  EXPECT_NE(line_text(line).find(R"({"Control":{"action":"q\" b\\ \b\t\n\f\r \u0001\u001f /)"
                                 "\x7f \xc3\xa9\"}}"),
            std::string::npos)
      << line_text(line);
}

TEST(AuditLine, ReadsBackEveryKindAsWritten) {
  // The scope number after the percent sign is part of the address and must survive the round
  // trip.
  const auto address = *base::SocketAddress::parse("[fe80::1%3]:22");
  const std::vector<AuditEvent> events{
      E{E::Rejected{}},
      E{E::Denied{proto::Permission::Usb, "usb attach"}},
      E{E::Exec{{"a b", ""}, "/tmp", {Outcome::Refused{"no"}}}},
      E{E::ShellStart{"s", "bash", ok_outcome()}},
      E{E::ShellAttach{"s"}},
      E{E::ShellEnd{"s", "exit"}},
      E{E::Stat{"/x", ok_outcome()}},
      E{E::List{"/", ok_outcome("3 entries")}},
      E{E::Download{"/f", 4096, ok_outcome()}},
      E{E::Upload{"/g", 10, {Outcome::Failed{"disk"}}}},
      E{E::Revoked{4294967295u}},
      E{E::Control{"joined"}},
      E{E::RejectedMore{5, 2}},
      E{E::ScreenStart{"s", true, ok_outcome()}},
      E{E::ScreenEnd{"s", "gone"}},
      E{E::PortOpen{65535, ok_outcome()}},
      E{E::PortClose{22, 1, 2, 3, "done"}},
      E{E::NetworkUse{53, true, ok_outcome()}},
      E{E::NetworkEnd{1, 2, 3, "left"}},
      E{E::SubnetUse{address, false, ok_outcome()}},
      E{E::SubnetEnd{address, true, 1, 2, std::numeric_limits<std::uint64_t>::max()}},
      E{E::DeviceOpen{"/dev/ttyUSB0", ok_outcome()}},
      E{E::DeviceClose{"/dev/ttyUSB0", 1, 2, "closed"}},
      E{E::ExitUse{ok_outcome()}},
      E{E::ExitEnd{1, 2, 3}},
      E{E::UsbImport{"1-1", "0403:6001", ok_outcome()}},
      E{E::UsbRelease{"1-1", 1, 2, "released"}},
      E{E::RunAsPassword{"svc", ok_outcome()}},
  };
  // The list holds one event for each kind, so a kind added to the variant fails here until it
  // gets an entry above.
  ASSERT_EQ(events.size(), std::variant_size_v<decltype(AuditEvent::value)>);
  for (const AuditEvent& event : events) {
    // Events have no name at hand, so a failure is traced by the kind's index in the variant.
    SCOPED_TRACE(event.value.index());
    const Line line{"0123456789abcdef", 7, 8, ZEROS, ZEROS, std::nullopt, event, "ab"};
    const auto read = parse_line(line_text(line));
    ASSERT_TRUE(read) << read.error().message() << " in " << line_text(line);
    EXPECT_EQ(*read, line);
  }
}

TEST(AuditLine, ReaderAcceptsWhatOtherWritersMayProduce) {
  // The yardstick for the variants below: no peer and an empty signature, which is also what a
  // line must give when it leaves those members out.
  const Line plain = *parse_line(line_with_event(R"("Rejected")"));
  struct Case {
    std::string_view name;
    std::string text;
  };
  // The unknown member holds nested arrays and objects, so the reader has to skip a whole value
  // and not just a single token.
  const std::string shuffled =
      R"( { "sig" : "" , "event":"Rejected", "extra":{"a":[1,2,{"b":null}]}, "peer":null,)"
      R"( "hash":")" +
      ZEROS + R"(", "prev":")" + ZEROS + R"(", "time_ms":0, "seq":1, "log":"0000000000000001" } )";
  // In the array form the values go by position, so only the last one, the signature, can be
  // missing.
  const Case same[] = {
      {"rejected as an object", line_with_event(R"({"Rejected":null})")},
      {"members in another order, white space and an unknown member", shuffled},
      {"peer and sig left out", R"({"log":"0000000000000001","seq":1,"time_ms":0,"prev":")" +
                                    ZEROS + R"(","hash":")" + ZEROS + R"(","event":"Rejected"})"},
      {"array of all values",
       R"(["0000000000000001",1,0,")" + ZEROS + R"(",")" + ZEROS + R"(",null,"Rejected",""])"},
      {"array without sig",
       R"(["0000000000000001",1,0,")" + ZEROS + R"(",")" + ZEROS + R"(",null,"Rejected"])"},
  };
  for (const Case& c : same) {
    SCOPED_TRACE(c.name);
    const auto read = parse_line(c.text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, plain);
  }

  // An optional field may be left out altogether: without `cwd` the event reads as having none.
  const auto exec = parse_line(line_with_event(R"({"Exec":{"argv":[],"outcome":{"Ok":""}}})"));
  ASSERT_TRUE(exec) << exec.error().message();
  EXPECT_EQ(exec->event, (E{E::Exec{{}, std::nullopt, ok_outcome()}}));

  // The fields of a kind may also come as an array in their declared order, and a plain name such
  // as Read as an object holding null.
  const auto fields_as_array = parse_line(line_with_event(R"({"Denied":[{"Read":null},"ls"]})"));
  ASSERT_TRUE(fields_as_array) << fields_as_array.error().message();
  EXPECT_EQ(fields_as_array->event, (E{E::Denied{proto::Permission::Read, "ls"}}));

  // The surrogate pair d83d de00 joins into the single code point 1f600, which is four bytes in
  // UTF-8. An escaped slash reads as a plain one.
  const auto escaped =
      parse_line(line_with_event(R"({"Control":{"action":"\u00e9\ud83d\ude00\/"}})"));
  ASSERT_TRUE(escaped) << escaped.error().message();
  EXPECT_EQ(escaped->event, (E{E::Control{"\xc3\xa9\xf0\x9f\x98\x80/"}}));
}

TEST(AuditLine, ReaderRefusesWhatCouldChangeARecord) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view want;
  };
  // It already carries `seq`, so the first case can add a second one. Taking either value silently
  // would leave the record ambiguous.
  const std::string head = R"({"log":"0000000000000001","seq":1,)";
  // Range cases sit one past the limit, such as 65536 for a u16. The number 1.0 is refused
  // although it is whole. Several texts lack most members, yet the error names the bad value,
  // because reading stops there before missing members are looked for. A line array of six values
  // is too short, since only the signature may be absent, and one of nine is too long. The cut at
  // 40 characters falls inside the name `time_ms`.
  const Case cases[] = {
      {"seq twice", head + R"("seq":2,"time_ms":0})", "duplicate field `seq`"},
      {"no event",
       R"({"log":"0000000000000001","seq":1,"time_ms":0,"prev":")" + ZEROS + R"(","hash":")" +
           ZEROS + R"("})",
       "missing field `event`"},
      {"port above u16", line_with_event(R"({"PortOpen":{"port":65536,"outcome":{"Ok":""}}})"),
       "expected u16"},
      {"count above u32", line_with_event(R"({"Revoked":{"shells_stopped":4294967296}})"),
       "expected u32"},
      {"negative seq", R"({"log":"1","seq":-1})", "invalid value: integer `-1`, expected u64"},
      {"fraction", R"({"log":"1","seq":1.0})", "floating point `1.0`"},
      {"exponent", R"({"log":"1","seq":1e3})", "floating point `1e3`"},
      {"u64 overflow", R"({"log":"1","seq":18446744073709551616})", "expected u64"},
      {"kind with fields as a bare name", line_with_event(R"("Exec")"),
       "expected struct variant AuditEvent::Exec"},
      {"kind in another case", line_with_event(R"({"exec":{"argv":[]}})"),
       "unknown variant `exec`, expected one of `Rejected`, `Denied`, `Exec`"},
      {"short array of a line",
       R"(["0000000000000001",1,0,")" + ZEROS + R"(",")" + ZEROS + R"(",null])",
       "expected struct Line with 8 elements"},
      {"long array of a line",
       R"(["0000000000000001",1,0,")" + ZEROS + R"(",")" + ZEROS + R"(",null,"Rejected","",1])",
       "fewer elements"},
      {"short array of two fields", line_with_event(R"({"Denied":["Read"]})"),
       "expected struct variant AuditEvent::Denied with 2 elements"},
      {"short array of one field", line_with_event(R"({"ShellAttach":[]})"),
       "expected struct variant AuditEvent::ShellAttach with 1 element at"},
      {"trailing characters", line_with_event(R"("Rejected")") + " x", "trailing characters"},
      {"outcome as a bare name", line_with_event(R"({"ExitUse":{"outcome":"Ok"}})"),
       "expected enum Outcome"},
      {"unknown outcome", line_with_event(R"({"ExitUse":{"outcome":{"Okay":""}}})"),
       "unknown variant `Okay`, expected one of `Ok`, `Refused`, `Failed`"},
      {"unknown permission", line_with_event(R"({"Denied":{"needed":"read","request":""}})"),
       "unknown variant `read`, expected one of `Exec`, `Shell`, `Read`, `Write`, `Screen`, "
       "`Device`, `Usb`"},
      {"flag as a number",
       line_with_event(R"({"NetworkUse":{"port":1,"udp":1,"outcome":{"Ok":""}}})"),
       "expected a boolean"},
      {"address without a port",
       line_with_event(R"({"SubnetUse":{"to":"10.0.0.5","udp":true,"outcome":{"Ok":""}}})"),
       "invalid socket address syntax"},
      {"two kinds in one event", line_with_event(R"({"Rejected":null,"Control":{"action":""}})"),
       "expected enum AuditEvent"},
      {"not UTF-8", line_with_event("{\"Control\":{\"action\":\"\xff\"}}"),
       "invalid unicode code point"},
      {"lone surrogate", line_with_event(R"({"Control":{"action":"\ud800"}})"),
       "lone leading surrogate"},
      {"cut off", line_with_event(R"("Rejected")").substr(0, 40), "EOF while parsing"},
      {"empty line", "", "EOF while parsing a value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = parse_line(c.text);
    ASSERT_FALSE(read);
    // The wanted text is a fragment, so the rest of the message may vary.
    EXPECT_NE(read.error().message().find(c.want), std::string::npos) << read.error().message();
    // A refusal must also give its position. The line number stays 1 because a record is a single
    // line, and the column is left open.
    EXPECT_NE(read.error().message().find(" at line 1 column "), std::string::npos)
        << read.error().message();
  }
}

} // namespace
} // namespace quorvel::agent
