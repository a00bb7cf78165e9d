/*
 * Checks join tickets by printing them, decoding the printed text and comparing the fields, along
 * with the instructions that go to standard error. The fixture's print() does this round trip and
 * insists that standard output is a single line with just the ticket. The tests vary the stored
 * relays and addresses, the kind and name of the ticket, and whether the network's rules are
 * signed. Expiry texts are checked separately against a fixed time.
 */
#include "quorvel/control/main/join_ticket_printer.h"

#include "../signed_rules_fixture.h"

#include "quorvel/control/relays/relays.h"
#include "quorvel/control/store/settings.h"

#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/base/clock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

namespace quorvel::control {
namespace {

using testing::HOME;
using testing::OFFICE;
using testing::T0;

// In milliseconds, like the times these units are added to.
constexpr std::uint64_t MINUTE = 60'000;
constexpr std::uint64_t HOUR = 60 * MINUTE;
constexpr std::uint64_t DAY = 24 * HOUR;

TEST(KeyExpiryTest, WholeUnitsRoundedDown) {
  struct Case {
    std::optional<std::uint64_t> left;
    std::string text;
  };
  // The cases sit on both sides of each change of unit: minutes below one hour, hours below two
  // days, days from there on. So 2 * DAY - 1 still gives 47h and 2 * DAY gives 2d, while 90'000
  // ms, a minute and a half, gives 1m.
  const std::vector<Case> cases = {
      {std::nullopt, "never expires"}, {90'000, "expires in 1m"},
      {HOUR - 1, "expires in 59m"},    {HOUR, "expires in 1h"},
      {DAY - 1, "expires in 23h"},     {2 * DAY - 1, "expires in 47h"},
      {2 * DAY, "expires in 2d"},      {3 * DAY - 1, "expires in 2d"},
      {7 * DAY - 1, "expires in 6d"},
  };
  for (const Case& c : cases) {
    std::optional<std::uint64_t> expires =
        c.left ? std::optional<std::uint64_t>(T0 + *c.left) : std::nullopt;
    EXPECT_EQ(describe_key_expiry(expires, T0), c.text);
  }
  // A key whose time has passed.
  EXPECT_EQ(describe_key_expiry(T0 - 1, T0), "expires in 0m");
}

class JoinTicketTest : public testing::SignedRulesTest {
protected:
  // The ticket as printed, read back, and what went to standard error.
  proto::JoinTicket print(std::optional<std::string_view> network, std::string_view name,
                          TicketKind kind, std::optional<std::uint64_t> expires_ms,
                          std::string* err = nullptr, std::string* text = nullptr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto printed = print_join_ticket(store_, control_, network, name, kind, expires_ms);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(printed) << printed.error().chain_text();
    EXPECT_TRUE(out.ends_with("\n"));
    // The final newline goes first, so that one found by the next check must lie inside the
    // output.
    out.pop_back();
    EXPECT_EQ(out.find('\n'), std::string::npos) << "the ticket stands alone: " << out;
    if (err != nullptr) {
      *err = errors;
    }
    if (text != nullptr) {
      *text = out;
    }
    auto ticket = mesh::decode_join_ticket(out);
    EXPECT_TRUE(ticket) << ticket.error().chain_text();
    // Fatal assertions need a function that returns void, so a ticket that cannot be decoded is
    // reported above and replaced by an empty one; the caller's comparisons then still have a
    // value to read.
    return ticket ? *ticket : proto::JoinTicket{};
  }

  // Any valid key will do as the control plane's.
  const crypto::EndpointId control_ = testing::admin_keys().id();
};

TEST_F(JoinTicketTest, TheControlPlaneIsReachedWhereItWasLastSeen) {
  struct Case {
    const char* what;
    std::vector<std::string> relays;
    ControlAddrs saved;
    proto::DeviceAddrs expected;
  };
  // One address more than a ticket takes, so that the cut after the fourth can be seen.
  const std::vector<std::string> ips = {"192.0.2.1:1", "192.0.2.2:2", "[2001:db8::3]:3",
                                        "192.0.2.4:4", "192.0.2.5:5"};
  const std::vector<Case> cases = {
      {"nothing known", {}, {}, {}},
      {"relays only",
       {"https://r1.example/#k1", "https://r2.example/"},
       {},
       {{"https://r1.example/", "https://r2.example/"}, {}}},
      {"saved relays win over everything",
       {"https://r1.example/#k1"},
       {{"https://seen.example/"}, ips},
       {{"https://seen.example/"}, {}}},
      {"without saved relays: the first four direct addresses and the relays",
       {"https://r1.example/#k1"},
       {{}, ips},
       {{"https://r1.example/"}, {ips.begin(), ips.begin() + 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both settings are written for each case, empty ones included, so nothing is left over from
    // the case before.
    ASSERT_TRUE(set_relay_urls(store_, c.relays));
    ASSERT_TRUE(set_control_addrs(store_, c.saved));
    proto::JoinTicket ticket =
        print(std::nullopt, mesh::EMAIL_SIGN_IN_KEY, TicketKind::SignIn, std::nullopt);
    EXPECT_EQ(ticket.control, control_);
    EXPECT_EQ(ticket.control_addrs, c.expected);
    EXPECT_EQ(ticket.relays, c.relays);
    EXPECT_EQ(ticket.key, mesh::EMAIL_SIGN_IN_KEY);
    EXPECT_FALSE(ticket.trust);
    // A network without relays of its own is reached the same way.
    EXPECT_EQ(print(OFFICE, "qvk-00", TicketKind::Client, std::nullopt).control_addrs, c.expected);
  }
}

TEST_F(JoinTicketTest, ANetworkWithRelaysOfItsOwnIsReachedOnlyThroughThem) {
  // The control plane has a relay and a direct address stored, and neither may appear in the
  // ticket of a network with its own relays.
  ASSERT_TRUE(set_relay_urls(store_, std::vector<std::string>{"https://control.example/#ck"}));
  ASSERT_TRUE(set_control_addrs(store_, ControlAddrs{{}, {"192.0.2.1:1"}}));
  const std::vector<std::string> own = {"https://own1.example/#secret", "https://own2.example/"};
  ASSERT_TRUE(set_network_relays(store_, HOME, own, false));

  proto::JoinTicket ticket = print(HOME, "qvk-11", TicketKind::Machine, std::nullopt);
  EXPECT_EQ(ticket.control_addrs,
            (proto::DeviceAddrs{{"https://own1.example/", "https://own2.example/"}, {}}));
  EXPECT_EQ(ticket.relays, own);
}

TEST_F(JoinTicketTest, EachKindTellsPeopleWhatToDoOnStandardError) {
  struct Case {
    std::string name;
    TicketKind kind;
    std::optional<std::uint64_t> expires_ms;
    std::string instructions;
  };
  // The real clock is read because print_join_ticket is given no current time. An expiry of seven
  // days less a millisecond still reads as 6d however slowly the test runs, short of a whole day.
  const std::uint64_t now = base::unix_time_ms();
  const std::string sign_in = std::string(mesh::NETWORK_SIGN_IN_KEY_PREFIX) + HOME;
  // The name matters as well as the kind: of the two SignIn cases, "console" gets the command that
  // runs the console, and the name with the network prefix gets the text to share with people.
  const std::vector<Case> cases = {
      {"qvk-1", TicketKind::Machine, now + 7 * DAY - 1,
       "(expires in 6d)\nOn each machine:  quorveld join {}\n"},
      {"qvk-2", TicketKind::Client, std::nullopt,
       "(never expires)\nOn your computer:  qv join {}\n"},
      {"console", TicketKind::SignIn, std::nullopt, "quorvel-console run --dev --service {}\n"},
      {sign_in, TicketKind::SignIn, std::nullopt,
       "Share it with your people. On each of their computers:  qv login {}\n"},
  };
  for (const Case& c : cases) {
    std::string err;
    std::string text;
    proto::JoinTicket ticket = print(HOME, c.name, c.kind, c.expires_ms, &err, &text);
    EXPECT_EQ(ticket.key, c.name);
    // The format string comes from the table, so it cannot be checked at compile time and needs
    // fmt::runtime. `text` is the ticket exactly as printed, so the instructions must repeat it
    // unchanged.
    EXPECT_EQ(err, fmt::format(fmt::runtime(c.instructions), text));
  }
}

TEST_F(JoinTicketTest, OnlyASignInTicketOfASignedNetworkPinsItsNewestRules) {
  const std::string sign_in = std::string(mesh::NETWORK_SIGN_IN_KEY_PREFIX) + OFFICE;
  // No version of the rules is stored yet, so even a sign-in ticket has nothing to pin.
  EXPECT_FALSE(print(OFFICE, sign_in, TicketKind::SignIn, std::nullopt).trust);

  must_store(office_document(), T0);
  // A second version makes the first one outdated; a ticket pinned to the first would fail the
  // checks on number and head.
  mesh::Document next = office_document();
  must_store(next, T0 + 1);
  proto::JoinTicket ticket = print(OFFICE, sign_in, TicketKind::SignIn, std::nullopt);
  ASSERT_TRUE(ticket.trust);
  EXPECT_EQ(ticket.trust->network, current_->document.id);
  EXPECT_EQ(ticket.trust->number, current_->newest_number());
  // The hash of the header ties the ticket to the content of that version, not just to its number.
  EXPECT_EQ(ticket.trust->head, mesh::hash_rules_header(current_->newest().header));

  // Each line drops one condition: the first has the signed network but another kind, the second
  // has the right kind and name but no network.
  EXPECT_FALSE(print(OFFICE, "qvk-3", TicketKind::Client, std::nullopt).trust);
  EXPECT_FALSE(print(std::nullopt, sign_in, TicketKind::SignIn, std::nullopt).trust);
}

TEST_F(JoinTicketTest, AStoreFailurePrintsNothing) {
  // Without this table the call fails while it reads the store. Both streams must stay empty, so
  // the reading has to be finished before the first character is printed.
  exec("DROP TABLE settings");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto printed = print_join_ticket(store_, control_, std::nullopt, "console", TicketKind::SignIn,
                                   std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(printed);
}

} // namespace
} // namespace quorvel::control
