/*
 * Runs the two steps of e-mail sign-in against a control server with a manual clock: start() asks
 * for a code for an address, finish() hands the code back and may enrol the device. With no mail
 * server set, the code is written to the descriptor output_, and last_code() reads it back from
 * the same file, which is how a test gets from the first step to the second. Settings go through
 * the store between requests, sealed with the seal the server holds. Answers and refusals are
 * flattened to strings, and the audit table shows what an enrolment left behind.
 */
#include "quorvel/control/sign_in/email_sign_in.h"

#include "../control_server_fixture.h"

#include "quorvel/control/sign_in/email/sign_in_codes.h"
#include "quorvel/control/store/settings.h"
#include "quorvel/control/store/stored_values.h"

#include "quorvel/proto/audit_record.h"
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

const proto::DeviceInfo ADA_LAPTOP{"ada-laptop", "linux", "x86_64", "1.0"};

// E-mail sign-in without a mail server: the codes are printed into a file of the test.
class EmailSignInTest : public testing::ControlServerTest {
protected:
  EmailSignInTest() {
    // The server must hold the same seal that settings() writes with, or it could not open what is
    // stored.
    server_.sign_in()->seal = seal_;
    output_ = ::open(printed_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    server_.sign_in()->mail.output = output_;
  }
  // Runs before the base class is torn down, so the file is closed while its folder still exists.
  ~EmailSignInTest() override { ::close(output_); }

  // ASSERT_TRUE leaves only this function when it fails, and the test goes on. An empty config
  // means that e-mail sign-in is not set up.
  void settings(std::optional<EmailConfig> config) {
    ASSERT_TRUE(set_email_settings(store_, config, *seal_));
  }

  std::string start(const proto::EndpointId& caller, std::string email) {
    auto answer =
        run(answer_email_start(parts<EmailSignInParts>(), caller, {std::move(email), ADA_LAPTOP}));
    if (answer) {
      const auto* sent = std::get_if<proto::ControlReply::EmailSent>(&answer->value);
      return sent ? fmt::format("sent {}", sent->expires_in_secs) : "other reply";
    }
    const auto* refusal = answer.error().reason<proto::ControlError>();
    return refusal ? refused(refusal->code, refusal->message)
                   : "no refusal: " + answer.error().chain_text();
  }
  static std::string refused(proto::ControlErrorCode code, std::string_view text) {
    return fmt::format("{}: {}", static_cast<int>(code), text);
  }

  base::Result<proto::ControlReply> finish(const proto::EndpointId& caller, std::string code,
                                           proto::DeviceInfo info = ADA_LAPTOP) {
    proto::ControlRequest request{
        proto::ControlRequest::EmailFinish{std::move(code), std::move(info)}};
    return run(answer_email_finish(parts<EmailSignInParts>(), caller, std::move(request)));
  }
  // The refusal as start() gives it, or "joined".
  static std::string outcome(const base::Result<proto::ControlReply>& answer) {
    if (answer) {
      return std::holds_alternative<proto::ControlReply::Joined>(answer->value) ? "joined"
                                                                                : "other reply";
    }
    const auto* refusal = answer.error().reason<proto::ControlError>();
    return refusal ? refused(refusal->code, refusal->message)
                   : "no refusal: " + answer.error().chain_text();
  }

  // The code of the last printed line.
  std::string last_code() const {
    std::string lines = printed();
    lines.pop_back();
    return lines.substr(lines.rfind(": ") + 2);
  }

  // The control plane's records, each with the device named as its author ("-" for none).
  std::vector<std::string> records_with_authors() {
    std::vector<std::string> records;
    SQLite::Statement rows(db_, "SELECT record FROM audit WHERE source = 'control' ORDER BY id");
    while (rows.executeStep()) {
      // SQLite keeps this memory only until the next step, so the bytes are copied before they are
      // decoded.
      const auto* data = static_cast<const std::uint8_t*>(rows.getColumn(0).getBlob());
      const proto::AuditRecord record =
          decode_audit_record(base::Bytes(data, data + rows.getColumn(0).getBytes())).value();
      records.push_back(fmt::format("{} | {}",
                                    std::get<proto::AuditEvent::Control>(record.event.value).action,
                                    record.peer ? record.peer->to_string().substr(0, 4) : "-"));
    }
    return records;
  }

  std::string printed() const {
    std::ifstream in(printed_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::shared_ptr<const SecretSeal> seal_ = std::make_shared<testing::FlippingSeal>();
  // Set before the constructor's body opens the file, since members are initialised first; folder_
  // comes from the base class and exists by then.
  std::filesystem::path printed_ = folder_.path() / "printed";
  int output_ = -1;
};

TEST_F(EmailSignInTest, WithoutAMailServerTheCodeIsPrintedAndWorksOnThatDevice) {
  settings(EmailConfig{std::nullopt, {}, true});
  EXPECT_EQ(start(device_id(1), "  Ada@Example.COM "), "sent 600");
  const std::string line = printed();
  const std::string prefix = "sign-in code for ada@example.com: ";
  ASSERT_TRUE(line.starts_with(prefix) && line.ends_with("\n")) << line;
  const std::string code = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  EXPECT_EQ(code.size(), 9u) << code;

  // The other device's failed try does not use the code up, as the next check shows.
  EXPECT_FALSE(server_.sign_in()->codes.check(device_id(2), code, clock_.now()))
      << "the code is the asking device's";
  auto address = server_.sign_in()->codes.check(device_id(1), code, clock_.now());
  ASSERT_TRUE(address) << address.error().chain_text();
  EXPECT_EQ(*address, "ada@example.com");
}

TEST_F(EmailSignInTest, WhoMayAskForACode) {
  add_person(1, OFFICE, "cy@elsewhere.org");
  exec(std::string("UPDATE networks SET email_sign_in = 1 WHERE id = '") + OFFICE + "'");
  const std::string invalid = refused(proto::ControlErrorCode::Invalid, "invalid email address ");
  struct Case {
    const char* name;
    std::optional<EmailConfig> config;
    std::string email;
    std::string want_start;
  };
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
  // Nine cases, callers 10 to 18: a new device each time, so that the limit per caller, five
  // requests, is not what refuses one.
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

TEST_F(EmailSignInTest, CodesAreLimitedPerCallerAndPerAddress) {
  settings(EmailConfig{std::nullopt, {}, true});
  const std::string too_many_codes = refused(proto::ControlErrorCode::Busy, TOO_MANY_CODES);
  const std::string too_many_requests =
      refused(proto::ControlErrorCode::Busy, "too many requests; try again in a minute");

  // Five different callers use up the five codes of one address, so the sixth is refused for the
  // address and not for the caller, who gets a code for another address at once.
  for (std::uint8_t caller = 1; caller <= 5; ++caller) {
    EXPECT_EQ(start(device_id(caller), "ada@example.com"), "sent 600") << int(caller);
  }
  EXPECT_EQ(start(device_id(6), "ada@example.com"), too_many_codes);
  EXPECT_EQ(start(device_id(6), "bob@example.com"), "sent 600") << "another address";
  // One code comes back after 1000 s. At 999 s the answer is still a refusal, and that refused try
  // does not push the moment back, since one second later a code is sent.
  clock_.advance(std::chrono::seconds(999));
  EXPECT_EQ(start(device_id(7), "ada@example.com"), too_many_codes);
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(start(device_id(7), "ada@example.com"), "sent 600") << "one more after 1000 s";

  // Now the caller stays and the addresses change, so the limit per caller is the one that is met;
  // its text differs from that of the other limit.
  for (int request = 1; request <= 5; ++request) {
    EXPECT_EQ(start(device_id(20), fmt::format("p{}@example.com", request)), "sent 600");
  }
  EXPECT_EQ(start(device_id(20), "p6@example.com"), too_many_requests);
}

TEST_F(EmailSignInTest, AWrongCodeEnrolsNothingAndTheRightOneMakesThePersonsNetwork) {
  settings(EmailConfig{std::nullopt, {}, true});
  // Subscribed before the enrolment, so that its announcement is already waiting when
  // changes.next() is read below.
  auto changes = server_.live()->changes.subscribe(io_.get_executor());
  ASSERT_EQ(start(device_id(1), "ada@example.com"), "sent 600");
  const std::string code = last_code();
  std::string wrong = code;
  // Still a digit and just one off: 9 turns to 0, another digit goes up by one.
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);

  EXPECT_EQ(outcome(finish(device_id(1), wrong)),
            refused(proto::ControlErrorCode::WrongCode, NOT_THE_CODE));
  EXPECT_EQ(outcome(finish(device_id(2), code)),
            refused(proto::ControlErrorCode::InvalidKey, CODE_NO_LONGER_WORKS))
      << "the code is the asking device's";
  // The fixture begins with two networks and no devices; the count of networks rises to three only
  // after the right code.
  EXPECT_EQ(count_rows("devices"), 0);
  EXPECT_EQ(count_rows("networks"), 2);
  EXPECT_EQ(records_with_authors(), std::vector<std::string>{});

  base::Result<proto::ControlReply> answer = finish(device_id(1), code);
  ASSERT_TRUE(answer) << outcome(answer);
  const auto& joined = std::get<proto::ControlReply::Joined>(answer->value);
  EXPECT_EQ(joined.device.id, device_id(1));
  EXPECT_EQ(joined.device.user, "ada@example.com");
  // The first device in the person's own new network needs nobody's approval: it is admin and
  // active at once.
  EXPECT_EQ(joined.device.role, proto::MemberRole::Admin);
  EXPECT_EQ(joined.device.status, proto::DeviceStatus::Active);
  EXPECT_EQ(count_rows("networks"), 3);
  const std::string author = device_id(1).to_string().substr(0, 4);
  // Two records in this order: the network's making has no device as author, the sign-in has the
  // new device.
  EXPECT_EQ(records_with_authors(),
            (std::vector<std::string>{
                "ada@example.com created this network by signing up | -",
                fmt::format("ada@example.com signed in on {} with an emailed code | {}",
                            joined.device.name, author)}));
  auto announced = run(changes.next());
  ASSERT_TRUE(announced);
  EXPECT_EQ(*announced, base::BroadcastItem<std::string>(joined.network));

  EXPECT_EQ(outcome(finish(device_id(1), code)),
            refused(proto::ControlErrorCode::InvalidKey, CODE_NO_LONGER_WORKS))
      << "a code signs in once";
}

TEST_F(EmailSignInTest, ThePersonsNextComputerWaitsForApproval) {
  settings(EmailConfig{std::nullopt, {}, true});
  ASSERT_EQ(start(device_id(1), "ada@example.com"), "sent 600");
  ASSERT_EQ(outcome(finish(device_id(1), last_code())), "joined");
  ASSERT_EQ(start(device_id(2), "ada@example.com"), "sent 600");
  base::Result<proto::ControlReply> answer =
      finish(device_id(2), last_code(), {"ada-desk", "linux", "x86_64", "1.0"});
  ASSERT_TRUE(answer) << outcome(answer);
  const auto& joined = std::get<proto::ControlReply::Joined>(answer->value);
  EXPECT_EQ(joined.device.status, proto::DeviceStatus::Pending);
  const std::vector<std::string> records = records_with_authors();
  // Two from the first sign-in and one from this; a second network would have added a fourth.
  ASSERT_EQ(records.size(), 3u) << "the network was made once";
  EXPECT_EQ(records[2], fmt::format("ada@example.com signed in on {} with an emailed code; it "
                                    "waits for approval | {}",
                                    joined.device.name, device_id(2).to_string().substr(0, 4)));
}

TEST_F(EmailSignInTest, AnAddressMustStillBeLetInWhenItsCodeIsTyped) {
  settings(EmailConfig{std::nullopt, {}, true});
  ASSERT_EQ(start(device_id(1), "ada@example.com"), "sent 600");
  const std::string first = last_code();
  ASSERT_EQ(start(device_id(2), "bob@example.com"), "sent 600");
  const std::string second = last_code();

  // Both codes are unspent and in time, so the refusals come from the settings read again at the
  // second step, not from the codes.
  settings(EmailConfig{std::nullopt, {"other.org"}, false});
  EXPECT_EQ(
      outcome(finish(device_id(1), first)),
      refused(
          proto::ControlErrorCode::Forbidden,
          std::string(
              "ada@example.com has no account, and new accounts are not open to everyone yet")));
  settings(std::nullopt);
  EXPECT_EQ(outcome(finish(device_id(2), second)),
            refused(proto::ControlErrorCode::Invalid, EMAIL_SIGN_IN_NOT_SET_UP));
  EXPECT_EQ(count_rows("devices"), 0);
  EXPECT_EQ(records_with_authors(), std::vector<std::string>{});
}

TEST_F(EmailSignInTest, FinishingIsLimitedLikeJoining) {
  // No code was ever asked for by this device, and failed tries count all the same: ten are
  // answered, and the eleventh is refused for the rate before its code matters.
  for (int attempt = 1; attempt <= 10; ++attempt) {
    EXPECT_EQ(outcome(finish(device_id(9), "1234 5678")),
              refused(proto::ControlErrorCode::InvalidKey, CODE_NO_LONGER_WORKS))
        << attempt;
  }
  EXPECT_EQ(outcome(finish(device_id(9), "1234 5678")),
            refused(proto::ControlErrorCode::Busy, proto::TOO_MANY_REQUESTS));
  EXPECT_EQ(outcome(finish(device_id(8), "1234 5678")),
            refused(proto::ControlErrorCode::InvalidKey, CODE_NO_LONGER_WORKS))
      << "another caller has a bucket of its own";
}

TEST_F(EmailSignInTest, AMailThatCannotBeSentLeavesNoCode) {
  // Nothing listens on port 9 of this machine.
  settings(EmailConfig{Smtp{"127.0.0.1", 9, "quorvel", "secret", "quorvel@example.com"}, {}, true});
  EXPECT_EQ(start(device_id(1), "ada@example.com"),
            refused(proto::ControlErrorCode::Internal, EMAIL_NOT_SENT));
  // The code is taken back when the mail fails, and it is not printed in its place.
  EXPECT_EQ(server_.sign_in()->codes.pending(), 0u);
  EXPECT_EQ(printed(), "");
}

} // namespace
} // namespace quorvel::control
