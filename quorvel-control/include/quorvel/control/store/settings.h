#pragma once
// Rows of the control plane's `settings` table: values for the whole control plane by key
// ("relays", "control_addrs", "email", "console") and the markers of one-off repairs.

#include "quorvel/control/store/secret_seal.h"
#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

// The value of `key`, or none when there is no row. Fails with `Db`.
base::Result<std::optional<std::string>> get_setting(Store& store, std::string_view key);

// Writes `value` under `key`, replacing what was there; the number of changed rows. Fails with
// `Db`.
base::Result<std::int64_t> put_setting(Store& store, std::string_view key, std::string_view value);

// Where devices reach the control plane itself, kept under "control_addrs" as the lines
// "relay URL" for each relay, then "ip ADDRESS" for each direct address.
struct ControlAddrs {
  std::vector<std::string> relays;
  std::vector<std::string> ips;

  friend bool operator==(const ControlAddrs&, const ControlAddrs&) = default;
};

base::Result<void> set_control_addrs(Store& store, const ControlAddrs& addrs);
// None saved gives two empty lists; lines of other words, and lines without a blank after their
// word, are left out. Fails with `Db`.
base::Result<ControlAddrs> get_control_addrs(Store& store);

// The console website, kept as JSON under "console": its address, and its key, the endpoint id
// of the website's program in lower-case hex.
struct Website {
  std::string address;
  std::string key;

  friend bool operator==(const Website&, const Website&) = default;
};

// Prefix of the refusal of console settings that cannot be read.
inline constexpr std::string_view WEBSITE_UNREADABLE_PREFIX = "the website: ";

// None stores the empty text. Fails with `Invalid` and the JSON writer's message, or `Db`.
base::Result<void> set_console_settings(Store& store, const std::optional<Website>& website);
// None without a row or with the empty text; `Invalid` "the website: " and the JSON reader's
// message for a value that does not read, or `Db`.
base::Result<std::optional<Website>> get_console_settings(Store& store);

// The mail server through which sign-in codes are sent.
struct Smtp {
  std::string host;
  // 465: TLS from the start; any other: the server must offer STARTTLS.
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  // An address, or a display name with the address in angle brackets.
  std::string from;

  friend bool operator==(const Smtp&, const Smtp&) = default;
};

// Sign-in by e-mail code for the whole control plane, kept as JSON under "email"; the empty
// text there means it is off.
struct EmailConfig {
  // None: no mail is sent, codes are printed where the server writes its output (for tests).
  std::optional<Smtp> smtp;
  // Addresses and domains whose people may create an account by e-mail.
  std::vector<std::string> allow;
  // Anyone may create an account by e-mail.
  bool open = false;

  friend bool operator==(const EmailConfig&, const EmailConfig&) = default;
};

// Prefix of the refusal of e-mail settings that cannot be read.
inline constexpr std::string_view EMAIL_SETTINGS_UNREADABLE_PREFIX = "the email settings: ";
inline constexpr std::string_view MAIL_PASSWORD_NOT_SEALED =
    "the mail server's password cannot be sealed";
inline constexpr std::string_view MAIL_PASSWORD_NOT_OPENED =
    "the stored password of the mail server cannot be opened";

// Stores `config` with the mail server's password sealed by `seal`; none stores the empty text
// (the row stays). Fails with `Invalid` `MAIL_PASSWORD_NOT_SEALED` or the JSON writer's
// message, or `Db`.
base::Result<void> set_email_settings(Store& store, const std::optional<EmailConfig>& config,
                                      const SecretSeal& seal);
// None without a row or with the empty text; the password opened by `seal` (one stored in the
// clear by an older version is read as it is). Fails with `Invalid` "the email settings: " and
// the JSON reader's message, `Invalid` `MAIL_PASSWORD_NOT_OPENED`, or `Db`.
base::Result<std::optional<EmailConfig>> get_email_settings(Store& store, const SecretSeal& seal);

namespace detail {
class SqliteConnection;
base::Result<std::optional<std::string>> get_setting(SqliteConnection& conn, std::string_view key);
base::Result<std::int64_t> put_setting(SqliteConnection& conn, std::string_view key,
                                       std::string_view value);
} // namespace detail

} // namespace quorvel::control
