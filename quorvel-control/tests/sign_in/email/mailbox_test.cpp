/*
 * Checks the way from a typed address to a finished mail: parse_mailbox splits a text into name
 * and address or refuses it, header_form writes the pair as a header value, and write_mail_message
 * joins sender, recipient, subject and body into one text. Most tests are tables of inputs with
 * the exact text or refusal expected.
 */
#include "sign_in/email/mailbox.h"

#include "sign_in/email/mail_message.h"

#include "quorvel/base/testing/outcome.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quorvel::control::detail {
namespace {

using base::testing::outcome_of;

// Gives refusals the same type as parsed mailboxes, so one column of the table holds both.
std::expected<Mailbox, std::string> refusal(std::string text) {
  return std::unexpected(std::move(text));
}

TEST(Mailbox, ReadsAnAddressOrANameWithTheAddressInAngleBrackets) {
  struct Case {
    const char* text;
    std::expected<Mailbox, std::string> want;
  };
  // The address keeps its case but loses the spaces around it. Brackets inside quotes belong to
  // the name. A lone name in quotes is a mailbox with an empty address, while the same bare word
  // is taken for an address that lacks its "@". A line break must be refused, as the text after it
  // would become a header field of its own.
  const Case cases[] = {
      {"ana@example.com", Mailbox{"", "ana@example.com"}},
      {"  Ana@Example.com ", Mailbox{"", "Ana@Example.com"}},
      {"Quorvel <noreply@quorvel.test>", Mailbox{"Quorvel", "noreply@quorvel.test"}},
      {"<noreply@quorvel.test>", Mailbox{"", "noreply@quorvel.test"}},
      {"\"Doe, Jane \\\"JD\\\"\" < jane@example.com >",
       Mailbox{"Doe, Jane \"JD\"", "jane@example.com"}},
      {"\"a <b>\" <c@example.com>", Mailbox{"a <b>", "c@example.com"}},
      {"Société <contact@société.fr>", Mailbox{"Société", "contact@société.fr"}},
      {"first.last+tag@mail.example.com", Mailbox{"", "first.last+tag@mail.example.com"}},
      {"", refusal(std::string(MAILBOX_EMPTY))},
      {"Quorvel <>", refusal(std::string(MAILBOX_EMPTY))},
      {"\"Quorvel\"", refusal(std::string(MAILBOX_EMPTY))},
      {"Quorvel", refusal(std::string("\"Quorvel\" has no \"@\""))},
      {"ana@example.com\r\nBcc: eve@example.com", refusal(std::string(MAILBOX_CONTROL_CHARACTER))},
      {"Quorvel <noreply@quorvel.test", refusal(std::string(MAILBOX_NO_CLOSING_BRACKET))},
      {"\"Quorvel <noreply@quorvel.test>", refusal(std::string(MAILBOX_UNCLOSED_QUOTE))},
      {"Quorvel <noreply@quorvel.test> again", refusal(std::string(MAILBOX_STRAY_BRACKET))},
      {"<a@example.com> Quorvel", refusal(std::string(MAILBOX_STRAY_BRACKET))},
      {"\"Quorvel\" noreply@quorvel.test", refusal(std::string(MAILBOX_STRAY_BRACKET))},
      {"ana>@example.com", refusal(std::string(MAILBOX_STRAY_BRACKET))},
      {"ana smith@example.com",
       refusal(std::string("\"ana smith\" is not the part of an address before \"@\""))},
      {".ana@example.com",
       refusal(std::string("\".ana\" is not the part of an address before \"@\""))},
      {"ana..b@example.com",
       refusal(std::string("\"ana..b\" is not the part of an address before \"@\""))},
      {"@example.com", refusal(std::string("\"\" is not the part of an address before \"@\""))},
      {"ana@", refusal(std::string("\"\" is not a domain"))},
      {"ana@example..com", refusal(std::string("\"example..com\" is not a domain"))},
      {"ana@-example.com", refusal(std::string("\"-example.com\" is not a domain"))},
      {"ana@exa_mple.com", refusal(std::string("\"exa_mple.com\" is not a domain"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome_of(parse_mailbox(c.text)), c.want);
  }
}

TEST(Mailbox, HeaderFormQuotesSpecialsAndEncodesWhatIsNotAscii) {
  struct Case {
    Mailbox mailbox;
    std::string want;
  };
  // The last case in numbers: the opening =?UTF-8?Q? takes 10 characters, the a's 30, five é at 6
  // each another 30 and the closing ?= 2, in all 72. A sixth é would make 78, so it starts a
  // second word.
  const Case cases[] = {
      {{"", "ana@example.com"}, "ana@example.com"},
      {{"Quorvel", "noreply@quorvel.test"}, "Quorvel <noreply@quorvel.test>"},
      {{"Doe, Jane \"JD\"", "j@example.com"}, "\"Doe, Jane \\\"JD\\\"\" <j@example.com>"},
      {{"Société Générale", "s@example.fr"},
       "=?UTF-8?Q?Soci=C3=A9t=C3=A9_G=C3=A9n=C3=A9rale?= <s@example.fr>"},
      // Each encoded word stays within 75 characters and holds whole characters.
      {{std::string(30, 'a') + "ééééééééé" + "b", "x@example.com"},
       "=?UTF-8?Q?" + std::string(30, 'a') + "=C3=A9=C3=A9=C3=A9=C3=A9=C3=A9?= =?UTF-8?Q?" +
           "=C3=A9=C3=A9=C3=A9=C3=A9b?= <x@example.com>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(header_form(c.mailbox), c.want);
  }
}

TEST(MailMessage, WritesTheHeaderFieldsThenTheBodyWithCrlfLines) {
  const MailMessage message{{"Quorvel", "noreply@quorvel.test"},
                            {"", "ana@example.com"},
                            "Your code",
                            "first\n\n    1234 5678\nlast\n"};
  // 2026-12-20 00:35:02 UTC, a Sunday.
  const auto date = std::chrono::system_clock::time_point(std::chrono::seconds(1797726902));
  // The body's bare \n endings come out as \r\n, the empty line's too. The id passed in is
  // completed with the domain of the sender's address.
  EXPECT_EQ(outcome_of(write_mail_message(message, date, "0a1b")),
            "From: Quorvel <noreply@quorvel.test>\r\n"
            "To: ana@example.com\r\n"
            "Subject: Your code\r\n"
            "Date: Sun, 20 Dec 2026 00:35:02 +0000\r\n"
            "Message-ID: <0a1b@quorvel.test>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "first\r\n\r\n    1234 5678\r\nlast\r\n");

  // Only the body differs: its letters beyond ASCII change the declared encoding to 8bit, and go
  // out as they are. The search text spans the last header field, the blank line and the body, so
  // it pins their order too.
  MailMessage wide = message;
  wide.body = "Grüße\n";
  auto written = write_mail_message(wide, date, "0a1b");
  ASSERT_TRUE(written);
  EXPECT_NE(written->find("Content-Transfer-Encoding: 8bit\r\n\r\nGrüße\r\n"), std::string::npos);
}

TEST(MailMessage, RefusesWhatWouldBreakTheMessagesLines) {
  const auto date = std::chrono::system_clock::time_point{};
  const std::string too_long = fmt::format("a line is longer than {} bytes", MAX_MAIL_LINE_BYTES);
  struct Case {
    const char* name;
    std::string subject;
    std::string body;
    // Empty: written.
    std::string want;
  };
  // The body must come with bare \n endings; even \r\n is refused. The limit leaves out the line's
  // ending: MAX_MAIL_LINE_BYTES characters and a \n still pass.
  const Case cases[] = {
      {"line break in the subject", "code\r\nBcc: eve@example.com", "x\n",
       std::string(MAIL_CONTROL_CHARACTER)},
      {"carriage return in the body", "code", "x\r\n", std::string(MAIL_CONTROL_CHARACTER)},
      {"longest line", "code", std::string(MAX_MAIL_LINE_BYTES, 'x') + "\n", {}},
      {"a byte more", "code", std::string(MAX_MAIL_LINE_BYTES + 1, 'x') + "\n", too_long},
      {"tabs are text", "code", "\tx\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailMessage message{{"", "a@example.com"}, {"", "b@example.com"}, c.subject, c.body};
    auto written = write_mail_message(message, date, "1");
    // A written message counts as the empty string, so a case that should have been refused but
    // was written fails here too.
    EXPECT_EQ(written ? std::string() : written.error().chain_text(), c.want);
  }
}

} // namespace
} // namespace quorvel::control::detail
