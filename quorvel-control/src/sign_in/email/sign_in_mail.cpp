/*
 * Checks the settings for sign-in mails, words the mail and sends it. check_email_config brings
 * the list of allowed addresses and domains into the form that later comparisons expect.
 * send_sign_in_code_email builds the complete message in the coroutine and hands the blocking
 * transfer to a pool, bounded by a time limit. Without SMTP settings it writes the code to the
 * given output instead. The coroutine and the pool's work share only the flag that abandons a
 * transfer.
 */
#include "quorvel/control/sign_in/email/sign_in_mail.h"

#include "sign_in/email/mail_message.h"
#include "sign_in/email/mailbox.h"
#include "sign_in/email/smtp_transfer.h"

#include "quorvel/control/store/random_hex.h"

#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/base/blocking_call.h"
#include "quorvel/base/code_points.h"
#include "quorvel/base/escaped_text.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <utility>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

// One entry of `allow` in its normal form, or its refusal.
base::Result<std::string> normal_allow_entry(std::string_view given) {
  std::string_view trimmed = proto::trim_white_space(given);
  // A domain may be typed with an "@" in front: "@Example.com" ends up as "example.com". An "@"
  // that remains after this marks a full address.
  while (trimmed.starts_with('@')) {
    trimmed.remove_prefix(1);
  }
  std::string entry = proto::to_lower_text(trimmed);
  if (entry.find('@') != std::string::npos) {
    auto address = mesh::parse_email_address(entry);
    if (!address) {
      return base::refusal(base::ErrorKind::InvalidInput, mesh::INVALID_EMAIL,
                           base::quoted_text(entry));
    }
    return std::move(*address);
  }
  // A domain needs a dot, so a bare word such as "localhost" is refused.
  if (entry.empty() || entry.find('.') == std::string::npos || base::has_white_space(entry)) {
    return base::refusal(base::ErrorKind::InvalidInput, NOT_AN_ADDRESS_OR_DOMAIN,
                         base::quoted_text(given));
  }
  return entry;
}

// Accepts ASCII only, so the bytes counted against MAIL_COMPUTER_NAME_CHARACTERS are characters.
// Without dots, slashes and spaces a device's name cannot form a link or a sentence in the mail.
bool keeps_in_computer_label(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

base::Error mail_error(std::string_view outer, base::Error cause) {
  // The outer text is passed as an argument, so braces in it are not read as a format.
  return std::move(cause).context("{}", outer);
}

} // namespace

base::Result<EmailConfig> check_email_config(EmailConfig config) {
  if (config.smtp) {
    // Only tests that the sender can be read; the text stays as typed and is parsed again for each
    // mail.
    if (auto sender = detail::parse_mailbox(config.smtp->from); !sender) {
      return std::move(sender.error())
          .context(fmt::runtime(INVALID_SENDER), base::quoted_text(config.smtp->from));
    }
  }
  for (std::string& entry : config.allow) {
    auto normal = normal_allow_entry(entry);
    if (!normal) {
      return std::move(normal.error());
    }
    // The normal form replaces the typed one, because a sign-in compares entries with plain
    // equality.
    entry = std::move(*normal);
  }
  // With an empty list and sign-up not open, no new address could be let in.
  if (config.allow.empty() && !config.open) {
    return base::Error(std::string(NOBODY_MAY_SIGN_UP), base::ErrorKind::InvalidInput);
  }
  return config;
}

std::string format_sign_in_code_email(std::string_view code, std::string_view device_name) {
  std::string kept;
  for (char c : device_name) {
    // The limit counts kept characters, not those read: "My PC! (2)" counts five and gives
    // "MyPC2".
    if (kept.size() == MAIL_COMPUTER_NAME_CHARACTERS) {
      break;
    }
    if (keeps_in_computer_label(c)) {
      kept += c;
    }
  }
  const std::string computer = kept.empty() ? std::string(UNNAMED_COMPUTER) : "\"" + kept + "\"";
  // Rounds down to whole minutes. The expiry that EmailCodes applies comes from
  // SIGN_IN_CODE_WORKS_FOR instead.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(SIGN_IN_CODE_LIFETIME);
  return fmt::format("{}\n\n    {}\n\n{}\n\n{}\n", SIGN_IN_MAIL_CODE_IS, code,
                     fmt::format(fmt::runtime(SIGN_IN_MAIL_WHERE), computer, minutes.count()),
                     SIGN_IN_MAIL_WARNING);
}

asio::awaitable<base::Result<void>> send_sign_in_code_email(EmailConfig config,
                                                            std::string recipient, std::string code,
                                                            std::string device_name,
                                                            asio::any_io_executor blocking,
                                                            MailDelivery delivery) {
  // An abandoned sending ends with its own error, not an exception at the next wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!config.smtp) {
    co_return sys::write_text(
        delivery.output, fmt::format(fmt::runtime(PRINTED_SIGN_IN_CODE), recipient, code) + "\n");
  }
  // A reference into `config`, which the coroutine holds by value, so it stays valid across the
  // waits.
  const Smtp& smtp = *config.smtp;
  auto sender = detail::parse_mailbox(smtp.from);
  if (!sender) {
    co_return mail_error(SENDER_ADDRESS, std::move(sender.error()));
  }
  auto to = detail::parse_mailbox(recipient);
  if (!to) {
    co_return mail_error(RECIPIENT_ADDRESS, std::move(to.error()));
  }
  base::Clock& clock = delivery.clock ? *delivery.clock : base::SystemClock::instance();
  auto id = random_hex(16);
  if (!id) {
    co_return mail_error(WRITING_THE_MESSAGE, std::move(id.error()));
  }
  // Copies both mailboxes, since the envelope below needs their addresses again.
  detail::MailMessage message{*sender, *to, std::string(SIGN_IN_CODE_SUBJECT),
                              format_sign_in_code_email(code, device_name)};
  auto written = detail::write_mail_message(message, clock.wall_now(), *id);
  if (!written) {
    co_return mail_error(WRITING_THE_MESSAGE, std::move(written.error()));
  }
  auto url = detail::smtp_url(smtp.host, smtp.port);
  if (!url) {
    co_return mail_error(MAIL_SERVER_NAME, std::move(url.error()));
  }

  // The envelope takes the bare addresses, while the header fields in `written` carry the display
  // names. MAIL_TIME_LIMIT goes to the library here and bounds the whole call in
  // run_blocking_within as well.
  detail::SmtpTransfer transfer{std::move(*url),         smtp.user,      smtp.password,
                                sender->address,         to->address,    std::move(*written),
                                delivery.roots.bundle(), MAIL_TIME_LIMIT};
  // The pool may finish an abandoned transfer after this frame is gone: the flag is shared.
  auto abandon = std::make_shared<std::atomic<bool>>(false);
  // Owns the transfer and a share of the flag, so it needs nothing from this coroutine's frame
  // while it runs.
  auto send = [transfer = std::move(transfer), abandon]() -> base::Result<void> {
    return detail::transfer_over_smtp(transfer, *abandon);
  };
  // Made before its co_await: g++ 12 destroys twice an argument copied into a coroutine within
  // a co_await expression.
  auto limited = base::run_blocking_within(blocking, std::move(send), clock, MAIL_TIME_LIMIT);
  std::optional<base::Result<void>> sent = co_await std::move(limited);
  // Two layers: an empty optional means that the wait ended before the transfer did, a failed
  // Result inside it that the transfer itself failed.
  if (!sent) {
    // Tells a transfer that is still running to stop, for a timeout as well as for a cancellation.
    abandon->store(true);
    // Both cases leave `sent` empty; the cancellation state tells whether the caller gave up or
    // the time ran out.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return base::Error(std::string(MAIL_SENDING_ABANDONED), base::ErrorKind::Cancelled);
    }
    co_return base::Error(std::string(MAIL_SERVER_TOO_SLOW), base::ErrorKind::TimedOut);
  }
  if (!*sent) {
    co_return mail_error(SENDING_THE_MESSAGE, std::move(sent->error()));
  }
  co_return base::ok();
}

} // namespace quorvel::control
