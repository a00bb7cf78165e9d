/*
 * Pins the bytes of console requests and replies in both directions, and tests the rules that go
 * with them: who may send a request, when a session ends and what counts as using it. The helpers
 * build keys and ids from one repeated byte, every_change gives one wish change of each kind, and
 * sample_overview fills a large reply. Small messages are compared with written-out hex; the large
 * ones are only round-tripped, cut short or changed at their last bytes. Several tests rely on the
 * order of every_change and on what sample_overview puts in its fields.
 */
#include "quorvel/proto/console_messages.h"

#include "message_test_support.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::proto {
namespace {
using Q = ConsoleRequest;
using A = ConsoleReply;
using W = WishChange;
using namespace std::chrono_literals;

using testing::expect_every_prefix_fails;
using testing::expect_wire_form;
using testing::hex;

// Different fills for different fields make it visible in the hex when two keys change places.
ConsoleKey key(std::uint8_t fill) {
  ConsoleKey bytes;
  bytes.fill(fill);
  return bytes;
}

EndpointId id(std::uint8_t fill) {
  return EndpointId{key(fill)};
}

// Carries no length, because keys and ids have a fixed size and go on the wire raw.
std::string key_hex(std::uint8_t fill) {
  return base::to_hex(key(fill));
}

// The order is part of the contract: entry i must have wire index i. A new kind of change goes at
// the position of its index, and the round-trip test compares the size of this list with the
// number of alternatives.
std::vector<WishChange> every_change() {
  return {
      W{W::AddRule{"tag:dev", "db", "shell", "22"}},
      W{W::RemoveRule{7}},
      W{W::Tags{id(1), {"prod"}, {"test"}}},
      W{W::SetRole{"ada@example.com", MemberRole::Admin}},
      W{W::RemovePerson{"bob@example.com"}},
      W{W::RemoveDevice{id(2)}},
      W{W::Names{NamesPart::Allowed, true, "ads.example", "office"}},
      W{W::EncryptNames{true}},
      W{W::Settings{false, 90}},
      W{W::Invite{"cy@example.com", MemberRole::Member, 86400}},
      W{W::CreateKey{true, MemberRole::Member, true, 3600}},
      W{W::RevokeKey{"k1"}},
      W{W::Approve{id(3)}},
      W{W::Update{{id(4), id(5)}}},
      W{W::UpdateChannel{UpdateChannel::Stable}},
  };
}

// Gives most lists an entry and mixes present with absent options, so that cuts and round trips
// reach the nested records. Index 1 selects the stable channel and other numbers select dev.
Overview sample_overview(std::uint32_t channel_index) {
  Overview overview;
  overview.network = "office";
  overview.viewer = id(9);
  Device device;
  device.id = id(1);
  device.name = "db";
  device.tags = {"prod"};
  device.last_seen_ms = 1700000000000;
  overview.devices = {device};
  overview.users = {User{"ada@example.com", "Ada", MemberRole::Admin, 2, 1600000000000}};
  overview.rules = {Rule{
      4, RuleSpec{Selector{Selector::Any{}}, Selector{Selector::Tag{"prod"}}, ALL_PERMISSIONS}}};
  overview.port_rules = {
      PortRule{5, PortRuleSpec{Selector{Selector::Any{}}, Selector{Selector::Any{}}, {{80, 443}}}}};
  overview.keys = {JoinKeyInfo{"k1", DeviceKind::Client, MemberRole::Member, true, std::nullopt,
                               "ada@example.com", 1, std::nullopt, 3}};
  overview.settings = BasicSettings{true, 604800};
  // Has to stay below 128. The test of the compact DNS form removes the revision as a single byte,
  // and a larger number would take two.
  overview.dns.revision = 12;
  // One server of each shape, one with an IPv4 and one with an IPv6 address, so both kinds of
  // address are encoded.
  overview.dns.servers = {
      DnsServer{DnsServer::Plain{SocketAddress{Ipv4Address{{9, 9, 9, 9}}, 53}}},
      DnsServer{DnsServer::Https{"dns.example", "/dns-query",
                                 SocketAddress{Ipv6Address{{0x20, 0x01}}, 443}}}};
  overview.dns.records = {DnsRecord{"nas", DnsTarget{DnsTarget::Machine{"nas"}}}};
  overview.dns.encrypted = true;
  // Address bytes that are not listed are zero, so {{0xfd}} is fd00:: and not a short address.
  overview.map.ranges = NetworkRanges{Ipv4Address{{100, 64, 16, 0}}, Ipv6Address{{0xfd}}};
  overview.map.label = "office";
  overview.map.me = Peer{id(9), "laptop", Ipv4Address{{100, 64, 16, 2}}, {}, false};
  overview.map.peers = {Peer{id(1), "db", std::nullopt, {{22, 22}}, true}};
  overview.map.old = {OldDomain{"old", 1800000000000}};
  overview.signed_rules = Signed{3, 2, true, false};
  overview.waiting = {
      WaitingEntry{Waiting{id(6), "new", Place::App, 17, DeviceInfo{"h", "linux", "x86_64", "1.0"},
                           "e@x", 1700000000000, false},
                   WaitingKind::Renewal}};
  overview.dns_more.more.known = true;
  overview.dns_more.more.domain = "office";
  overview.dns_more.more.behind = {{"wiki", "gw", "10.0.0.5"}};
  overview.dns_more.extra = {"x"};
  overview.map_settings = OverviewMapSettings{Reports{true, false}, 500};
  // The channel is written last, so this choice sets the final byte of the encoded reply, which
  // the channel test replaces.
  overview.update_channel.channel = channel_index == 1 ? UpdateChannel::Stable : UpdateChannel::Dev;
  return overview;
}

// For values whose hex would be too long to write out. It shows that both directions agree with
// each other, not that the bytes are the agreed ones.
template <class T> void expect_plain_round_trip(const T& value) {
  auto bytes = encode(value);
  ASSERT_TRUE(bytes) << bytes.error().chain_text();
  auto back = decode<T>(*bytes);
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_TRUE(*back == value);
}

TEST(ConsoleMessages, RequestsHaveTheirBytes) {
  struct Case {
    std::string_view name;
    ConsoleRequest request;
    std::string hex;
  };
  // The first byte is the request's index. A session or digest follows raw, while the browser's
  // address is a byte sequence with its length, 0c for 12 characters. In a question, the byte
  // after the session says whether it was automatic and the next one is the question's index. The
  // wish of two changes reads 02 for the count, 01 ac02 for removing rule 300, and 07 00 for
  // turning name encryption off.
  const Case cases[] = {
      {"state", Q{Q::State{}}, "00"},
      {"open: the digest has no length", Q{Q::Open{key(0xab)}}, "01" + key_hex(0xab)},
      {"close", Q{Q::Close{}}, "02"},
      {"enter with the browser's address", Q{Q::Enter{key(0x11), base::to_bytes("198.51.100.7")}},
       "03" + key_hex(0x11) +
           "0c"
           "3139382e35312e3130302e37"},
      {"a person's question for the connection map",
       Q{Q::Ask{key(0x22), false, ConsoleQuestion{ConsoleQuestion::ConnectionMap{}}}},
       "04" + key_hex(0x22) +
           "00"
           "03"},
      {"an automatic report-now about the control plane's side",
       Q{Q::Ask{key(0x22), true,
                ConsoleQuestion{ConsoleQuestion::ReportNow{
                    id(0x33), MapDeviceKind{MapDeviceKind::Control{}}}}}},
       "04" + key_hex(0x22) +
           "01"
           "04" +
           key_hex(0x33) +
           "01"
           "01"},
      {"an activity question carries the query in place",
       Q{Q::Ask{key(0x22), false,
                ConsoleQuestion{
                    AuditQuery{"control", std::nullopt, std::nullopt, 5, std::nullopt, true, 50}}}},
       "04" + key_hex(0x22) +
           "00"
           "01"
           "01"
           "07636f6e74726f6c"
           "00"
           "00"
           "0105"
           "00"
           "01"
           "32"},
      {"leave", Q{Q::Leave{key(0x44)}}, "05" + key_hex(0x44)},
      {"a wish of two changes",
       Q{Q::AskWish{key(0x55), {W{W::RemoveRule{300}}, W{W::EncryptNames{false}}}}},
       "06" + key_hex(0x55) +
           "02"
           "01"
           "ac02"
           "07"
           "00"},
      {"check a wish", Q{Q::CheckWish{key(0x66), 9}}, "07" + key_hex(0x66) + "09"},
      {"wishes", Q{Q::Wishes{}}, "08"},
      {"a wish made", Q{Q::AnswerWish{9, WishAnswer{WishAnswer::Done{"ok"}}}},
       "09"
       "09"
       "02"
       "026f6b"},
      {"a no", Q{Q::AnswerWish{1, WishAnswer{WishAnswer::No{}}}},
       "09"
       "01"
       "01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_wire_form(c.request, c.hex);
  }
}

TEST(ConsoleMessages, EveryWishChangeRoundTripsUnderItsWireIndex) {
  const auto changes = every_change();
  // Fails as soon as WishChange gains an alternative that every_change lacks. It is an ASSERT
  // because the loop would otherwise compare a list known to be incomplete.
  ASSERT_EQ(changes.size(), std::variant_size_v<decltype(WishChange::value)>);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    expect_plain_round_trip(changes[i]);
    // One byte is enough to compare, as an index below 128 is encoded as itself.
    EXPECT_EQ(encode(changes[i]).value().at(0), i);
  }
  // A names change: part, add, value, domain.
  expect_wire_form(W{W::Names{NamesPart::Record, false, "a", "b"}}, "06"
                                                                    "02"
                                                                    "00"
                                                                    "0161"
                                                                    "0162");
  // The first setting is an absent option, 00, and the second a present one, 01 1e, so a change
  // can carry one setting without the other.
  expect_wire_form(W{W::Settings{std::nullopt, 30}}, "08"
                                                     "00"
                                                     "011e");
  // 0d is index 13, followed by a count of one device and its raw id.
  expect_wire_form(W{W::Update{{id(0x77)}}}, "0d"
                                             "01" +
                                                 key_hex(0x77));
}

TEST(ConsoleMessages, RepliesHaveTheirBytes) {
  struct Case {
    std::string_view name;
    ConsoleReply reply;
    std::string hex;
  };
  // The outcome of a wish has different indexes in the two directions: a no is 1 in the answer an
  // administrator sends and 4 in the state reported here, because the state also has to tell
  // waiting, making and failed apart. Done is 2 in both. Numbers from 128 up take two bytes, as in
  // 8201 for wish 130 = 1 * 128 + 2.
  const Case cases[] = {
      {"state without a console", A{A::State{"https://c.example", std::nullopt}},
       "00"
       "1168747470733a2f2f632e6578616d706c65"
       "00"},
      {"state with a console", A{A::State{"s", OpenConsole{1000, "f"}}},
       "00"
       "0173"
       "01"
       "e807"
       "0166"},
      {"done", A{A::Done{}}, "01"},
      {"entered", A{A::Entered{key(0x88)}}, "02" + key_hex(0x88)},
      {"closed", A{A::Closed{}}, "03"},
      {"releases", A{A::Releases{{Newest{"lx", "1.2", 300}}}},
       "06"
       "01"
       "026c78"
       "03312e32"
       "ac02"},
      {"refused", A{ControlError{ControlErrorCode::Forbidden, "no"}},
       "07"
       "02"
       "026e6f"},
      {"asked", A{A::Asked{130}},
       "08"
       "8201"},
      {"ended while waiting", A{WishState{WishState::Waiting{}}},
       "09"
       "00"},
      {"ended after a yes", A{WishState{WishState::Making{}}},
       "09"
       "01"},
      {"ended made", A{WishState{WishState::Done{"ok"}}},
       "09"
       "02"
       "026f6b"},
      {"ended failed", A{WishState{WishState::Failed{"x"}}},
       "09"
       "03"
       "0178"},
      {"ended with a no", A{WishState{WishState::No{}}},
       "09"
       "04"},
      {"ended without an answer", A{WishState{WishState::NoAnswer{}}},
       "09"
       "05"},
      {"waits", A{A::Waits{{AskedWish{3, {W{W::RemoveRule{1}}}, 5}}}},
       "0a"
       "01"
       "03"
       "01"
       "0101"
       "05"},
      {"report now", A{A::ReportNow{{ReportNowAnswer{id(0x99), ReportNowResult::Offline}}}},
       "0c"
       "01" +
           key_hex(0x99) + "01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_wire_form(c.reply, c.hex);
  }
  // These three replies are checked for agreement between encoder and decoder only; their indexes
  // are not spelled out in this test.
  expect_plain_round_trip(A{sample_overview(1)});
  expect_plain_round_trip(A{AuditPage{{}, 17}});
  expect_plain_round_trip(A{ConnectionMap{}});
}

TEST(ConsoleMessages, TheOverviewReadsAnyOtherChannelIndexAsDev) {
  // The channel is the overview's last field, and its index is the body's last bytes.
  base::Bytes body = encode(A{sample_overview(1)}).value();
  // Guards the pop_back further down: if another field came to follow the channel, the rows would
  // overwrite that field instead.
  ASSERT_EQ(body.back(), 0x01);
  struct Case {
    std::string_view name;
    std::string_view tail;
    std::optional<UpdateChannel> want;
  };
  // An index is mapped to dev only after it has been read as a 32-bit integer. ffffffff0f is
  // 4294967295 and still fits; 8080808010 is 4294967296 and fails, as does a lone 80, which
  // promises another byte.
  const Case cases[] = {
      {"stable", "01", UpdateChannel::Stable},
      {"dev", "00", UpdateChannel::Dev},
      {"an index this version does not know", "07", UpdateChannel::Dev},
      {"a large index", "ffffffff0f", UpdateChannel::Dev},
      {"an index beyond 32 bits", "8080808010", std::nullopt},
      {"a body that ends inside the index", "80", std::nullopt},
  };
  body.pop_back();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that one tail does not end up behind another.
    base::Bytes changed = body;
    const base::Bytes tail = hex(c.tail);
    changed.insert(changed.end(), tail.begin(), tail.end());
    auto got = decode<ConsoleReply>(changed);
    if (!c.want) {
      EXPECT_FALSE(got);
      // A refused body holds no reply to look into.
      continue;
    }
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(std::get<Overview>(got->value).update_channel.channel, *c.want);
  }
}

TEST(ConsoleMessages, TheOverviewsTwoDnsPartsMakeTheCompactForm) {
  const Overview overview = sample_overview(0);
  // Servers, records and the encrypted flag come from overview.dns, and the rest from
  // overview.dns_more.
  const DnsSettingsForm form = overview_dns_form(overview);
  EXPECT_EQ(form.servers, overview.dns.servers);
  EXPECT_EQ(form.records, overview.dns.records);
  EXPECT_TRUE(form.encrypted);
  EXPECT_EQ(form.more, overview.dns_more.more);
  // The overview's DNS item is the revision, then exactly the form's front fields.
  base::Bytes front = encode(overview.dns).value();
  base::Bytes form_bytes = encode(form).value();
  const base::Bytes more = encode(form.more).value();
  // The form ends with its part called more, so cutting that many bytes off the end leaves
  // servers, records and the encrypted flag.
  form_bytes.resize(form_bytes.size() - more.size());
  // Takes off the revision, 12, which is one byte long. What is left has to match the form's front
  // byte for byte, so a field added to one of the two records must be added to the other.
  front.erase(front.begin());
  EXPECT_EQ(front, form_bytes);
}

TEST(ConsoleMessages, RefusesIndexesBeyondTheKnownOnes) {
  struct Case {
    std::string_view name;
    std::string hex;
    bool is_request;
  };
  // Each index is the first one beyond its range: requests end at 9, wish changes at 14 and
  // replies at 12. The update channel of 2 is refused inside a wish, although the overview reads
  // an unknown channel as dev: a wish has to say exactly what is to be changed.
  const Case cases[] = {
      {"a request index of 10", "0a", true},
      {"a wish change index of 15",
       "06" + key_hex(0x55) +
           "01"
           "0f",
       true},
      {"a names part of 5",
       "06" + key_hex(0x55) +
           "01"
           "06"
           "05"
           "00"
           "00"
           "00",
       true},
      {"a member role of 2",
       "06" + key_hex(0x55) +
           "01"
           "03"
           "00"
           "02",
       true},
      {"a role of 2 in an invitation",
       "06" + key_hex(0x55) +
           "01"
           "09"
           "00"
           "02"
           "00",
       true},
      {"an update channel of 2",
       "06" + key_hex(0x55) +
           "01"
           "0e"
           "02",
       true},
      {"a bool byte of 2",
       "06" + key_hex(0x55) +
           "01"
           "07"
           "02",
       true},
      {"a question index of 5",
       "04" + key_hex(0x22) +
           "00"
           "05",
       true},
      {"a wish answer index of 4",
       "09"
       "01"
       "04",
       true},
      {"a session cut short",
       "05"
       "4444",
       true},
      {"a reply index of 13", "0d", false},
      {"a wish state of 6",
       "09"
       "06",
       false},
      {"a report-now result of 3",
       "0c"
       "01" +
           key_hex(0x99) + "03",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Bytes body = hex(c.hex);
    // The same index can mean different things in the two directions. 0a is refused as a request,
    // but as a reply it is the list of waiting wishes.
    if (c.is_request) {
      EXPECT_FALSE(decode<ConsoleRequest>(body));
    } else {
      EXPECT_FALSE(decode<ConsoleReply>(body));
    }
  }
}

TEST(ConsoleMessages, EveryCutOfAFullWishOrOverviewFailsToDecode) {
  // Cuts between fields have to fail as well, so no record at the end of these messages may leave
  // out tail fields. Giving one of them optional tail fields would make this test fail.
  expect_every_prefix_fails<ConsoleRequest>(encode(Q{Q::AskWish{key(1), every_change()}}).value());
  expect_every_prefix_fails<ConsoleReply>(encode(A{sample_overview(1)}).value());
}

TEST(ConsoleMessages, LinkDigestIsTheKeyDerivationOfTheSecret) {
  ConsoleKey secret;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    // The same bytes 1 to 32 that the reference command below takes as input.
    secret[i] = static_cast<std::uint8_t>(i + 1);
  }
  // The digest depends on each byte of the context. Checking the length first makes an added or
  // lost character show up here, and not just as a digest that does not match.
  ASSERT_EQ(CONSOLE_LINK_CONTEXT.size(), 27u);
  // b3sum --derive-key "$CONSOLE_LINK_CONTEXT" over the bytes 1 to 32.
  EXPECT_EQ(base::to_hex(console_link_digest(secret)),
            "8735c9803d6d4b229886a0be8dab55ae06fefa4e35fb89a7258974dee78186e6");
}

TEST(ConsoleMessages, EachRequestNamesWhoMaySendIt) {
  struct Case {
    std::string_view name;
    ConsoleRequest request;
    ConsoleSender want;
  };
  // The requests carry default contents, because the answer depends on the kind of request alone.
  // Closing is open to any enrolled device, whereas opening, listing wishes and answering them
  // take an administrator's. A new kind of request needs a row here.
  const Case cases[] = {
      {"state", Q{Q::State{}}, ConsoleSender::AdminDevice},
      {"open", Q{Q::Open{}}, ConsoleSender::AdminDevice},
      {"close", Q{Q::Close{}}, ConsoleSender::EnrolledDevice},
      {"enter", Q{Q::Enter{}}, ConsoleSender::Website},
      {"ask", Q{Q::Ask{}}, ConsoleSender::Website},
      {"leave", Q{Q::Leave{}}, ConsoleSender::Website},
      {"ask a wish", Q{Q::AskWish{}}, ConsoleSender::Website},
      {"check a wish", Q{Q::CheckWish{}}, ConsoleSender::Website},
      {"wishes", Q{Q::Wishes{}}, ConsoleSender::AdminDevice},
      {"answer a wish", Q{Q::AnswerWish{}}, ConsoleSender::AdminDevice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(console_sender(c.request), c.want);
  }
}

TEST(ConsoleMessages, SessionsEndEightHoursAfterEnteringOrHalfAnHourAfterTheirLastUse) {
  // Turns any duration into the unsigned milliseconds that the session check takes, so the rows
  // can be written in hours and minutes.
  auto ms = [](auto duration) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
  };
  // Far enough from zero that entered - 5000 in the last row does not wrap around.
  const std::uint64_t entered = ms(1000h);
  struct Case {
    std::string_view name;
    std::uint64_t last_use;
    std::uint64_t now;
    bool want;
  };
  // Both limits are exclusive: at exactly 8 hours or exactly 30 minutes the session has ended, and
  // a use one minute earlier does not extend the 8 hours. In the last row now is before last_use;
  // a plain unsigned subtraction would give a huge age there and end the session.
  const Case cases[] = {
      {"entered 7h59m ago, used a minute ago", entered + ms(7h + 58min), entered + ms(7h + 59min),
       true},
      {"entered 8 hours ago, used a minute ago", entered + ms(7h + 59min), entered + ms(8h), false},
      {"last used 29m59s ago", entered, entered + ms(29min + 59s), true},
      {"last used 30 minutes ago", entered, entered + ms(30min), false},
      {"a clock that went back", entered, entered - 5000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_console_session_valid(entered, c.last_use, c.now), c.want);
  }
}

TEST(ConsoleMessages, OnlyAPersonsQuestionsAndWishesCountAsUse) {
  const ConsoleQuestion network{ConsoleQuestion::Network{}};
  EXPECT_TRUE(counts_as_console_use(Q{Q::Ask{key(1), false, network}}));
  // The same session and question as above, with only the automatic flag changed. If such
  // questions counted, a page that refreshes itself would keep a session alive past the half hour
  // without anyone using it.
  EXPECT_FALSE(counts_as_console_use(Q{Q::Ask{key(1), true, network}}));
  EXPECT_TRUE(counts_as_console_use(Q{Q::AskWish{key(1), every_change()}}));
  // Checking on a wish made earlier does not count, so waiting for an answer does not extend the
  // session.
  EXPECT_FALSE(counts_as_console_use(Q{Q::CheckWish{key(1), 1}}));
  EXPECT_FALSE(counts_as_console_use(Q{Q::Leave{key(1)}}));
  EXPECT_FALSE(counts_as_console_use(Q{Q::Enter{key(1), {}}}));
}

} // namespace
} // namespace quorvel::proto
