/*
 * Runs whole command lines in-process against the fixture's state folder and compares the exit
 * status, both output streams, the stored rows and the audit records with what is expected. A line
 * goes through parse_words and then control_main, with gtest capturing the streams around both.
 * The fixture's own store and database handles look at the same data as the commands, so a test
 * prepares rows with SQL first and reads the effects back afterwards. A printed ticket cannot be
 * known beforehand, so take_ticket decodes it and masks it before outcomes are compared. The
 * Duration tests at the end call the parser of key lifetimes directly.
 */
#include "quorvel/control/main/admin_commands.h"

#include "activity/activity_cuts.h"

#include "../network_fixture.h"
#include "command_words.h"

#include "quorvel/control/networks/store/network_changes.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/people/store/join_keys.h"
#include "quorvel/control/store/settings.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/audit/audit_signature.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/proto/dns_settings.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/saturating.h"
#include "quorvel/base/testing/scoped_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::HOME;
using testing::OFFICE;

// What one command line did, as a person at the terminal sees it.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;

  // Compares the status and both streams together, so an unexpected line on standard error fails a
  // test even when standard output is right.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// gtest finds this by argument-dependent lookup, so a failed comparison shows the streams as
// readable text; it has to stay in the namespace of Outcome.
void PrintTo(const Outcome& outcome, std::ostream* os) {
  *os << "status " << outcome.status << "\nstdout:\n"
      << outcome.out << "\nstderr:\n"
      << outcome.err;
}

// What the listing of a network's keys says of one key; its lifetime from its making, none when
// it never expires.
struct KeySeen {
  // The defaults describe a one-time client key for a plain member, tied to nobody and never
  // expiring. The tests name only the fields that differ, so a changed default changes what they
  // expect.
  proto::DeviceKind kind = proto::DeviceKind::Client;
  proto::MemberRole role = proto::MemberRole::Member;
  bool reusable = false;
  std::optional<std::string> user;
  std::optional<std::uint64_t> lifetime_ms;

  friend bool operator==(const KeySeen&, const KeySeen&) = default;
};

// Shows a failed key comparison in words, with a missing user as "nobody" and a missing lifetime
// as "for ever".
void PrintTo(const KeySeen& key, std::ostream* os) {
  *os << (key.kind == proto::DeviceKind::Agent ? "agent " : "client ")
      << (key.role == proto::MemberRole::Admin ? "admin" : "member")
      << (key.reusable ? " reusable" : "") << " for " << key.user.value_or("nobody") << " lasting "
      << (key.lifetime_ms ? std::to_string(*key.lifetime_ms) + " ms" : "for ever");
}

// Replaces every occurrence of `from`, going on behind the inserted text so that a `to` containing
// `from` is not replaced again. `from` must not be empty: an empty text is found at every position
// and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

constexpr std::uint64_t MINUTE_MS = 60'000;
using detail::DAY_MS;

// Each line runs as the program runs it: parsed, then carried out on a state folder holding the
// fixture's database, with the exit status the program would end with.
class AdminCommandsTest : public testing::NetworkStoreTest {
protected:
  // Opening the store completes the fixture's bare networks; done once here, so that a command's
  // own writes are all that changes afterwards.
  AdminCommandsTest() { (void)testing::must_open(path_); }

  // Takes the words by value because the state folder is put in front of them. control_main runs
  // only when parsing gave a command; otherwise the parser's own exit status is the outcome, as
  // for a usage error. gtest allows one capture of a stream at a time, so this must not be called
  // while a test is capturing.
  Outcome run(std::vector<std::string> words) {
    // The option stands before the subcommand, so {"console", "show"} runs as `--state-dir
    // <folder> console show` and each command of a test works on the same folder.
    words.insert(words.begin(), {"--state-dir", folder_.path().string()});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Parsing lies inside the capture because the parser itself prints usage errors.
    ParsedCommandLine parsed = testing::parse_words(words);
    const int status = parsed.cli ? control_main(*parsed.cli) : parsed.exit_status;
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {status, std::move(out), std::move(err)};
  }

  // The ticket that the command printed alone on standard output; both streams then show it
  // as "{ticket}".
  proto::JoinTicket take_ticket(Outcome& outcome) {
    // Only the first line counts as the ticket. Without a line break find gives npos, and substr
    // then takes the whole output.
    const std::string text = outcome.out.substr(0, outcome.out.find('\n'));
    auto ticket = mesh::decode_join_ticket(text);
    // The check for an empty text also protects replace_all below, which must not be given an
    // empty text to look for.
    if (!ticket || text.empty()) {
      ADD_FAILURE() << "no ticket on standard output: " << outcome.out;
      return {};
    }
    // The ticket stands alone on standard output and again inside the instruction on standard
    // error, so both are masked with the same mark.
    for (std::string* stream : {&outcome.out, &outcome.err}) {
      replace_all(*stream, text, "{ticket}");
    }
    // A ticket printed within the millisecond its key was made shows the whole lifetime, one a
    // moment later a unit less; the tests expect the latter and check the lifetime itself.
    const std::pair<std::string_view, std::string_view> moments[] = {
        {"(expires in 30m)", "(expires in 29m)"},
        {"(expires in 24h)", "(expires in 23h)"},
        {"(expires in 2d)", "(expires in 47h)"},
        {"(expires in 7d)", "(expires in 6d)"},
    };
    for (const auto& [at_once, later] : moments) {
      // Only lifetimes that are a whole number of the unit shown need a pair above. A key of 90
      // seconds needs none: it reads 1m both at once and a moment later.
      replace_all(outcome.err, at_once, later);
    }
    return std::move(*ticket);
  }

  // Reads the device key kept in the state folder, whose id tickets carry as their control and
  // whose signature stands on the audit records. Called after a command has run, it loads the key
  // that command used.
  crypto::EndpointId control_id() {
    return mesh::load_or_create_device_key(folder_.path()).value().id();
  }

  // The network's key with the text `key`.
  KeySeen key_of(const std::string& network, const std::string& key) {
    // The listing names a key by an id and not by its text. The id is the first 12 hex digits of
    // the key's hash, that is its first 6 bytes, so it is worked out here from the text found in
    // the ticket.
    const std::string id = base::to_hex(join_key_hash(key)).substr(0, 12);
    const std::vector<proto::JoinKeyInfo> keys = list_join_keys(store_, network, 0).value();
    for (const proto::JoinKeyInfo& listed : keys) {
      if (listed.id == id) {
        std::optional<std::uint64_t> lifetime;
        if (listed.expires_ms) {
          // The difference of the two stored times does not depend on when the test runs: a key
          // made with a ttl of 30m gives exactly 1800000, whatever the clock said.
          lifetime = *listed.expires_ms - listed.created_ms;
        }
        return {listed.kind, listed.role, listed.reusable, listed.user, lifetime};
      }
    }
    // Reports a failure without ending the test and returns the default key, so a comparison by
    // the caller may fail as well.
    ADD_FAILURE() << "no key " << key << " in " << network;
    return {};
  }

  std::vector<std::string> records() { return testing::control_records(db_); }

  // Removes the variable that would otherwise name a state folder, so the environment of the
  // computer running the tests has no say.
  base::testing::ScopedEnv dir_{"QUORVEL_CONTROL_DIR", nullptr};
};

// Expects standard error to be empty, which also rules out warnings beside a success.
Outcome ok(std::string out) {
  return {0, std::move(out), ""};
}
// Expects a command that was understood but refused: status 1, nothing on standard output and one
// error line. Lines the parser rejects end with USAGE_EXIT_STATUS instead.
Outcome failed(std::string err) {
  return {1, "", "Error: " + err + "\n"};
}
// A ticket alone on standard output, then `err`.
Outcome ok_ticket(std::string err) {
  // Matches only an outcome that has been through take_ticket, since "{ticket}" is the mark put in
  // there.
  return {0, "{ticket}\n", std::move(err)};
}

// The cases run in order on one database. The second repeats the first and is refused because the
// first already let the laptop in.
TEST_F(AdminCommandsTest, ApproveLetsInAWaitingDeviceOnce) {
  add_device(device_id(1), OFFICE, "laptop", "client");
  add_device(device_id(2), OFFICE, "phone", "client");
  add_device(device_id(3), HOME, "tablet", "client");
  // Leaves the laptop in the office and the tablet at home waiting, while the phone stays approved
  // and serves as the device with nothing to approve.
  exec("UPDATE devices SET approved = 0 WHERE name IN ('laptop', 'tablet')");
  struct Case {
    std::vector<std::string> words;
    Outcome outcome;
  };
  // A device is looked up within the named network only, so the tablet, which belongs to home, is
  // not found in office. It can be named by its name or its full id, and the name of a network is
  // matched with its case, so "Office" is unknown.
  const Case cases[] = {
      {{"approve", "office", "laptop"},
       ok(std::string(
              "approved laptop; it applies when the device connects again, or within 10 minutes") +
          "\n")},
      {{"approve", "office", "laptop"}, failed("laptop is not waiting for approval")},
      {{"approve", "office", "phone"}, failed("phone is not waiting for approval")},
      {{"approve", "office", "tablet"}, failed("device tablet not found")},
      {{"approve", "office", std::string(64, '0')},
       failed("device " + std::string(64, '0') + " not found")},
      {{"approve", "Office", "laptop"}, failed("network \"Office\" not found")},
      {{"approve", "home", device_id(3).to_string()},
       ok("approved tablet; it applies when the device connects again, or within 10 minutes\n")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.words), c.outcome) << fmt::format("{}", fmt::join(c.words, " "));
  }
  // Seven lines ran but only the two that approved a device left a record; a refusal leaves none.
  EXPECT_EQ(records(), (std::vector<std::string>{"approved device laptop with quorvel-control",
                                                 "approved device tablet with quorvel-control"}));
}

// The records a command writes carry the control plane's signature, as those of the running
// control plane do: the check of the whole log on an admin's computer finds an untouched log
// intact only so.
TEST_F(AdminCommandsTest, TheRecordsOfCommandsAreSignedWithTheControlPlanesKey) {
  add_device(device_id(1), OFFICE, "laptop", "client");
  exec("UPDATE devices SET approved = 0 WHERE name = 'laptop'");
  // Three commands cover the kinds of record expected below. Creating a network with an admin
  // writes two of them, so four records come from three lines.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"network", "create", "team", "--admin", "ada@example.com"},
        std::vector<std::string>{"key", "create", "team", "--agent"},
        std::vector<std::string>{"approve", "office", "laptop"}}) {
    EXPECT_EQ(run(words).status, 0) << fmt::format("{}", fmt::join(words, " "));
  }
  const crypto::EndpointId control = control_id();
  // Ordering by id gives the records in the order in which they were written, which the comparison
  // at the end relies on.
  SQLite::Statement rows(db_, "SELECT record, sig FROM audit WHERE source = 'control' ORDER BY id");
  std::vector<std::string> signed_texts;
  while (rows.executeStep()) {
    // SQLite keeps the memory behind a blob only until the statement moves on, so both columns are
    // copied into vectors within this step.
    const auto* record = static_cast<const std::uint8_t*>(rows.getColumn(0).getBlob());
    const auto* sig = static_cast<const std::uint8_t*>(rows.getColumn(1).getBlob());
    const proto::SignedRecord stored{
        decode_audit_record(base::Bytes(record, record + rows.getColumn(0).getBytes())).value(),
        std::vector<std::uint8_t>(sig, sig + rows.getColumn(1).getBytes())};
    // A record whose signature does not hold is left out instead of failing here, so it shows as a
    // missing text in the comparison below.
    if (mesh::verify_activity_signature(control, stored)) {
      // std::get throws for another kind of event; the query picks the rows whose source is
      // control, which are expected to hold this kind.
      signed_texts.push_back(
          std::get<proto::AuditEvent::Control>(stored.record.event.value).action);
    }
  }
  EXPECT_EQ(signed_texts,
            (std::vector<std::string>{"network team created with quorvel-control",
                                      "added ada@example.com as admin with "
                                      "quorvel-control",
                                      "created a machine join key with "
                                      "quorvel-control",
                                      "approved device laptop with quorvel-control"}));
}

TEST_F(AdminCommandsTest, ApprovingInANetworkWithSignedRulesIsRefused) {
  add_device(device_id(1), OFFICE, "laptop", "client");
  // The laptop is the only device, so neither this update nor the query further down needs a
  // condition.
  exec("UPDATE devices SET approved = 0");
  sign_rules(OFFICE);
  // Only the start of the refusal is compared. The checks after it matter as much: the device must
  // still be waiting and no record may have been written.
  Outcome outcome = run({"approve", "office", "laptop"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.err.starts_with("Error: the rules of this network are signed"))
      << outcome.err;
  EXPECT_EQ(db_.execAndGet("SELECT approved FROM devices").getInt(), 0);
  EXPECT_TRUE(records().empty());
}

TEST_F(AdminCommandsTest, ConsoleShowAndClear) {
  EXPECT_EQ(run({"console", "show"}), ok("there is no website\n"));
  // Writes the settings straight into the store, without the checks of `console set`. That is why
  // the short key "ab12" can stand here, and it shows that `console show` prints what is kept.
  ASSERT_TRUE(set_console_settings(store_, Website{"https://console.example.com", "ab12"}));
  EXPECT_EQ(run({"console", "show"}), ok("website: https://console.example.com\nkey:     ab12\n"));
  EXPECT_EQ(run({"console", "clear"}), ok("there is no website any more\n"));
  EXPECT_EQ(get_console_settings(store_).value(), std::nullopt);
  EXPECT_EQ(run({"console", "show"}), ok("there is no website\n"));
  // Clearing when there is nothing to clear succeeds with the same words, so the command can be
  // repeated.
  EXPECT_EQ(run({"console", "clear"}), ok("there is no website any more\n"));
}

TEST_F(AdminCommandsTest, UsageErrorsEndBeforeTheStoreIsTouched) {
  add_device(device_id(1), OFFICE, "laptop", "client");
  exec("UPDATE devices SET approved = 0");
  // One word too few, one too many and an unknown option. The second line would approve the
  // waiting laptop if the extra word were merely ignored, which the check of the table afterwards
  // would notice.
  const std::vector<std::vector<std::string>> lines = {
      {"approve", "office"},
      {"approve", "office", "laptop", "phone"},
      {"console", "show", "extra"},
      {"console", "clear", "--force"},
  };
  for (const std::vector<std::string>& words : lines) {
    Outcome outcome = run(words);
    EXPECT_EQ(outcome.status, USAGE_EXIT_STATUS) << fmt::format("{}", fmt::join(words, " "));
    EXPECT_EQ(outcome.out, "");
    // The reason itself is the business of the command line tests; here it is enough that the
    // usage hint was printed.
    EXPECT_NE(outcome.err.find("Run with --help"), std::string::npos) << outcome.err;
  }
  EXPECT_EQ(db_.execAndGet("SELECT approved FROM devices").getInt(), 0);
  EXPECT_EQ(count_rows("audit"), 0);
}

// Works out the expected label independently of the command: the name in lower case with dashes,
// then four characters taken from the network's id.
TEST_F(AdminCommandsTest, NetworkCreatePrintsTheFirstAdminsTicketUnderANewLabel) {
  Outcome outcome = run({"network", "create", "Studio 5"});
  const std::string network = find_network_by_name(store_, "Studio 5").value();
  std::string suffix;
  for (char c : network) {
    // Takes the first four letters or digits of the id in lower case and skips anything else: an
    // id beginning "aB-3x9" would give "ab3x" and the label "studio-5-ab3x". The casts are needed
    // because the character functions are undefined for negative values of char.
    if (suffix.size() < 4 && std::isalnum(static_cast<unsigned char>(c))) {
      suffix.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  const std::string label = "studio-5-" + suffix;
  const proto::JoinTicket ticket = take_ticket(outcome);
  EXPECT_EQ(outcome, ok_ticket("Created network Studio 5 (domain: " + label +
                               ".quorvel). Admin ticket for your first device:\n(expires in "
                               "6d)\nOn your computer:  qv join {ticket}\n"));
  EXPECT_EQ(ticket.control, control_id());
  // The ticket made along with a network is an admin's and lasts seven days, whereas `key create`
  // gives one day unless told otherwise. Without --admin the key names no user.
  EXPECT_EQ(key_of(network, ticket.key),
            (KeySeen{.role = proto::MemberRole::Admin, .lifetime_ms = 7 * DAY_MS}));
  EXPECT_EQ(get_dns_settings(store_, network).value().settings.domain, label);
  // Without a policy option a new network starts with this single rule for admins.
  EXPECT_EQ(rules_of(network), "role:admin * 127");
  // The first ticket's key gets no record of its own, unlike a key made with `key create`.
  EXPECT_EQ(records(), std::vector<std::string>{"network Studio 5 created with quorvel-control"});
}

TEST_F(AdminCommandsTest, NetworkCreateWithAnAdminAndADomain) {
  // The address and the domain are given untidily on purpose: the address is trimmed and put in
  // lower case, and the domain keeps its own label with no part of the id added and no second
  // ".quorvel".
  Outcome outcome = run({"network", "create", "lab", "--admin", " Ann@Example.com ", "--domain",
                         "Bench.quorvel", "--deny-by-default", "--default-policy", "allow-all"});
  const std::string network = find_network_by_name(store_, "lab").value();
  const proto::JoinTicket ticket = take_ticket(outcome);
  EXPECT_EQ(outcome, ok_ticket("Created network lab (domain: bench.quorvel). Admin ticket for "
                               "your first device:\n(expires in 6d)\nOn your computer:  qv join "
                               "{ticket}\n"));
  EXPECT_EQ(key_of(network, ticket.key), (KeySeen{.role = proto::MemberRole::Admin,
                                                  .user = "ann@example.com",
                                                  .lifetime_ms = 7 * DAY_MS}));
  // --deny-by-default wins over --default-policy allow-all when both are given, so the network
  // starts without rules.
  EXPECT_EQ(rules_of(network), "");
  EXPECT_EQ(records(),
            (std::vector<std::string>{"network lab created with quorvel-control",
                                      "added ann@example.com as admin with quorvel-control"}));
}

TEST_F(AdminCommandsTest, NetworkCreateRefusalsWriteNothing) {
  struct Case {
    std::vector<std::string> words;
    Outcome outcome;
  };
  // A usage error states only its status, because its text is not compared in full. The names
  // refused include a single blank and one of 65 characters.
  const Case cases[] = {
      {{"network", "create", "office"}, failed("a network named office already exists")},
      {{"network", "create", " "}, failed(std::string(NETWORK_NAME_LENGTH))},
      {{"network", "create", std::string(65, 'n')}, failed(std::string(NETWORK_NAME_LENGTH))},
      {{"network", "create", "garage", "--domain", "two words"},
       failed(std::string("two words cannot be the network's domain: use one word of letters, "
                          "digits and dashes, like office"))},
      {{"network", "create", "garage", "--default-policy", "everyone"}, {USAGE_EXIT_STATUS}},
      {{"network", "create"}, {USAGE_EXIT_STATUS}},
      {{"network", "create", "garage", "--admin"}, {USAGE_EXIT_STATUS}},
  };
  // All cases share one picture of the database taken before the first, since none of them may
  // change a row.
  const std::string before = testing::dump_rows(path_);
  for (const Case& c : cases) {
    Outcome outcome = run(c.words);
    if (c.outcome.status == USAGE_EXIT_STATUS) {
      EXPECT_EQ(outcome.status, USAGE_EXIT_STATUS);
      EXPECT_NE(outcome.err.find("Run with --help"), std::string::npos) << outcome.err;
    } else {
      EXPECT_EQ(outcome, c.outcome) << fmt::format("{}", fmt::join(c.words, " "));
    }
  }
  EXPECT_EQ(testing::dump_rows(path_), before);
}

// Creating the network and making its admin ticket are separate steps, and the first is not undone
// when the second fails. The error therefore has to name the command that makes up for the missing
// ticket.
TEST_F(AdminCommandsTest, ANetworkWhoseAdminOrTicketFailsStaysAndSaysHowToGoOn) {
  // The address is only found invalid once the network is stored, so the network exists although
  // the status is 1.
  Outcome outcome = run({"network", "create", "team", "--admin", "not an address"});
  const std::string network = find_network_by_name(store_, "team").value();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Error: network team was created, but not its admin ticket; make one "
                         "with `quorvel-control key create team --admin`\n\nCaused by:\n    " +
                             std::string("invalid email address not an address") + "\n");
  // Neither an admin nor a key may be left behind by the failed step: one record for the network
  // and an empty list of keys.
  EXPECT_EQ(records(), std::vector<std::string>{"network team created with quorvel-control"});
  EXPECT_TRUE(list_join_keys(store_, network, 0).value().empty());

  // The advice runs as printed, here for a name that needs quoting.
  exec("CREATE TRIGGER no_keys BEFORE INSERT ON join_keys BEGIN SELECT RAISE(ABORT, 'disk "
       "trouble'); END");
  // The trigger aborts every insert into join_keys, so the network itself is stored and only its
  // key fails. The name holds a blank and an apostrophe; the printed advice closes the shell's
  // quotes, writes \' and opens them again, giving 'Bob'\''s lab'.
  outcome = run({"network", "create", "Bob's lab"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(
      outcome.err.starts_with("Error: network Bob's lab was created, but not its admin "
                              "ticket; make one with `quorvel-control key create 'Bob'\\''s "
                              "lab' --admin`\n\nCaused by:\n"))
      << outcome.err;
  // The database's own message has to reach the user through the list of causes.
  EXPECT_NE(outcome.err.find("disk trouble"), std::string::npos) << outcome.err;
  exec("DROP TRIGGER no_keys");
  // The name is passed without shell quoting because these words go straight to the parser, as
  // they would after a shell had split the printed line.
  outcome = run({"key", "create", "Bob's lab", "--admin"});
  const proto::JoinTicket ticket = take_ticket(outcome);
  EXPECT_EQ(outcome, ok_ticket("(expires in 23h)\nOn your computer:  qv join {ticket}\n"));
  EXPECT_EQ(key_of(find_network_by_name(store_, "Bob's lab").value(), ticket.key).role,
            proto::MemberRole::Admin);
}

TEST_F(AdminCommandsTest, KeyCreateMakesTheKeyItsFlagsSay) {
  struct Case {
    std::vector<std::string> words;
    // Standard error with "{ticket}" for the ticket; empty for a refusal.
    std::string instructions;
    // What the listing must say of the key afterwards; unused when `refusal` is set.
    KeySeen key;
    std::string refusal;
  };
  using proto::DeviceKind;
  using proto::MemberRole;
  // A ttl without a unit is in seconds, so 90 gives 90000 ms, and 0 means a key that never
  // expires. An admin key may last seven days but not eight, nor for ever, and may not be
  // reusable. With --agent, --admin has no effect: the third case expects an agent key with the
  // role of a member.
  const std::vector<Case> cases = {
      {{"key", "create", "office"},
       "(expires in 23h)\nOn your computer:  qv join {ticket}\n",
       {.lifetime_ms = DAY_MS}},
      {{"key", "create", " office ", "--agent", "--reusable", "--ttl", "30m"},
       "(expires in 29m)\nOn each machine:  quorveld join {ticket}\n",
       {.kind = DeviceKind::Agent, .reusable = true, .lifetime_ms = 30 * MINUTE_MS}},
      {{"key", "create", "office", "--agent", "--admin", "--ttl", "2d"},
       "(expires in 47h)\nOn each machine:  quorveld join {ticket}\n",
       {.kind = DeviceKind::Agent, .lifetime_ms = 2 * DAY_MS}},
      {{"key", "create", "office", "--admin", "--ttl", "7d"},
       "(expires in 6d)\nOn your computer:  qv join {ticket}\n",
       {.role = MemberRole::Admin, .lifetime_ms = 7 * DAY_MS}},
      {{"key", "create", "office", "--ttl", "0"},
       "(never expires)\nOn your computer:  qv join {ticket}\n",
       {}},
      {{"key", "create", "office", "--ttl", "90", "--reusable"},
       "(expires in 1m)\nOn your computer:  qv join {ticket}\n",
       {.reusable = true, .lifetime_ms = 90'000}},
      {{"key", "create", "office", "--admin", "--ttl", "0"},
       "",
       {},
       std::string(mesh::ADMIN_INVITES_LAST_A_WEEK)},
      {{"key", "create", "office", "--admin", "--ttl", "8d"},
       "",
       {},
       std::string(mesh::ADMIN_INVITES_LAST_A_WEEK)},
      {{"key", "create", "office", "--admin", "--reusable"},
       "",
       {},
       std::string(mesh::ADMIN_KEYS_NOT_REUSABLE)},
      {{"key", "create", "office", "--ttl", "1H"},
       "",
       {},
       "invalid duration 1H (try 30m, 12h or 7d)"},
      {{"key", "create", "office", "--ttl", " 1w "},
       "",
       {},
       "invalid duration 1w (try 30m, 12h or 7d)"},
      {{"key", "create", "office", "--ttl", "-5m"},
       "",
       {},
       "invalid duration -5m (try 30m, 12h or 7d)"},
      {{"key", "create", "office", "--ttl", " "}, "", {}, "invalid duration  (try 30m, 12h or 7d)"},
      {{"key", "create", "nowhere"}, "", {}, "network \"nowhere\" not found"},
      {{"key", "create", "home"}, "", {}, std::string(SIGNED_RULES_REFUSAL)},
  };
  // Has to come before the cases, because the last one expects home to refuse a new key once its
  // rules are signed.
  sign_rules(HOME);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.words, " ")));
    // Taken anew for each case, since the accepted cases before it have added keys and records.
    const std::string before = testing::dump_rows(path_);
    Outcome outcome = run(c.words);
    if (!c.refusal.empty()) {
      EXPECT_EQ(outcome, failed(c.refusal));
      EXPECT_EQ(testing::dump_rows(path_), before);
      continue;
    }
    const proto::JoinTicket ticket = take_ticket(outcome);
    EXPECT_EQ(outcome, ok_ticket(c.instructions));
    EXPECT_EQ(ticket.control, control_id());
    // Looks in office without reading the case's words, so an accepted case for another network
    // would fail here.
    EXPECT_EQ(key_of(OFFICE, ticket.key), c.key);
  }
  // One record for each of the six accepted cases and none for the refused ones. The key made with
  // both --agent and --admin is recorded as a plain machine key.
  EXPECT_EQ(records(), (std::vector<std::string>{
                           "created a client join key with quorvel-control",
                           "created a machine join key with quorvel-control",
                           "created a machine join key with quorvel-control",
                           "created a admin client join key with quorvel-control",
                           "created a client join key with quorvel-control",
                           "created a client join key with quorvel-control",
                       }));
}

TEST_F(AdminCommandsTest, ConsoleSetKeepsTheWebsiteAndPrintsItsTicket) {
  // A real key is generated because `console set` checks that the text is a valid endpoint id; a
  // made-up one would be refused before the address could be tested.
  const std::string key = mesh::DeviceKey::generate().value().id().to_string();
  const std::string before = testing::dump_rows(path_);
  struct Refusal {
    std::vector<std::string> words;
    std::string error;
  };
  // The key is valid in the last two cases, so the address alone is at fault. Plain http is
  // refused even for localhost, as the message allows only 127.0.0.1.
  const Refusal refusals[] = {
      {{"console", "set", "https://console.example.com", " "},
       std::string(mesh::EMPTY_ENDPOINT_ID)},
      {{"console", "set", "console.example.com", key},
       "\"console.example.com\" is not the address of a website: it has to begin with https://"},
      {{"console", "set", "http://localhost:8080", key},
       "\"http://localhost:8080\" is not the address of a website: without https:// only "
       "127.0.0.1 is allowed"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(run(r.words), failed(r.error)) << fmt::format("{}", fmt::join(r.words, " "));
  }
  // The end of this message comes from the parser of ids, so only its beginning is compared.
  Outcome bad_key = run({"console", "set", "https://console.example.com", "xyz"});
  EXPECT_EQ(bad_key.status, 1);
  EXPECT_TRUE(bad_key.err.starts_with("Error: invalid endpoint id xyz: ")) << bad_key.err;
  EXPECT_EQ(testing::dump_rows(path_), before);

  // The address is trimmed, its scheme and host are put in lower case and the slash at its end is
  // dropped, while the port stays. The key is trimmed too.
  Outcome outcome = run({"console", "set", " HTTPS://Console.Example.com:8443/ ", " " + key + " "});
  const proto::JoinTicket ticket = take_ticket(outcome);
  EXPECT_EQ(outcome, ok_ticket("admins can open a console on https://console.example.com:8443 "
                               "now; start it with this ticket:\nquorvel-console run --dev "
                               "--service {ticket}\n"));
  // The ticket carries this fixed word in place of a join key, so nothing is looked up in the list
  // of keys.
  EXPECT_EQ(ticket.key, "console");
  EXPECT_EQ(ticket.control, control_id());
  EXPECT_EQ(get_console_settings(store_).value(),
            (Website{"https://console.example.com:8443", key}));
  EXPECT_EQ(run({"console", "show"}),
            ok("website: https://console.example.com:8443\nkey:     " + key + "\n"));
  // Unlike approving a device or making a key, setting the website writes no audit record.
  EXPECT_EQ(count_rows("audit"), 0);
}

TEST(Duration, ReadsDigitsAndOneUnit) {
  struct Case {
    std::string text;
    std::uint64_t secs;
  };
  // Leading zeros are harmless: 007m is 7 times 60, or 420. A product too large for 64 bits stops
  // at the greatest value: 213503982334601 days are 18446744073709526400 seconds, which still fit
  // with 25215 to spare, so one more day of 86400 does not.
  const Case cases[] = {
      {"0", 0},
      {"90", 90},
      {"45s", 45},
      {"30m", 1800},
      {"12h", 43200},
      {"7d", 604800},
      {" \t24h\n", 86400},
      {"007m", 420},
      {"18446744073709551615", base::U64_MAX},
      {"18446744073709551615d", base::U64_MAX},
      {"213503982334601d", 213503982334601ull * 86400},
      {"213503982334602d", base::U64_MAX},
  };
  for (const Case& c : cases) {
    auto read = parse_duration_secs(c.text);
    // Ends the test on a refusal, because the value read in the next check would not exist.
    ASSERT_TRUE(read) << c.text << ": " << read.error().chain_text();
    EXPECT_EQ(*read, c.secs) << c.text;
  }
}

TEST(Duration, RefusesEverythingElseNamingTheTrimmedText) {
  // One run of ASCII digits and at most one lower-case unit is all that is taken: no sign,
  // fraction, inner blank or digits of another script. The last text is one more than 64 bits can
  // hold, so the number itself is refused, whereas too large a product is capped.
  const std::vector<std::string> refused = {
      "",
      " ",
      "h",
      "1H",
      "1w",
      "-5m",
      "+5m",
      "1.5h",
      "1 h",
      "1hh",
      "1hm",
      "m5",
      "5mx",
      "0x10",
      "1e3",
      "١٢h",
      "5 m",
      "12h 3",
      "18446744073709551616",
  };
  for (const std::string& text : refused) {
    auto read = parse_duration_secs(text);
    ASSERT_FALSE(read) << text << " gave " << *read;
    EXPECT_TRUE(read.error().is(base::ErrorKind::InvalidInput));
    // The message names the text without the white space around it. For a blank text nothing is
    // left, so two spaces stand in a row before the bracket.
    EXPECT_EQ(read.error().chain_text(), fmt::format("invalid duration {} (try 30m, 12h or 7d)",
                                                     proto::trim_white_space(text)));
  }
}

} // namespace
} // namespace quorvel::control
