/*
 * Drives the email commands from the words on the command line to the text they print and the
 * settings they store. The fixture's email() parses the words, runs the command to its end on a
 * local io_context and captures both output streams, so that tests compare plain strings. Commands
 * within a test share one store and state folder, so their order matters: a `show` reports what
 * the last successful `set` or `clear` left. One test delivers to a local mail server, and the
 * last one goes through run_control_command on a folder of its own.
 */
#include "quorvel/control/main/email_commands.h"

#include "../mail_server.h"
#include "../network_fixture.h"
#include "command_words.h"
#include "sign_in/email/mailbox.h"

#include "quorvel/control/store/machine_secret_seal.h"
#include "quorvel/control/store/settings.h"

#include "quorvel/mesh/node/device_name.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/testing/scoped_env.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using base::testing::ScopedEnv;

// What a command printed; `error` is "Error: " and the error's text when it failed.
struct EmailCommandRun {
  std::string out;
  std::string err;
  std::string error;
};

const std::string SHARE = "Share it with your people. On each of their computers:  qv login ";

class EmailCommandsTest : public testing::NetworkStoreTest {
protected:
  // Parses `words` after "quorvel-control email" and carries the command out.
  EmailCommandRun email(std::vector<std::string> words) {
    words.insert(words.begin(), "email");
    ParsedCommandLine parsed = testing::parse_words(words);
    // Checked before the captures begin: gtest allows one open capture per stream, so returning
    // early with one open would break the next call.
    if (!parsed.cli) {
      ADD_FAILURE() << "the command line was refused";
      return {};
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const EmailCommands command = testing::command_of_group<EmailCommands>(parsed.cli->command);
    auto ran = transport::testing::run(io_, run_email_command(context_, command, pool_, delivery_));
    // Both captures are closed here whether the command succeeded or not, so email() can be called
    // again in the same test.
    EmailCommandRun printed{::testing::internal::GetCapturedStdout(),
                            ::testing::internal::GetCapturedStderr(), ""};
    // An empty optional means that the run gave no result at all; it gets a text of its own, apart
    // from the errors a command returns.
    if (!ran) {
      printed.error = "Error: the command hung";
    } else if (!*ran) {
      printed.error = "Error: " + ran->error().chain_text();
    }
    return printed;
  }

  // The e-mail ticket alone on the last line of `out`, checked to name this control plane and
  // no network; the line that follows the ticket on standard error is `err`.
  void expect_email_ticket(const EmailCommandRun& ran) {
    // The output ends with a newline, so the search for the one before the last line begins at
    // size - 2. For "text\nabc\n", 9 characters, it begins at 7 and finds 4; the ticket then
    // starts at 5 and is 9 - 5 - 1 = 3 long. When there is no earlier newline, npos + 1 wraps to 0
    // and the ticket is the whole output.
    const std::size_t start = ran.out.rfind('\n', ran.out.size() - 2) + 1;
    const std::string ticket = ran.out.substr(start, ran.out.size() - start - 1);
    auto read = mesh::decode_join_ticket(ticket);
    ASSERT_TRUE(read) << ran.out;
    EXPECT_EQ(read->key, mesh::EMAIL_SIGN_IN_KEY);
    EXPECT_EQ(read->control, context_.device_key.id());
    EXPECT_FALSE(read->trust.has_value());
    EXPECT_EQ(ran.err, SHARE + ticket + "\n");
  }

  // Neither variable has a value by default, so the environment of whoever runs the tests cannot
  // change the results. A test that needs one declares another ScopedEnv in its own body.
  ScopedEnv password_{"QUORVEL_SMTP_PASSWORD", nullptr};
  ScopedEnv device_{"QUORVEL_DEVICE_NAME", nullptr};
  // Commands work on the database at path_, while tests read through store_; the test of the
  // sealed password needs both to be the same database.
  ControlContext context_{folder_.path(), mesh::load_or_create_device_key(folder_.path()).value(),
                          path_};
  asio::io_context io_;
  asio::thread_pool pool_{1};
  MailDelivery delivery_;
};

const std::string NOT_SET_UP = std::string("Error: not set up: quorvel-control email set ...");
const std::string SIGN_IN_ON =
    std::string("people can sign in with their email address; give the app this ticket:\n");
const std::string TURNED_OFF = std::string("signing in with an email address is turned off\n");

TEST_F(EmailCommandsTest, EachSubcommandPrintsItsTextsAndKeepsTheSettings) {
  ScopedEnv password("QUORVEL_SMTP_PASSWORD", "pass word 1");
  struct Step {
    std::vector<std::string> words;
    std::string out;
    std::string error;
    // `out` is followed by the e-mail ticket.
    bool ticket = false;
  };
  const std::vector<Step> steps = {
      {{"show"}, "", NOT_SET_UP},
      {{"test", "ana@example.com"}, "", NOT_SET_UP},
      {{"ticket"}, "", NOT_SET_UP},
      {{"clear"}, TURNED_OFF},
      {{"clear"}, TURNED_OFF},
      {{"set", "--smtp-host", "mail.example.com", "--smtp-port", "587", "--smtp-user", "mailer",
        "--from", "Quorvel <noreply@example.com>", "--allow", " @Example.COM ", "--allow",
        "Ana@Example.com"},
       SIGN_IN_ON,
       "",
       true},
      {{"show"},
       "mail server: mail.example.com:587 as mailer\n"
       "sender:      Quorvel <noreply@example.com>\n"
       "sign up:     example.com, ana@example.com\n"},
      {{"ticket"}, "", "", true},
      // With a mail server the recipient must be an address; nothing was sent.
      {{"test", "Ana Smith"},
       "",
       std::string("Error: the recipient address: ") + std::string("\"Ana Smith\" has no \"@\"")},
      {{"set", "--log-codes", "--allow", "example.com"}, SIGN_IN_ON, "", true},
      {{"show"}, "mail server: none, codes are printed (testing only)\nsign up:     example.com\n"},
      {{"test", "not an address"},
       "sign-in code for not an address: 1234 5678\n"
       "sent to not an address (the code in it is only an example)\n"},
      // Refusals store nothing: the settings stay.
      {{"set", "--log-codes"},
       "",
       "Error: " +
           std::string(
               "say who may create an account: --allow <address or domain>, or --open for anyone")},
      {{"set", "--log-codes", "--allow", "LocalHost"},
       "",
       std::string("Error: \"LocalHost\" is neither an email address nor a domain")},
      {{"set", "--smtp-host", "mail.example.com", "--smtp-user", "mailer", "--from", "noreply",
        "--open"},
       "",
       std::string("Error: invalid sender \"noreply\": ") +
           std::string("\"noreply\" has no \"@\"")},
      {{"show"}, "mail server: none, codes are printed (testing only)\nsign up:     example.com\n"},
      {{"set", "--log-codes", "--open"}, SIGN_IN_ON, "", true},
      {{"show"}, "mail server: none, codes are printed (testing only)\nsign up:     anyone\n"},
      {{"clear"}, TURNED_OFF},
      {{"show"}, "", NOT_SET_UP},
      {{"ticket"}, "", NOT_SET_UP},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(step.words, " ")));
    EmailCommandRun ran = email(step.words);
    EXPECT_EQ(ran.error, step.error);
    if (step.ticket) {
      // This has to be fatal: the count below starts step.out.size() characters into the output,
      // which would lie past its end if the output were shorter.
      ASSERT_TRUE(ran.out.starts_with(step.out)) << ran.out;
      // Exactly one newline after the expected text means that the ticket fills one line and
      // nothing follows it. For a `ticket` step the expected text is empty, so that line is the
      // whole output.
      EXPECT_EQ(std::count(ran.out.begin() + step.out.size(), ran.out.end(), '\n'), 1) << ran.out;
      expect_email_ticket(ran);
    } else {
      EXPECT_EQ(ran.out, step.out);
      // Standard error stays empty for failures too, because the error comes back in the result
      // and email() adds the "Error: " to it.
      EXPECT_EQ(ran.err, "");
    }
  }
}

TEST_F(EmailCommandsTest, ThePasswordIsStoredSealedAndNeverShown) {
  ScopedEnv password("QUORVEL_SMTP_PASSWORD", "pass word 1");
  ASSERT_EQ(email({"set", "--smtp-host", "mail.example.com", "--smtp-user", "mailer", "--from",
                   "noreply@example.com", "--open"})
                .error,
            "");
  // Reads the setting as stored text, because the decoded settings further down do contain the
  // password in clear.
  auto raw = get_setting(store_, "email");
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ((*raw)->find("pass word 1"), std::string::npos) << **raw;
  // Decoding with the key from the command's own state folder gives the password back, which shows
  // that it was sealed and not simply dropped.
  auto seal = MachineSecretSeal::open_key(folder_.path());
  ASSERT_TRUE(seal);
  auto stored = get_email_settings(store_, *seal);
  ASSERT_TRUE(stored && *stored && (*stored)->smtp);
  EXPECT_EQ((*stored)->smtp->password, "pass word 1");
  // No --smtp-port was given, so this is the default; `show` prints it as 465.
  EXPECT_EQ((*stored)->smtp->port, IMPLICIT_TLS_PORT);

  // Comparing the whole output also rules out a line with the password in it.
  EmailCommandRun shown = email({"show"});
  EXPECT_EQ(shown.out, "mail server: mail.example.com:465 as mailer\n"
                       "sender:      noreply@example.com\n"
                       "sign up:     anyone\n");
}

TEST_F(EmailCommandsTest, TestDeliversTheExampleMailToTheMailServer) {
  // An empty text means that nothing is missing; otherwise the test is skipped with the reason.
  if (std::string missing = testing::mail_server_missing(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  testing::MailCertificates certs(folder_.path());
  // Picked before the server starts, because the same number goes to the server and to the `set`
  // command.
  const std::uint16_t port = testing::free_loopback_port();
  testing::MailServer server(certs, folder_.path() / "inbox", testing::MailTls::StartTls, port);
  ASSERT_TRUE(server.ready());
  // Makes the delivery accept the certificate authority created for this test. It must be set
  // before `test` runs, since email() hands delivery_ to the command.
  delivery_.roots = sys::RootStore::at(certs.ca);
  ScopedEnv password("QUORVEL_SMTP_PASSWORD", testing::MAIL_PASSWORD);
  // The mail shows this name reduced to letters and digits: "Build box #7" appears as "Buildbox7".
  ScopedEnv device("QUORVEL_DEVICE_NAME", "Build box #7");
  ASSERT_EQ(email({"set", "--smtp-host", "localhost", "--smtp-port", std::to_string(port),
                   "--smtp-user", testing::MAIL_USER, "--from", "Quorvel <noreply@quorvel.test>",
                   "--allow", "example.com"})
                .error,
            "");

  EmailCommandRun ran = email({"test", "Ana <ana@example.com>"});
  EXPECT_EQ(ran.error, "");
  EXPECT_EQ(ran.out, "sent to Ana <ana@example.com> (the code in it is only an example)\n");
  auto mails = server.received();
  ASSERT_EQ(mails.size(), 1u);
  // The mail server gets the bare address, while the printed line repeats the recipient as it was
  // typed, name included.
  EXPECT_EQ(mails[0].recipients, "ana@example.com");
  EXPECT_EQ(mails[0].body(),
            "Your Quorvel sign-in code is:\r\n\r\n    1234 5678\r\n\r\n"
            "Enter it in Quorvel on \"Buildbox7\". It works for 10 minutes, and only on that "
            "computer.\r\n\r\n"
            "Did you not ask for this? Then ignore this email: nobody gets in without the code. "
            "Never give it to anyone, whoever asks.\r\n");
}

// Clearing succeeds on a state folder that holds no database yet, and the database is there
// afterwards.
TEST(EmailCommandsOfTheProgram, ReachTheirStoreThroughTheStateFolder) {
  base::testing::TempFolder folder;
  asio::io_context io;
  asio::thread_pool pool(2);
  ::testing::internal::CaptureStdout();
  // One capture spans both runs: `clear` prints its line and `show` fails without printing, so
  // that line is all there is.
  auto cleared = transport::testing::run(
      io, run_control_command(Cli{folder.path(), EmailClear{}}, pool, ServeRun{}));
  auto shown = transport::testing::run(
      io, run_control_command(Cli{folder.path(), EmailShow{}}, pool, ServeRun{}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), TURNED_OFF);
  ASSERT_TRUE(cleared && *cleared);
  ASSERT_TRUE(shown && !*shown);
  EXPECT_EQ(shown->error().message(), EMAIL_NOT_SET_UP);
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "control.db"));
}

} // namespace
} // namespace quorvel::control
