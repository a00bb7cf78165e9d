#pragma once
// `email set`, `show`, `test`, `ticket` and `clear`: signing up and signing in with an e-mail
// address, for the whole control plane. Each opens the store for its own length; `test` then
// sends an example code mail through the stored mail server. The mail server's password is
// never printed.

#include "quorvel/control/main/command_line.h"
#include "quorvel/control/main/control_main.h"
#include "quorvel/control/sign_in/email/sign_in_mail.h"

#include "quorvel/base/error.h"
#include "quorvel/base/overloaded.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <string_view>
#include <variant>

namespace quorvel::control {

// What the commands print; "{}" as each says.
inline constexpr std::string_view EMAIL_SIGN_IN_ON =
    "people can sign in with their email address; give the app this ticket:";
inline constexpr std::string_view EMAIL_SHOW_NO_MAIL_SERVER =
    "mail server: none, codes are printed (testing only)";
inline constexpr std::string_view EMAIL_SHOW_MAIL_SERVER = "mail server: {}:{} as {}";
inline constexpr std::string_view EMAIL_SHOW_SENDER = "sender:      {}";
inline constexpr std::string_view EMAIL_SHOW_SIGN_UP = "sign up:     {}";
inline constexpr std::string_view EMAIL_SIGN_UP_ANYONE = "anyone";
inline constexpr std::string_view EMAIL_TEST_SENT =
    "sent to {} (the code in it is only an example)";
inline constexpr std::string_view EMAIL_SIGN_IN_OFF =
    "signing in with an email address is turned off";
// The code of the test mail.
inline constexpr std::string_view EXAMPLE_SIGN_IN_CODE = "1234 5678";

// `show`, `test` and `ticket` while e-mail sign-in is off.
inline constexpr std::string_view EMAIL_NOT_SET_UP = "not set up: quorvel-control email set ...";

// The commands that `run_email_command` carries out.
using EmailCommands = std::variant<EmailSet, EmailShow, EmailTest, EmailTicket, EmailClear>;
template <class C>
concept EmailCommand = base::AlternativeOf<C, EmailCommands>;

// Carries out an `email` command on the store at `context.db_path`, the blocking work on
// `pool`; the ticket names the control plane by `context.device_key`. The refusals of
// `check_email_config` store nothing; EMAIL_NOT_SET_UP (kind NotFound); the store's errors and
// those of `send_sign_in_code_email`, which `delivery` directs, pass through unchanged.
// `context` and `command` outlive the call.
boost::asio::awaitable<base::Result<void>> run_email_command(const ControlContext& context,
                                                             const EmailCommands& command,
                                                             boost::asio::thread_pool& pool,
                                                             MailDelivery delivery = {});

} // namespace quorvel::control
