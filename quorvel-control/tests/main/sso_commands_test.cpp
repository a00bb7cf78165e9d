/*
 * Drives the sign-in commands from typed words to printed text, stored settings and audit records.
 * The fixture parses the words as the command line would, runs the command on the fixture's
 * database and captures both output streams; the last test instead goes through the program's own
 * entry for commands. A network's sign-in ticket is decoded and compared with the network and the
 * device key, since its text cannot be written down beforehand. Tests that run several commands
 * depend on their order, because the settings persist between them.
 */
#include "quorvel/control/main/sso_commands.h"

#include "../network_fixture.h"
#include "command_words.h"

#include "quorvel/control/sign_in/oidc/sign_in.h"
#include "quorvel/control/store/machine_secret_seal.h"

#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/testing/scoped_env.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using base::testing::ScopedEnv;
using testing::control_records;
using testing::OFFICE;

// What a command printed; `error` is "Error: " and the error's text when it failed.
struct Ran {
  std::string out;
  std::string err;
  // Empty when the command succeeded, so comparing it with "" is the check for success.
  std::string error;
};

// The instructions after a network's sign-in ticket.
std::string share_line(const std::string& ticket) {
  // Printed on standard error, which leaves the ticket alone on standard output for scripts to
  // take.
  return "Share it with your people. On each of their computers:  qv login " + ticket + "\n";
}

// Adds a network whose name contains an apostrophe and double quotes, for the tests of quoting.
// Commands and tests work on the same database file, the commands through `context_` and the tests
// through `store_` and `db_`.
class SsoCommandsTest : public testing::NetworkStoreTest {
protected:
  SsoCommandsTest() { add_network("c0ffee00c0ffee00", "ann's \"lab\""); }

  // Parses `words` after "quorvel-control sso" and carries the command out.
  Ran sso(std::vector<std::string> words) {
    words.insert(words.begin(), "sso");
    ParsedCommandLine parsed = testing::parse_words(words);
    if (!parsed.cli) {
      // Recorded as a failure here because the empty result returned next would look like a
      // command that succeeded and printed nothing.
      ADD_FAILURE() << "the command line was refused";
      return {};
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    base::Result<void> ran =
        run_sso_command(context_, testing::command_of_group<SsoCommands>(parsed.cli->command));
    Ran printed{::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr(),
                ""};
    if (!ran) {
      // The printed output is kept beside the error, so tests can also check that a failed command
      // printed nothing.
      printed.error = "Error: " + ran.error().chain_text();
    }
    return printed;
  }

  // The ticket on the last line of `out`, checked to be the office's sign-in ticket of this
  // control plane.
  std::string office_ticket(const std::string& out) {
    // Starting the search at size - 2 skips the newline that ends the output. For "ab\ncd\n", of
    // size 6, it starts at index 4 and finds the newline at 2, so the ticket begins at 3 and has 6
    // - 3 - 1 = 2 characters. With a single line nothing is found, and npos + 1 wraps to 0, the
    // start of the text.
    const std::size_t start = out.rfind('\n', out.size() - 2) + 1;
    const std::string ticket = out.substr(start, out.size() - start - 1);
    base::Result<proto::JoinTicket> read = mesh::decode_join_ticket(ticket);
    EXPECT_TRUE(read) << out;
    if (read) {
      // A sign-in ticket carries the network's id after a fixed prefix in the place of a key, so
      // the same network gives the same key text each time.
      EXPECT_EQ(read->key, std::string(mesh::NETWORK_SIGN_IN_KEY_PREFIX) + OFFICE);
      EXPECT_EQ(read->control, context_.device_key.id());
      EXPECT_FALSE(read->trust.has_value());
    }
    return ticket;
  }

  // Reads the column itself, past the code that unseals it. The word "NULL" tells a missing secret
  // from an empty one. A row for office must exist, so call it only after a successful `set`.
  std::string stored_secret() {
    SQLite::Statement read(db_, "SELECT client_secret FROM sso WHERE network = ?1");
    read.bind(1, OFFICE);
    EXPECT_TRUE(read.executeStep());
    return read.getColumn(0).isNull() ? "NULL" : read.getColumn(0).getString();
  }

  // Removes the variable for the length of a test, so that a secret in the environment of whoever
  // runs the tests cannot turn "secret: none" into "set".
  ScopedEnv secret_{"QUORVEL_SSO_CLIENT_SECRET", nullptr};
  // The device key lives in the state folder, and tickets are checked against its id. The key that
  // seals secrets is opened from the same folder.
  ControlContext context_{folder_.path(), mesh::load_or_create_device_key(folder_.path()).value(),
                          path_};
};

const std::string SIGN_IN_NOT_SET_UP = "sign-in is not set up for \"office\"\n";
const std::string SET_UP =
    "sign-in set up for \"office\"; restart `quorvel-control run` if it is running\n";
// What `show` gives after the long `set` below, in cleaned form: spaces and trailing slashes are
// gone from the issuer, domains lost their `@` and capitals, even the accented one, and tenants
// are in lower case. The hint is only trimmed and keeps its capital.
const std::string FULL_SHOW = "issuer:     https://id.example.com/tenant\n"
                              "client ID:  quorvel-app\n"
                              "secret:     none\n"
                              "domains:    example.com, école.example\n"
                              "identify by email, else username\n"
                              "tenants:    9188040d-6c67, beef\n"
                              "verified:   optional (warning: missing email_verified is accepted; "
                              "re-run `sso set` to require it)\n"
                              "browser:    back to http://127.0.0.1:8400/quorvel\n"
                              "hint:       Example.com\n";
// With no tenants and no hint their lines are left out entirely, while a missing domain list is
// spelled out as invites only. Without a fixed redirect port the address has none and says "any
// port".
const std::string PLAIN_SHOW = "issuer:     http://127.0.0.1:9000\n"
                               "client ID:  app\n"
                               "secret:     none\n"
                               "domains:    none (invites only)\n"
                               "identify by email\n"
                               "verified:   required\n"
                               "browser:    back to http://127.0.0.1/quorvel, any port\n";

// Walks one network through the life of its settings: nothing set up, a full set, a refused set, a
// smaller set, and clear. A `show` after each change proves what was kept.
TEST_F(SsoCommandsTest, EachSubcommandPrintsItsTextsAndKeepsTheSettings) {
  struct Step {
    std::vector<std::string> words;
    std::string out;
    // The network's sign-in ticket follows `out` on standard output.
    bool ticket = false;
    std::string error;
  };
  // The refused plain-HTTP `set` is followed by the full `show` again, so a refusal leaves the old
  // settings whole. The accepted one after it replaces them all: options not given fall back to
  // their defaults instead of keeping the earlier values.
  const std::vector<Step> steps = {
      {{"show", "office"}, SIGN_IN_NOT_SET_UP},
      {{"ticket", "office"},
       "",
       false,
       "Error: sign-in is not set up for \"office\": `quorvel-control sso set office ...`"},
      // Nothing to turn off: it says so all the same, and records nothing.
      {{"clear", "office"}, "sign-in turned off for \"office\"\n"},
      {{"set",
        "office",
        "--issuer",
        "  https://id.example.com/tenant/// ",
        "--client-id",
        " quorvel-app ",
        "--allow-domain",
        "@Example.COM",
        "--allow-domain",
        "ÉCOLE.example",
        "--allowed-tenant",
        " 9188040D-6C67 ",
        "--allowed-tenant",
        "BEEF",
        "--accept-username",
        "--allow-unverified-missing",
        "--redirect-port",
        "8400",
        "--domain-hint",
        " Example.com "},
       SET_UP,
       true},
      {{"show", "office"}, FULL_SHOW},
      {{"ticket", "office"}, "", true},
      // A plain-HTTP issuer only with --insecure-http; a blank hint is none.
      {{"set", "office", "--issuer", "http://127.0.0.1:9000", "--client-id", "app"},
       "",
       false,
       "Error: the issuer must be an https:// URL"},
      {{"show", "office"}, FULL_SHOW},
      {{"set", "office", "--issuer", "http://127.0.0.1:9000/", "--client-id", "app",
        "--insecure-http", "--domain-hint", " "},
       SET_UP,
       true},
      // Every value of the earlier settings went.
      {{"show", "office"}, PLAIN_SHOW},
      {{"clear", "office"}, "sign-in turned off for \"office\"\n"},
      {{"show", "office"}, SIGN_IN_NOT_SET_UP},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("sso {}", fmt::join(step.words, " ")));
    Ran ran = sso(step.words);
    EXPECT_EQ(ran.error, step.error);
    // The ticket is taken from the output first, then put back into the expected text, so that
    // everything around it is still compared exactly.
    if (step.ticket) {
      const std::string ticket = office_ticket(ran.out);
      EXPECT_EQ(ran.out, step.out + ticket + "\n");
      EXPECT_EQ(ran.err, share_line(ticket));
    } else {
      EXPECT_EQ(ran.out, step.out);
      EXPECT_EQ(ran.err, "");
    }
  }
  // Twelve steps leave three records: the two accepted sets and the clear that had something to
  // clear. Showing, asking for a ticket, a refused set and a clear with nothing set up record
  // nothing.
  EXPECT_EQ(control_records(db_),
            (std::vector<std::string>{
                "set up sign-in with https://id.example.com/tenant (client quorvel-app; "
                "@example.com, @école.example, identified by username when there is no email, "
                "browser back on port 8400) with quorvel-control",
                "set up sign-in with http://127.0.0.1:9000 (client app; invited people only) "
                "with quorvel-control",
                "turned sign-in off with quorvel-control"}));
}

// A name is looked up without the blanks around it but repeated as it was typed, in quotes and
// with escapes: a tab shows as `\t` and a double quote as `\"`.
TEST_F(SsoCommandsTest, NamesAreQuotedAsTyped) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"show", " office\t"}, "sign-in is not set up for \" office\\t\"\n", ""},
      {{"clear", "ann's \"lab\""}, "sign-in turned off for \"ann's \\\"lab\\\"\"\n", ""},
      // The command to run next shows the name bare.
      {{"ticket", "ann's \"lab\""},
       "",
       "Error: sign-in is not set up for \"ann's \\\"lab\\\"\": `quorvel-control sso set ann's "
       "\"lab\" ...`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.at(1));
    Ran ran = sso(c.words);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.error, c.error);
  }
  Ran set = sso({"set", " office ", "--issuer", "https://id.example", "--client-id", "a"});
  EXPECT_TRUE(set.out.starts_with("sign-in set up for \" office \"; ")) << set.out;
  // The ticket must hold office's id, which proves that the name with blanks around it reached the
  // right network.
  office_ticket(set.out);
}

// The network is looked up before the settings are examined. The `set` here has a plain-HTTP
// issuer and a blank client ID, each enough for a refusal, and yet the error is about the network.
TEST_F(SsoCommandsTest, AnUnknownNetworkFailsEverySubcommandBeforeAnythingElse) {
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           // The refusal of these settings would come later.
           {"set", "nowhere", "--issuer", "http://id.example", "--client-id", " "},
           {"show", "nowhere"},
           {"clear", "nowhere"},
           {"ticket", "nowhere"},
       }) {
    SCOPED_TRACE(words.front());
    Ran ran = sso(words);
    EXPECT_EQ(ran.error, "Error: network \"nowhere\" not found");
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "");
  }
  EXPECT_EQ(count_rows("sso"), 0);
  EXPECT_EQ(count_rows("audit"), 0);
}

// Each case is refused for one fault in settings that are otherwise complete. Settings made
// beforehand must survive all of them.
TEST_F(SsoCommandsTest, ARefusalKeepsTheEarlierSettingsAndPrintsNoTicket) {
  ASSERT_EQ(sso({"set", "office", "--issuer", "https://id.example", "--client-id", "a"}).error, "");
  const std::string before = sso({"show", "office"}).out;
  struct Case {
    std::vector<std::string> extra;
    std::string error;
  };
  // Values are normalized before they are judged: `Common` is recognized in spite of its capital,
  // and `LocalHost` is reported in lower case. The hint is trimmed only at its ends, so the space
  // inside it makes it invalid, and a client ID of blanks counts as missing.
  const std::vector<Case> cases = {
      {{"--issuer", "https://login.microsoftonline.com/Common/v2.0", "--client-id", "a"},
       "Error: \"common\" is shared by every Microsoft Entra tenant: use your tenant's ID, "
       "https://login.microsoftonline.com/<tenant ID>/v2.0"},
      {{"--issuer", "https://id.example", "--client-id", "a", "--domain-hint", "example .com"},
       "Error: invalid domain hint \"example .com\""},
      {{"--issuer", "https://id.example", "--client-id", "  "}, "Error: a client ID is required"},
      {{"--issuer", "https://id.example", "--client-id", "a", "--allow-domain", "LocalHost"},
       "Error: invalid domain \"localhost\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> words = {"set", "office"};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    Ran ran = sso(words);
    EXPECT_EQ(ran.error, c.error);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "");
  }
  EXPECT_EQ(sso({"show", "office"}).out, before);
  // The one record is from the first `set`; the refused ones added none.
  EXPECT_EQ(control_records(db_).size(), 1u);
}

// Follows a secret from the environment into the database and back. It must be readable only with
// the key in the state folder, and must not appear in any output on the way.
TEST_F(SsoCommandsTest, TheSecretIsSealedUnderTheMachineKeyAndNeverShown) {
  // Ends in a space on purpose: the comparison after unsealing fails if the value is trimmed
  // anywhere.
  const std::string secret = "s3cret value ";
  {
    // The variable exists only inside this block, so the later commands run without it.
    ScopedEnv given("QUORVEL_SSO_CLIENT_SECRET", secret.c_str());
    Ran set = sso({"set", "office", "--issuer", "https://id.example", "--client-id", "a"});
    ASSERT_EQ(set.error, "");
    // Searches for a part of the secret, so that a trimmed or shortened copy would be found too.
    EXPECT_EQ(set.out.find("s3cret"), std::string::npos);
    EXPECT_EQ(set.err.find("s3cret"), std::string::npos);
  }
  const std::string stored = stored_secret();
  EXPECT_TRUE(stored.starts_with(SEALED_SECRET_PREFIX)) << stored;
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  // Another command opens it with the key of the same state folder, as typed (not trimmed).
  auto seal = MachineSecretSeal::open_key(folder_.path());
  ASSERT_TRUE(seal);
  auto read = get_sso_settings(store_, OFFICE, *seal);
  // Reading can fail, and it can succeed with no settings for the network; both are ruled out
  // before the value is used.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->client_secret, secret);

  Ran show = sso({"show", "office"});
  EXPECT_NE(show.out.find("\nsecret:     set\n"), std::string::npos) << show.out;
  EXPECT_EQ(show.out.find("s3cret"), std::string::npos);

  // Settings made again without it have none.
  ASSERT_EQ(sso({"set", "office", "--issuer", "https://id.example", "--client-id", "a"}).error, "");
  // Leaving the secret out of a new `set` removes the stored one instead of keeping it, so it has
  // to be given each time.
  EXPECT_EQ(stored_secret(), "NULL");
  EXPECT_NE(sso({"show", "office"}).out.find("\nsecret:     none\n"), std::string::npos);
}

// Uses the program's entry for commands in place of `run_sso_command`, with an event loop and a
// pool as in the real program. The command gets only the state folder, and naming office in its
// answer shows that it found the fixture's database there.
TEST_F(SsoCommandsTest, TheProgramRunsTheCommandsOffItsEventLoop) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  const ServeRun serve;
  const Cli cli{folder_.path(), SsoShow{"office"}};
  ::testing::internal::CaptureStdout();
  auto ran = transport::testing::run(io, run_control_command(cli, pool, serve));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The outer value is empty when the command did not finish, which the message tells apart from a
  // command that ended in an error.
  ASSERT_TRUE(ran && *ran) << (ran ? ran->error().chain_text() : "did not end");
  EXPECT_EQ(out, SIGN_IN_NOT_SET_UP);
}

} // namespace
} // namespace quorvel::control
