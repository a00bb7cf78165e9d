/*
 * Checks the mail settings, the text of the code mail and its delivery. The first two need no
 * network: check_email_config() is compared by its normalised result or its error chain, and the
 * body word for word. Delivery tests share a fixture in which the sending runs as a coroutine on
 * io_, with pool_ for the mail library's own work, against a mail server that uses certificates
 * from a temporary folder. The last test swaps that server for a socket that never answers and the
 * real clock for a manual one, so the time limit is reached without waiting.
 */
#include "quorvel/control/sign_in/email/sign_in_mail.h"

#include "../../mail_server.h"
#include "sign_in/email/mailbox.h"

#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/transport/testing/netns.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/testing/outcome.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <string>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using base::testing::outcome_of;
using testing::MailCertificates;
using testing::MailServer;
using testing::MailTls;

// The error's chain on one line, or "sent".
std::string sent_or_error(const base::Result<void>& sent) {
  return sent ? "sent" : sent.error().chain_text();
}

std::string fill(std::string_view text, std::string_view value) {
  return fmt::format(fmt::runtime(text), value);
}

TEST(CheckEmailConfig, NormalisesWhoMaySignUp) {
  // Blanks around an entry and at signs in front of it are dropped and letters lowered, so "
  // @@Example.COM " becomes example.com; the at sign inside an address stays.
  EmailConfig config{
      std::nullopt, {"  @@Example.COM ", " Ana@Example.com", "sub.example.org"}, false};
  EXPECT_EQ(
      outcome_of(check_email_config(config)),
      (EmailConfig{std::nullopt, {"example.com", "ana@example.com", "sub.example.org"}, false}));
  EXPECT_EQ(outcome_of(check_email_config(EmailConfig{std::nullopt, {}, true})),
            (EmailConfig{std::nullopt, {}, true}));
}

TEST(CheckEmailConfig, RefusesInOrderWithTheValueInQuotes) {
  const Smtp server{"mail.example.com", 465, "mailer", "pw", "Quorvel <noreply@example.com>"};
  Smtp bad_sender = server;
  bad_sender.from = "Quorvel noreply";
  struct Case {
    const char* name;
    EmailConfig config;
    std::string want;
  };
  // The first case also lists localhost, which would be refused on its own, so its text proves
  // that the sender is checked first. A refused domain is quoted as it was given, blanks included,
  // but a refused address in its normalised form.
  const Case cases[] = {
      {"a sender that is no mailbox, before anything else",
       {bad_sender, {"localhost"}, false},
       fill(INVALID_SENDER, "\"Quorvel noreply\"") + ": " +
           fill(detail::ADDRESS_WITHOUT_AT, "\"Quorvel noreply\"")},
      {"a word without a dot, as given",
       {server, {"example.com", " LocalHost "}, false},
       fill(NOT_AN_ADDRESS_OR_DOMAIN, "\" LocalHost \"")},
      {"white space inside a domain",
       {std::nullopt, {"exa mple.com"}, false},
       fill(NOT_AN_ADDRESS_OR_DOMAIN, "\"exa mple.com\"")},
      {"only at signs", {std::nullopt, {"@@"}, false}, fill(NOT_AN_ADDRESS_OR_DOMAIN, "\"@@\"")},
      {"an address that does not read, normalised",
       {std::nullopt, {" Ana@Example "}, true},
       fill(mesh::INVALID_EMAIL, "\"ana@example\"")},
      {"nobody", {server, {}, false}, std::string(NOBODY_MAY_SIGN_UP)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_email_config(c.config);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().chain_text(), c.want);
    EXPECT_EQ(checked.error().kind(), base::ErrorKind::InvalidInput);
  }
}

// Written out in full, so that a change of wording has to be made here too. `computer` comes with
// its quotes already around it, because the text for an unnamed computer has none added.
std::string expected_body(std::string_view code, std::string_view computer) {
  return "Your Quorvel sign-in code is:\n\n    " + std::string(code) +
         "\n\nEnter it in Quorvel on " + std::string(computer) +
         ". It works for 10 minutes, and only on that computer.\n\nDid you not ask for this? Then "
         "ignore this email: nobody gets in without the code. Never give it to anyone, whoever "
         "asks.\n";
}

TEST(SignInCodeEmail, NamesTheComputerByWhatIsSafeToShowOfItsName) {
  struct Case {
    const char* name;
    std::string device;
    std::string computer;
  };
  // Letters outside ASCII, blanks and quotes go first and the cut comes after: of 10 blanks and 50
  // letters 40 letters are left, where cutting first would leave 30.
  const Case cases[] = {
      {"plain", "ana-laptop_2", "\"ana-laptop_2\""},
      {"blanks, quotes and non-ASCII letters left out", "Ana's Lap\"top Zoë", "\"AnasLaptopZo\""},
      {"only non-ASCII letters", "Ördög", "\"rdg\""},
      {"nothing left", "Éé ü", std::string(UNNAMED_COMPUTER)},
      {"empty", "", std::string(UNNAMED_COMPUTER)},
      {"cut to the first 40 kept", std::string(10, ' ') + std::string(50, 'a'),
       "\"" + std::string(40, 'a') + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_sign_in_code_email("0123 4567", c.device),
              expected_body("0123 4567", c.computer));
  }
}

EmailConfig with_server(std::string host, std::uint16_t port) {
  return EmailConfig{Smtp{std::move(host), port, testing::MAIL_USER, testing::MAIL_PASSWORD,
                          "Quorvel <noreply@quorvel.test>"},
                     {"example.com"},
                     false};
}

class SignInMailTest : public ::testing::Test {
protected:
  // A skip in SetUp() keeps the test body from running, so without the mail server the whole
  // fixture is skipped, including the tests that never connect to it.
  void SetUp() override {
    if (std::string missing = testing::mail_server_missing(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
  }

  // Sends on the real clock (unless `delivery` says otherwise) with the test authority's roots.
  base::Result<void> send(const EmailConfig& config, const std::string& recipient,
                          MailDelivery delivery) {
    auto done = transport::testing::run(
        io_, send_sign_in_code_email(config, recipient, "1234 5678", "ana-laptop",
                                     pool_.get_executor(), delivery));
    return done ? std::move(*done) : base::Error("hung");
  }
  base::Result<void> send(const EmailConfig& config, const std::string& recipient) {
    return send(config, recipient, MailDelivery{sys::RootStore::at(certs_.ca)});
  }

  base::testing::TempFolder folder_;
  // Declared after folder_, whose path it needs while it is built. Members are destroyed in
  // reverse, so the folder outlives the certificates, and pool_, declared last, joins its thread
  // first.
  MailCertificates certs_{folder_.path()};
  asio::io_context io_;
  // One thread only, because the test of port 465 moves that thread into another network
  // namespace; a second one would stay outside and might be given the connection.
  asio::thread_pool pool_{1};
};

TEST_F(SignInMailTest, DeliversTheMailAfterStartTlsAndALogin) {
  const std::uint16_t port = testing::free_loopback_port();
  MailServer server(certs_, folder_.path() / "inbox", MailTls::StartTls, port);
  ASSERT_TRUE(server.ready());

  ASSERT_EQ(sent_or_error(send(with_server("localhost", port), "Ana Smith <ana@example.com>")),
            "sent");
  auto mails = server.received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].sender, "noreply@quorvel.test");
  EXPECT_EQ(mails[0].recipients, "ana@example.com");
  EXPECT_TRUE(mails[0].has_header("From: Quorvel <noreply@quorvel.test>")) << mails[0].message;
  EXPECT_TRUE(mails[0].has_header("To: Ana Smith <ana@example.com>")) << mails[0].message;
  EXPECT_TRUE(mails[0].has_header("Subject: Your Quorvel sign-in code")) << mails[0].message;
  std::string body = expected_body("1234 5678", "\"ana-laptop\"");
  // Mail travels with CRLF line ends, and the expected text has bare line feeds, so each one is
  // widened before comparing.
  std::string crlf_body;
  for (char c : body) {
    crlf_body += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  EXPECT_EQ(mails[0].body(), crlf_body);
}

TEST_F(SignInMailTest, Port465SpeaksTlsFromTheFirstByte) {
  // The port number alone selects this kind of TLS: nothing else in the settings differs from the
  // STARTTLS test, so a free port cannot stand in for it. The namespace gives the test a network
  // whose ports are its own.
  transport::testing::NamespacePair namespaces(1);
  if (!namespaces.available()) {
    GTEST_SKIP() << namespaces.unavailable_reason();
  }
  MailServer server(certs_, folder_.path() / "inbox", MailTls::FromTheStart, IMPLICIT_TLS_PORT,
                    namespaces.first());
  ASSERT_TRUE(server.ready());
  // The one thread of the pool makes the mail library's connection inside the namespace.
  std::promise<bool> joined;
  asio::post(pool_, [&] {
    joined.set_value(transport::testing::join_network_namespace(namespaces.first()));
  });
  // Waits until the pool's thread has moved, since a sending started sooner could connect from the
  // old namespace. The test's own thread stays where it was.
  ASSERT_TRUE(joined.get_future().get());

  ASSERT_EQ(sent_or_error(send(with_server("localhost", IMPLICIT_TLS_PORT), "ana@example.com")),
            "sent");
  auto mails = server.received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].recipients, "ana@example.com");
  EXPECT_TRUE(
      mails[0].body().starts_with("Your Quorvel sign-in code is:\r\n\r\n    1234 5678\r\n"));
}

TEST_F(SignInMailTest, NoMailWithoutTlsTheRightCertificateAndTheRightLogin) {
  struct Case {
    const char* name;
    MailTls tls;
    std::filesystem::path roots;
    std::string password;
  };
  // Each case differs in one thing from the delivery that works: no TLS offered, roots that did
  // not sign the server's certificate, or another password. A mail that gets through then points
  // at that one check.
  const Case cases[] = {
      {"a server without STARTTLS", MailTls::None, certs_.ca, testing::MAIL_PASSWORD},
      {"a certificate of another authority", MailTls::StartTls, certs_.other_ca,
       testing::MAIL_PASSWORD},
      {"a wrong password", MailTls::StartTls, certs_.ca, "guessed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = testing::free_loopback_port();
    MailServer server(certs_, folder_.path() / ("inbox" + std::to_string(++n)), c.tls, port);
    ASSERT_TRUE(server.ready());
    EmailConfig config = with_server("localhost", port);
    config.smtp->password = c.password;
    auto sent = send(config, "ana@example.com", MailDelivery{sys::RootStore::at(c.roots)});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), SENDING_THE_MESSAGE);
    EXPECT_GT(sent.error().chain().size(), 1u);
    EXPECT_TRUE(server.received().empty());
  }
}

TEST_F(SignInMailTest, RefusalsBeforeAnyConnection) {
  // No server is started for this test. The exact texts below, each naming the part at fault, show
  // that the refusal comes before a connection is tried.
  EmailConfig bad_sender = with_server("localhost", 1);
  bad_sender.smtp->from = "noreply";
  struct Case {
    const char* name;
    EmailConfig config;
    std::string recipient;
    std::string want;
  };
  const Case cases[] = {
      {"a recipient that is no address", with_server("localhost", 1), "Ana Smith",
       std::string("the recipient address: ") + fill(detail::ADDRESS_WITHOUT_AT, "\"Ana Smith\"")},
      {"a sender that is no address", bad_sender, "ana@example.com",
       std::string("the sender address: ") + fill(detail::ADDRESS_WITHOUT_AT, "\"noreply\"")},
      {"a host that is no name", with_server("mail server/1", 1), "ana@example.com",
       std::string("the mail server's name: ") + fill(MAIL_HOST_NOT_A_NAME, "\"mail server/1\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sent_or_error(send(c.config, c.recipient)), c.want);
  }
}

TEST_F(SignInMailTest, WithoutAMailServerTheCodeIsPrintedForAnyRecipient) {
  ::testing::internal::CaptureStdout();
  auto sent = send(EmailConfig{std::nullopt, {}, true}, "not an address");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "sign-in code for not an address: 1234 5678\n");
  EXPECT_TRUE(sent);
}

// A listening socket that nobody accepts on: the connection is made, and no greeting comes.
class SilentServer {
public:
  // The address starts zeroed, so port 0 lets the system choose, and getsockname() must fill in
  // the choice before port_ is read. If one of the calls fails, the rest are skipped and
  // listening_ stays false.
  SilentServer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                 ::listen(fd_, 4) == 0 &&
                 ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    port_ = ntohs(address.sin_port);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  ~SilentServer() { ::close(fd_); }

  bool listening() const { return listening_; }
  std::uint16_t port() const { return port_; }

private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  bool listening_ = false;
  std::uint16_t port_ = 0;
};

TEST_F(SignInMailTest, ASilentServerTakesTooLongAtTheLimitOrUntilTheSendingIsCancelled) {
  SilentServer silent;
  ASSERT_TRUE(silent.listening());
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "the time limit");
    // An io_context that has run out of work stays stopped, and its run functions return at once
    // until it is restarted; the first round can leave it so.
    io_.restart();
    base::ManualClock clock;
    asio::cancellation_signal stop;
    auto done = asio::co_spawn(
        io_,
        transport::testing::detail::optional_of(send_sign_in_code_email(
            with_server("127.0.0.1", silent.port()), "ana@example.com", "1234 5678", "x",
            pool_.get_executor(), MailDelivery{sys::RootStore::at(certs_.ca), &clock})),
        asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    // Time may move only once the sending waits on the clock; moved sooner, the advance would not
    // count towards the limit. The second condition ends the loop if the sending is over early.
    while (clock.pending_waits() == 0 &&
           done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    // One millisecond short of the limit the sending must still be going. The clock then stays
    // there in the cancelled round, so only the signal can end it, while the other round adds the
    // last millisecond.
    clock.advance(MAIL_TIME_LIMIT - std::chrono::milliseconds(1));
    io_.poll();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    if (cancel) {
      stop.emit(asio::cancellation_type::terminal);
    } else {
      clock.advance(std::chrono::milliseconds(1));
    }
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    auto sent = done.get();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent_or_error(*sent), cancel ? MAIL_SENDING_ABANDONED : MAIL_SERVER_TOO_SLOW);
    EXPECT_EQ(sent->error().kind(),
              cancel ? base::ErrorKind::Cancelled : base::ErrorKind::TimedOut);
  }
  // The abandoned transfers end soon, so the pool joins.
  pool_.join();
}

} // namespace
} // namespace quorvel::control
