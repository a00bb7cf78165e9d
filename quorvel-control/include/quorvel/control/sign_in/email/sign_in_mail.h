#pragma once
// Sign-in by e-mail code: the check of its settings, the code mail's text, and its sending
// through the mail server of the settings. Port 465 speaks TLS from the first byte; on any
// other port the server must offer STARTTLS, and nothing but the greeting is sent before TLS.
// Without a mail server the code is printed where the control plane writes its output.

#include "quorvel/control/store/settings.h"

#include "quorvel/sys/root_store.h"
#include "quorvel/sys/terminal.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::control {

// Refusals of the settings; "{}" is the value in quoted form.
inline constexpr std::string_view INVALID_SENDER = "invalid sender {}";
inline constexpr std::string_view NOT_AN_ADDRESS_OR_DOMAIN =
    "{} is neither an email address nor a domain";
inline constexpr std::string_view NOBODY_MAY_SIGN_UP =
    "say who may create an account: --allow <address or domain>, or --open for anyone";

// The settings with each `allow` entry in its normal form: trimmed, leading "@" removed,
// lower-cased, an address as `mesh::parse_email_address` gives it. Refusals, the first that
// applies, each of kind InvalidInput: INVALID_SENDER over why the sender is no mailbox (only
// with a mail server), `mesh::INVALID_EMAIL` for an entry with "@" that is no address,
// NOT_AN_ADDRESS_OR_DOMAIN for one without "@", dot or with white space (as given),
// NOBODY_MAY_SIGN_UP when `allow` is empty and `open` is not set.
base::Result<EmailConfig> check_email_config(EmailConfig config);

inline constexpr std::chrono::seconds SIGN_IN_CODE_LIFETIME{600};
inline constexpr std::string_view SIGN_IN_CODE_SUBJECT = "Your Quorvel sign-in code";
// The lines of the mail; "{}" as each says.
inline constexpr std::string_view SIGN_IN_MAIL_CODE_IS = "Your Quorvel sign-in code is:";
inline constexpr std::string_view SIGN_IN_MAIL_WHERE =
    "Enter it in Quorvel on {}. It works for {} minutes, and only on that computer.";
inline constexpr std::string_view SIGN_IN_MAIL_WARNING =
    "Did you not ask for this? Then ignore this email: nobody gets in without the code. Never "
    "give it to anyone, whoever asks.";
inline constexpr std::string_view UNNAMED_COMPUTER = "the computer that asked for it";
// How much of the asking computer's name the mail shows.
inline constexpr std::size_t MAIL_COMPUTER_NAME_CHARACTERS = 40;

// The body of the code mail, lines ended by "\n". The computer is named by the ASCII letters,
// digits, "-" and "_" of `device_name` (the first MAIL_COMPUTER_NAME_CHARACTERS of them) in
// double quotes, or UNNAMED_COMPUTER when it has none.
std::string format_sign_in_code_email(std::string_view code, std::string_view device_name);

// What the sending prints in place of a mail, then its errors.
inline constexpr std::string_view PRINTED_SIGN_IN_CODE = "sign-in code for {}: {}";
inline constexpr std::string_view SENDER_ADDRESS = "the sender address";
inline constexpr std::string_view RECIPIENT_ADDRESS = "the recipient address";
inline constexpr std::string_view WRITING_THE_MESSAGE = "writing the message";
inline constexpr std::string_view MAIL_SERVER_NAME = "the mail server's name";
inline constexpr std::string_view MAIL_HOST_NOT_A_NAME = "{} is not a host name";
inline constexpr std::string_view MAIL_SERVER_TOO_SLOW = "the mail server takes too long";
inline constexpr std::string_view SENDING_THE_MESSAGE = "sending the message";
inline constexpr std::string_view MAIL_SENDING_ABANDONED = "the sending was abandoned";

// The port on which the mail server speaks TLS from the first byte.
inline constexpr std::uint16_t IMPLICIT_TLS_PORT = 465;
// The limit of the whole sending, and the mail library's own for each of its steps.
inline constexpr std::chrono::seconds MAIL_TIME_LIMIT{30};

// Where and how the code mail goes, besides the settings.
struct MailDelivery {
  // The authorities that the mail server's certificate must chain to.
  sys::RootStore roots = sys::RootStore::machine();
  // The clock of MAIL_TIME_LIMIT; null: the system's.
  base::Clock* clock = nullptr;
  // Where the code goes when the settings have no mail server.
  int output = sys::STANDARD_OUTPUT;
};

// Mails `code` to `recipient` as the settings say, or prints PRINTED_SIGN_IN_CODE with
// neither checked when they have no mail server. The mail library blocks, so it runs on
// `blocking` (a pool's executor); past MAIL_TIME_LIMIT, or on cancellation
// (MAIL_SENDING_ABANDONED, kind Cancelled), the sending is abandoned. Fails with SENDER_ADDRESS,
// RECIPIENT_ADDRESS, WRITING_THE_MESSAGE or MAIL_SERVER_NAME over the reason, MAIL_SERVER_TOO_SLOW
// (kind TimedOut), or SENDING_THE_MESSAGE over the mail library's error (a refused login, a
// certificate that does not verify, no STARTTLS, the library's own time limit).
boost::asio::awaitable<base::Result<void>>
send_sign_in_code_email(EmailConfig config, std::string recipient, std::string code,
                        std::string device_name, boost::asio::any_io_executor blocking,
                        MailDelivery delivery);

} // namespace quorvel::control
