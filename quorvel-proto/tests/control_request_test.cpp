/*
 * Pins the bytes of control requests, each wrapped in an envelope that puts a revision number
 * before the request. One table of requests and expected hex serves both the wire form test and
 * the test that cut envelopes fail, and a compile-time loop covers a default value of each kind.
 * Other tests name a request that cannot be decoded from its first bytes alone, and check the kind
 * names. The last turns activity notes into text.
 */
#include "quorvel/proto/control_request.h"

#include "message_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel::proto {
namespace {

using testing::counting_id;
using testing::counting_id_hex;
using testing::hex;
using testing::short_info;
using testing::SHORT_INFO_HEX;

// Wraps a request with the current revision. The expected strings below spell that revision as 04,
// so raising the constant means changing them all.
ControlRequestEnvelope envelope(ControlRequest request) {
  return {CONTROL_REQUEST_VERSION, std::move(request)};
}

// Returns a std::string so that the table can join it to literals with +.
std::string info_hex() {
  return std::string(SHORT_INFO_HEX);
}

// An envelope and the hex it must encode to. There is no tail flag as for replies, because a cut
// request must fail wherever the cut falls.
struct RequestWireCase {
  std::string name;
  ControlRequestEnvelope request;
  std::string want;
};

// After the revision 04 comes the request's index in the variant, then its fields in order.
// Strings and lists start with a length, and an optional starts with 00 or 01.
std::vector<RequestWireCase> request_wire_cases() {
  std::vector<RequestWireCase> cases;
  cases.push_back({"join", envelope({ControlRequest::Join{"key", short_info()}}),
                   "04 00 036b6579 " + info_hex()});
  cases.push_back({"whoami", envelope({ControlRequest::Whoami{}}), "04 01"});
  // Client is 01, Admin 00 and the bool 01. The 3600 becomes 90 1c, since 16 + 28 * 128 = 3600,
  // and the last field is present, so 01 comes before its text.
  cases.push_back({"create join key",
                   envelope({ControlRequest::CreateJoinKey{DeviceKind::Client, MemberRole::Admin,
                                                           true, 3600, "a@b"}}),
                   "04 03 01 00 01 901c 01 03614062"});
  cases.push_back(
      {"watch", envelope({ControlRequest::Watch{short_info()}}), "04 05 " + info_hex()});
  cases.push_back({"add rule",
                   envelope({ControlRequest::AddRule{
                       {{Selector::Tag{"ops"}}, {Selector::Any{}}, Permissions{0x05}}}}),
                   "04 07 02036f7073 00 05"});
  cases.push_back({"set tags", envelope({ControlRequest::SetTags{"web", {"a"}, {}}}),
                   "04 09 03776562 01 0161 00"});
  // Absent filters still take a 00 each, which keeps the later ones in place. The 1000 is 01 e8
  // 07: a presence byte, then 104 + 7 * 128.
  cases.push_back({"query audit",
                   envelope({ControlRequest::QueryAudit{
                       {std::nullopt, "p", std::nullopt, 1000, std::nullopt, true, 50}}}),
                   "04 0a 00 01 0170 00 01 e807 00 01 32"});
  cases.push_back({"add user",
                   envelope({ControlRequest::AddUser{"e", "n", MemberRole::Member, 600}}),
                   "04 0c 0165 016e 01 d804"});
  cases.push_back({"login", envelope({ControlRequest::Login{"office", short_info()}}),
                   "04 0f 066f6666696365 " + info_hex()});
  // An empty change asks for the settings without changing any.
  cases.push_back({"change nothing", envelope({ControlRequest::ChangeSettings{}}),
                   "04 13 00 00 00 00 00 00 00"});
  // The channel is the seventh optional, so six 00 bytes stand before its presence byte and value.
  cases.push_back(
      {"change the channel",
       envelope({ControlRequest::ChangeSettings{{.update_channel = UpdateChannel::Stable}}}),
       "04 13 00 00 00 00 00 00 0101"});
  cases.push_back({"email finish", envelope({ControlRequest::EmailFinish{"12", short_info()}}),
                   "04 15 023132 " + info_hex()});
  cases.push_back({"signed rules", envelope({ControlRequest::SignedRules{}}), "04 16"});
  cases.push_back({"note console",
                   envelope({ControlRequest::Note{{ActivityNote::OpenedConsole{true}}}}),
                   "04 17 00 01"});
  cases.push_back({"note update",
                   envelope({ControlRequest::Note{{ActivityNote::AskedUpdate{counting_id()}}}}),
                   "04 17 01 " + counting_id_hex()});
  cases.push_back({"set relays", envelope({ControlRequest::SetRelays{{"https://r"}, true, false}}),
                   "04 19 01 0968747470733a2f2f72 01 00"});
  // The choice has two levels. Here 01 00 is a choice that names no account, which means the
  // agent's own; in the next case a single 00 means that no choice was made. Mixing them up would
  // change which account is used.
  cases.push_back(
      {"edit run-as: the agent's own account",
       envelope({ControlRequest::EditRunAs{{RunAsEdit::Use{
           {RunAsScope::Tag{"sql"}}, {"sqlcmd"}, RunAsChoice{std::optional<std::string>{}}}}}}),
       "04 1b 02 01 0373716c 01 0673716c636d64 01 00"});
  cases.push_back({"edit run-as: no own choice",
                   envelope({ControlRequest::EditRunAs{
                       {RunAsEdit::Use{{RunAsScope::All{}}, {}, RunAsChoice{}}}}}),
                   "04 1b 02 00 00 00"});
  // An account edit without a value removes the account, so the final 00 carries the meaning.
  cases.push_back({"edit run-as: remove an account",
                   envelope({ControlRequest::EditRunAs{{RunAsEdit::Account{"a", std::nullopt}}}}),
                   "04 1b 00 0161 00"});
  cases.push_back({"run-as report",
                   envelope({ControlRequest::RunAsReport{{{{"a", 1, std::nullopt}}, "p", 5}}}),
                   "04 1c 01 0161 01 00 01 0170 05"});
  Sealed sealed{counting_id(), "a", 2, {}, {1, 2}};
  // Fills the 32 bytes with a value that stands out, so they appear as 64 digits e and a misplaced
  // field is easy to spot.
  sealed.ephemeral.fill(0xee);
  cases.push_back(
      {"run-as sealed", envelope({ControlRequest::RunAsSealed{{sealed}}}),
       "04 1d 01 " + counting_id_hex() + " 0161 02 " + std::string(64, 'e') + " 020102"});
  // Sending no settings at all is how sign-in is turned off, so the absent optional is a command
  // here and not a gap.
  cases.push_back({"sign-in off", envelope({ControlRequest::SetSso{}}), "04 20 00"});
  cases.push_back({"sign-in on",
                   envelope({ControlRequest::SetSso{SsoSettings{
                       "i", "c", std::nullopt, true, {"x.org"}, false, 8080, std::nullopt}}}),
                   "04 20 01 0169 0163 00 01 01 05782e6f7267 00 903f 00"});
  cases.push_back({"connection map", envelope({ControlRequest::ConnectionMap{}}), "04 21"});
  cases.push_back({"report now",
                   envelope({ControlRequest::ReportNow{counting_id(),
                                                       MapDeviceKind{MapDeviceKind::Control{}}}}),
                   "04 22 " + counting_id_hex() + " 01 01"});
  return cases;
}

TEST(ControlRequest, KindsHaveTheirWireForms) {
  for (const auto& c : request_wire_cases()) {
    SCOPED_TRACE(c.name);
    testing::expect_wire_form(c.request, c.want);
  }
}

// Requests have no fields that fall back to defaults. A request cut in transit must be refused,
// not carried out with part of its fields.
TEST(ControlRequest, CutEnvelopesFailToDecode) {
  for (const auto& c : request_wire_cases()) {
    SCOPED_TRACE(c.name);
    testing::expect_every_prefix_fails<ControlRequestEnvelope>(hex(c.want));
  }
}

// Every kind is written with its index, and reads back as itself.
template <std::size_t... I> void check_every_request_kind(std::index_sequence<I...>) {
  (
      [] {
        SCOPED_TRACE(CONTROL_REQUEST_KINDS[I]);
        ControlRequest request;
        request.value.template emplace<I>();
        auto body = encode(envelope(request));
        ASSERT_TRUE(body);
        // Guards the two byte reads that follow. Both the revision and the index fit in one byte,
        // as the highest index is 0x22.
        ASSERT_GE(body->size(), 2u);
        EXPECT_EQ((*body)[0], CONTROL_REQUEST_VERSION);
        EXPECT_EQ((*body)[1], I);
        auto back = decode<ControlRequestEnvelope>(*body);
        ASSERT_TRUE(back) << back.error().chain_text();
        EXPECT_EQ(back->request.value.index(), I);
        EXPECT_TRUE(back->request == request);
      }(),
      ...);
}

TEST(ControlRequest, EveryKindRoundTrips) {
  check_every_request_kind(std::make_index_sequence<CONTROL_REQUEST_KINDS.size()>());
}

// ReportNow is the last kind at 0x22 (34), so 0x23 is the first free index. Adding a kind makes it
// valid, and this test and the cases below that expect #35 must then move up.
TEST(ControlRequest, KindIndexBeyondTheTableFails) {
  auto decoded = decode<ControlRequestEnvelope>(hex("04 23"));
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().is(base::ErrorKind::InvalidData));
}

TEST(ControlRequest, UnreadableRequestsAreNamedFromTheirFirstBytes) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // Naming skips the revision, whatever its value, reads the kind and ignores the payload, so a
  // broken Watch is still named. The kind must fit 32 bits: ffffffff0f is 4294967295 and gets a
  // number, while 8080808010 is 16 * 2^28 = 4294967296 and is unreadable. A revision may take up
  // to ten bytes, and one that has not ended by then leaves no place to read the kind from.
  const std::vector<Case> cases = {
      {"a known kind with a broken payload", "04 05 ff", "Watch"},
      {"the first kind", "04 00", "Join"},
      {"the last kind", "04 22", "ReportNow"},
      {"the first unknown kind", "04 23", "#35 (unknown to this version)"},
      {"the largest 32-bit kind", "04 ffffffff0f", "#4294967295 (unknown to this version)"},
      {"a kind beyond 32 bits", "04 8080808010", "unreadable"},
      {"only the revision", "04", "unreadable"},
      {"nothing", "", "unreadable"},
      {"a revision of ten bytes", "ffffffffffffffffff01 01", "Whoami"},
      {"a revision that does not end within ten bytes", "ffffffffffffffffffff 01", "unreadable"},
      {"a kind that does not end", "04 ff", "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_unreadable_control_request(hex(c.body)), c.want);
  }
}

TEST(ControlRequest, KindNamesFollowTheVariants) {
  EXPECT_EQ(control_request_kind({ControlRequest::Join{}}), "Join");
  EXPECT_EQ(control_request_kind({ControlRequest::LoginBrowser{}}), "LoginBrowser");
  EXPECT_EQ(control_request_kind({ControlRequest::ReportNow{}}), "ReportNow");
}

// The name passed as the second argument appears in the text of AskedUpdate alone; opening the
// console does not use it.
TEST(ActivityNote, ReadsAsTheActivityText) {
  EXPECT_EQ(activity_note_text({ActivityNote::OpenedConsole{false}}, "ignored"),
            "opened the web console");
  EXPECT_EQ(activity_note_text({ActivityNote::OpenedConsole{true}}, "ignored"),
            "opened the web console, for looking only");
  EXPECT_EQ(activity_note_text({ActivityNote::AskedUpdate{counting_id()}}, "nas"),
            "asked nas to update Quorvel");
}

} // namespace
} // namespace quorvel::proto
