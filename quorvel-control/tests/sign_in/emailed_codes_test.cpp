// Sign-in by e-mailed code end to end: devices ask over QUIC, the code goes through a real mail
// server into its folder, and the devices type what the mail says; code lifetimes on the
// manual clock.

#include "../control_service_fixture.h"
#include "../mail_server.h"

#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/sign_in/email/sign_in_codes.h"
#include "quorvel/control/sign_in/email/sign_in_mail.h"
#include "quorvel/control/sign_in/email_sign_in.h"
#include "quorvel/control/store/settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using testing::encoded;
using testing::eventually;

proto::DeviceInfo laptop_info(std::string hostname) {
  return {std::move(hostname), "linux", "x86_64", "1.0"};
}

base::Bytes email_start(std::string email, std::string hostname) {
  return encoded(
      {proto::CONTROL_REQUEST_VERSION,
       {proto::ControlRequest::EmailStart{std::move(email), laptop_info(std::move(hostname))}}});
}

base::Bytes email_finish(std::string code) {
  return encoded({proto::CONTROL_REQUEST_VERSION,
                  {proto::ControlRequest::EmailFinish{std::move(code), laptop_info("laptop")}}});
}

base::Bytes whoami_request() {
  return encoded({proto::CONTROL_REQUEST_VERSION, {proto::ControlRequest::Whoami{}}});
}

std::string refused_line(proto::ControlErrorCode code, std::string_view text) {
  return fmt::format("refused {}: {}", static_cast<int>(code), text);
}

// What a reply says, in one line a test compares: "sent SECONDS", "joined ADDRESS",
// "me ADDRESS" or "refused CODE: TEXT".
std::string said(const std::optional<proto::ControlReply>& reply) {
  if (!reply) {
    return "no reply";
  }
  if (const auto* sent = std::get_if<proto::ControlReply::EmailSent>(&reply->value)) {
    return fmt::format("sent {}", sent->expires_in_secs);
  }
  if (const auto* joined = std::get_if<proto::ControlReply::Joined>(&reply->value)) {
    return "joined " + joined->device.user.value_or("nobody");
  }
  if (const auto* me = std::get_if<proto::ControlReply::Me>(&reply->value)) {
    return "me " + me->device.user.value_or("nobody");
  }
  if (const auto* error = std::get_if<proto::ControlReply::Error>(&reply->value)) {
    return refused_line(error->error.code, error->error.message);
  }
  return "another reply";
}

// The code as the mail shows it: the line after the first, indented by four blanks.
std::string code_in(const testing::ReceivedMail& mail) {
  const std::string body = mail.body();
  const std::string before = std::string("Your Quorvel sign-in code is:\r\n\r\n    ");
  const std::size_t at = body.find(before);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no code in the mail: " << body;
    return {};
  }
  const std::size_t start = at + before.size();
  return body.substr(start, body.find("\r\n", start) - start);
}

// The code with its last digit changed.
std::string other_code(std::string code) {
  code.back() = code.back() == '9' ? '0' : static_cast<char>(code.back() + 1);
  return code;
}

// A control plane whose e-mail sign-in is open to anyone and mails its codes through the test's
// mail server (STARTTLS, a login, the test authority's certificate).
class EmailedCodesTest : public testing::ControlServiceFixture {
protected:
  void SetUp() override {
    if (std::string missing = testing::mail_server_missing(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    const std::uint16_t port = testing::free_loopback_port();
    mail_server_.emplace(certs_, folder_.path() / "inbox", testing::MailTls::StartTls, port);
    ASSERT_TRUE(mail_server_->ready());
    const EmailConfig config{Smtp{"localhost", port, testing::MAIL_USER, testing::MAIL_PASSWORD,
                                  "Quorvel <noreply@quorvel.test>"},
                             {},
                             true};
    ASSERT_TRUE(set_email_settings(store_, config, *seal_));
  }

  // Serves `scenario` with the store's seal and the test's mail delivery.
  void run_mailing(std::function<asio::awaitable<void>()> scenario) {
    run([this, scenario = std::move(scenario)]() -> asio::awaitable<void> {
      control_->sign_in()->seal = seal_;
      control_->sign_in()->mail = MailDelivery{sys::RootStore::at(certs_.ca)};
      co_await scenario();
    });
  }

  // The mails the server took so far for `recipient`.
  std::vector<testing::ReceivedMail> mails_to(const std::string& recipient) const {
    std::vector<testing::ReceivedMail> mails;
    for (testing::ReceivedMail& mail : mail_server_->received()) {
      if (mail.recipients == recipient) {
        mails.push_back(std::move(mail));
      }
    }
    return mails;
  }

  // Asks for a code for `email` on `connection` and gives the one the mail brought.
  asio::awaitable<std::string> code_for(transport::Connection& connection, std::string email) {
    const std::string said_to_start = said(co_await ask(connection, email_start(email, "laptop")));
    EXPECT_EQ(said_to_start, "sent 600");
    std::vector<testing::ReceivedMail> mails = mails_to(email);
    EXPECT_EQ(mails.size(), 1u) << email;
    co_return mails.empty() ? std::string() : code_in(mails.back());
  }

  asio::awaitable<std::string> finish(transport::Connection& connection, std::string code) {
    co_return said(co_await ask(connection, email_finish(std::move(code))));
  }

  std::shared_ptr<const SecretSeal> seal_ = std::make_shared<testing::FlippingSeal>();
  testing::MailCertificates certs_{folder_.path()};
  std::optional<testing::MailServer> mail_server_;
};

const std::string SPENT = refused_line(proto::ControlErrorCode::InvalidKey, CODE_NO_LONGER_WORKS);
const std::string WRONG = refused_line(proto::ControlErrorCode::WrongCode, NOT_THE_CODE);

TEST_F(EmailedCodesTest, TheMailedCodeSignsTheAskingDeviceInOnce) {
  run_mailing([&]() -> asio::awaitable<void> {
    transport::Endpoint laptop = co_await client();
    auto connection = co_await connect(laptop);
    CO_ASSERT_TRUE(connection);
    const std::string asked =
        said(co_await ask(*connection, email_start("  Ada@Example.COM ", "ada-laptop")));
    EXPECT_EQ(asked, "sent 600");

    std::vector<testing::ReceivedMail> mails = mails_to("ada@example.com");
    CO_ASSERT_TRUE(mails.size() == 1);
    EXPECT_TRUE(mails[0].has_header(std::string("Subject: Your Quorvel sign-in code")));
    EXPECT_NE(mails[0].body().find("\"ada-laptop\""), std::string::npos) << mails[0].body();
    const std::string code = code_in(mails[0]);
    EXPECT_EQ(code.size(), SIGN_IN_CODE_DIGITS + 1) << code;

    // Another device cannot use it: the code is the asking device's.
    transport::Endpoint other = co_await client();
    auto from_other = co_await connect(other);
    CO_ASSERT_TRUE(from_other);
    EXPECT_EQ(co_await finish(*from_other, code), SPENT);

    EXPECT_EQ(co_await finish(*connection, code), "joined ada@example.com");
    EXPECT_EQ(said(co_await ask(*connection, whoami_request())), "me ada@example.com");
    EXPECT_EQ(co_await finish(*connection, code), SPENT);
  });
}

TEST_F(EmailedCodesTest, FiveWrongTriesSpendTheCode) {
  run_mailing([&]() -> asio::awaitable<void> {
    transport::Endpoint laptop = co_await client();
    auto connection = co_await connect(laptop);
    CO_ASSERT_TRUE(connection);
    const std::string code = co_await code_for(*connection, "bob@example.com");
    CO_ASSERT_TRUE(!code.empty());

    for (std::uint8_t wrong = 1; wrong < SIGN_IN_CODE_TRIES; ++wrong) {
      EXPECT_EQ(co_await finish(*connection, other_code(code)), WRONG) << int(wrong);
    }
    EXPECT_EQ(co_await finish(*connection, other_code(code)), SPENT);
    EXPECT_EQ(co_await finish(*connection, code), SPENT);
    const std::string asked = said(co_await ask(*connection, whoami_request()));
    EXPECT_EQ(asked, refused_line(proto::ControlErrorCode::NotEnrolled, NOT_ENROLLED_TEXT));
  });
}

TEST_F(EmailedCodesTest, ACodeWorksUntilItsTimeIsUp) {
  run_mailing([&]() -> asio::awaitable<void> {
    transport::Endpoint early = co_await client();
    transport::Endpoint late = co_await client();
    auto from_early = co_await connect(early);
    auto from_late = co_await connect(late);
    CO_ASSERT_TRUE(from_early && from_late);
    const std::string early_code = co_await code_for(*from_early, "cy@example.com");
    const std::string late_code = co_await code_for(*from_late, "dee@example.com");
    CO_ASSERT_TRUE(!early_code.empty() && !late_code.empty());

    // The wait closes the strangers' idle connections; the codes belong to the devices' keys,
    // so new connections take them.
    EXPECT_TRUE(co_await eventually([&] { return clock_.pending_waits() == 2; }));
    clock_.advance(SIGN_IN_CODE_WORKS_FOR - std::chrono::seconds(1));
    EXPECT_TRUE(co_await from_early->closed());
    auto again_early = co_await connect(early);
    CO_ASSERT_TRUE(again_early);
    EXPECT_EQ(co_await finish(*again_early, early_code), "joined cy@example.com");

    clock_.advance(std::chrono::seconds(1));
    EXPECT_TRUE(co_await from_late->closed());
    auto again_late = co_await connect(late);
    CO_ASSERT_TRUE(again_late);
    EXPECT_EQ(co_await finish(*again_late, late_code), SPENT);
    EXPECT_EQ(co_await finish(*again_late, late_code), SPENT);
    EXPECT_EQ(control_->sign_in()->codes.pending(), 0u);
  });
}

} // namespace
} // namespace quorvel::control
