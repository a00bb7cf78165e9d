/*
 * These tests drive the start of e-mail sign-in through the server's answer function and compare
 * each answer as one line of text. With no mail server set up, the code goes to a file that the
 * test reads back, so the whole path from request to code check runs locally. Settings are stored
 * through the same seal that the server holds, and the test's clock decides when limits ease. The
 * tests cover who may ask, how often, and what is left after a mail fails.
 */
#include "quorvel/control/email_sign_in.h"

#include "control_server_fixture.h"

#include "quorvel/control/settings.h"
#include "quorvel/control/sign_in_codes.h"

#include "quorvel/proto/control_error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::OFFICE;

const proto::DeviceInfo LAPTOP{"ada-laptop", "linux", "x86_64", "1.0"};

// E-mail sign-in without a mail server: the codes are printed into a file of the test.
class EmailSignInTest : public testing::ControlServerTest {
protected:
  // The server gets this fixture's seal, so it can open the settings that settings() stores with
  // it. Codes go to the descriptor opened here, which the fixture owns and closes in its
  // destructor.
  EmailSignInTest() {
    server_.inner->seal = seal_;
    output_ = ::open(printed_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    server_.inner->mail.output = output_;
  }
  ~EmailSignInTest() override { ::close(output_); }

  // Replaces the stored settings; an empty value means that e-mail sign-in is not set up. A failed
  // assertion here leaves this helper only, and the test itself goes on.
  void settings(std::optional<EmailConfig> config) {
    ASSERT_TRUE(set_email_settings(store_, config, *seal_));
  }

  // Turns the answer into one text, "sent 600" or the refusal's code and message, so that a case
  // can state its expected result as a plain string.
  std::string start(const proto::EndpointId& caller, std::string email) {
    auto answer = run(answer_email_start(server_, caller, {std::move(email), LAPTOP}));
    if (answer) {
      const auto* sent = std::get_if<proto::ControlReply::EmailSent>(&answer->value);
      return sent ? fmt::format("sent {}", sent->expires_in_secs) : "other reply";
    }
    // An error without a ControlError inside gets a text of its own, so it cannot pass for an
    // expected refusal.
    const auto* refusal = answer.error().reason<proto::ControlError>();
    return refusal ? refused(refusal->code, refusal->message)
                   : "no refusal: " + answer.error().chain_text();
  }
  // Both the expected and the actual refusal are built here, which keeps their format the same.
  static std::string refused(proto::ControlErrorCode code, std::string_view text) {
    return fmt::format("{}: {}", static_cast<int>(code), text);
  }

  // Opens the file anew on each call and so sees whatever the server has written up to then.
  std::string printed() const {
    std::ifstream in(printed_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::shared_ptr<const SecretSeal> seal_ = std::make_shared<testing::FlippingSeal>();
  // folder_ comes from the base class, which is constructed first, so this initialiser can use it,
  // and the constructor body can then open the path.
  std::filesystem::path printed_ = folder_.path() / "printed";
  int output_ = -1;
};

TEST_F(EmailSignInTest, WithoutAMailServerTheCodeIsPrintedAndWorksOnThatDevice) {
  settings(EmailConfig{std::nullopt, {}, true});
  // The address is trimmed and lower-cased before use; the printed line and the check below both
  // show the cleaned form.
  EXPECT_EQ(start(device_id(1), "  Ada@Example.COM "), "sent 600");
  const std::string line = printed();
  const std::string prefix = "sign-in code for ada@example.com: ";
  ASSERT_TRUE(line.starts_with(prefix) && line.ends_with("\n")) << line;
  // The 1 taken off is the newline at the end of the line.
  const std::string code = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  EXPECT_EQ(code.size(), 9u) << code;

  // The wrong device is tried first on purpose: its failed check must not use up the code, which
  // still has to work for device 1 below.
  EXPECT_FALSE(server_.inner->codes.check(device_id(2), code, clock_.now()))
      << "the code is the asking device's";
  auto address = server_.inner->codes.check(device_id(1), code, clock_.now());
  ASSERT_TRUE(address) << address.error().chain_text();
  EXPECT_EQ(*address, "ada@example.com");
}

TEST_F(EmailSignInTest, WhoMayAskForACode) {
  // This address is neither listed nor in a listed domain. It may ask because its person belongs
  // to a network that has e-mail sign-in turned on.
  add_person(1, OFFICE, "cy@elsewhere.org");
  exec(std::string("UPDATE networks SET email_sign_in = 1 WHERE id = '") + OFFICE + "'");
  // Only the beginning is fixed, as the rest of the message differs from case to case; such cases
  // are compared by prefix.
  const std::string invalid = refused(proto::ControlErrorCode::Invalid, "invalid email address ");
  struct Case {
    const char* name;
    std::optional<EmailConfig> config;
    std::string email;
    std::string want_start;
  };
  // A list holds whole domains and single addresses. The final false means that other addresses
  // need an existing account.
  const EmailConfig listed{std::nullopt, {"example.com", "bob@other.net"}, false};
  const Case cases[] = {
      {"not set up", std::nullopt, "ada@example.com",
       refused(proto::ControlErrorCode::Invalid, EMAIL_SIGN_IN_NOT_SET_UP)},
      {"open to anyone", EmailConfig{std::nullopt, {}, true}, "zed@nowhere.io", "sent 600"},
      {"a listed domain", listed, "ada@example.com", "sent 600"},
      {"a listed address", listed, "bob@other.net", "sent 600"},
      {"a person of an e-mail sign-in network", listed, "cy@elsewhere.org", "sent 600"},
      {"a subdomain is another domain", listed, "dan@mail.example.com",
       refused(proto::ControlErrorCode::Forbidden,
               "dan@mail.example.com has no account, and new accounts are not open to everyone "
               "yet")},
      {"at the start", listed, "@example.com", invalid},
      {"no dot after the at", listed, "ada@example", invalid},
      {"a space inside", listed, "a da@example.com", invalid},
  };
  // A new caller for each case keeps the limit of five requests per caller out of these results.
  std::uint8_t caller = 10;
  for (const Case& c : cases) {
    settings(c.config);
    const std::string answer = start(device_id(caller++), c.email);
    if (c.want_start == invalid) {
      EXPECT_TRUE(answer.starts_with(invalid)) << c.name << ": " << answer;
    } else {
      EXPECT_EQ(answer, c.want_start) << c.name;
    }
  }
}

// Two limits apply side by side, each with its own message: one on codes for an address, whoever
// asks, and one on requests from a caller, whatever the address.
TEST_F(EmailSignInTest, CodesAreLimitedPerCallerAndPerAddress) {
  settings(EmailConfig{std::nullopt, {}, true});
  const std::string too_many_codes = refused(proto::ControlErrorCode::Busy, TOO_MANY_CODES);
  const std::string too_many_requests =
      refused(proto::ControlErrorCode::Busy, "too many requests; try again in a minute");

  // Five different callers use up the address's allowance while each caller stays far below its
  // own limit.
  for (std::uint8_t caller = 1; caller <= 5; ++caller) {
    EXPECT_EQ(start(device_id(caller), "ada@example.com"), "sent 600") << int(caller);
  }
  EXPECT_EQ(start(device_id(6), "ada@example.com"), too_many_codes);
  EXPECT_EQ(start(device_id(6), "bob@example.com"), "sent 600") << "another address";
  clock_.advance(std::chrono::seconds(999));
  // At 999 seconds the address is still refused, and at 1000 it gets one more code. The refused
  // tries in between do not put that moment off.
  EXPECT_EQ(start(device_id(7), "ada@example.com"), too_many_codes);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(start(device_id(7), "ada@example.com"), "sent 600") << "one more after 1000 s";

  // Each request names a new address, so the sixth can fail on the caller's limit alone.
  for (int request = 1; request <= 5; ++request) {
    EXPECT_EQ(start(device_id(20), fmt::format("p{}@example.com", request)), "sent 600");
  }
  EXPECT_EQ(start(device_id(20), "p6@example.com"), too_many_requests);
}

// A mail server is set here, so the code must go out by mail and must not fall back to the file.
TEST_F(EmailSignInTest, AMailThatCannotBeSentLeavesNoCode) {
  // Nothing listens on port 9 of this machine.
  settings(EmailConfig{Smtp{"127.0.0.1", 9, "quorvel", "secret", "quorvel@example.com"}, {}, true});
  EXPECT_EQ(start(device_id(1), "ada@example.com"),
            refused(proto::ControlErrorCode::Internal, EMAIL_NOT_SENT));
  // The code has to be withdrawn when sending fails; otherwise one that nobody received would stay
  // pending.
  EXPECT_EQ(server_.inner->codes.pending(), 0u);
  EXPECT_EQ(printed(), "");
}

} // namespace
} // namespace quorvel::control
