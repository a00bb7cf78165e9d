/*
 * Keeps settings as rows of one key and value table: the control addresses as plain lines, the
 * console and email settings as JSON. Setters turn a structure into text and upsert it; getters
 * read the row and parse it back. A cleared JSON setting is stored as the empty text, which its
 * getter treats like a missing row. An SMTP password is sealed before it is written and opened
 * after it is read, so the JSON written here holds only its sealed form.
 */
#include "quorvel/control/store/settings.h"

#include "store/json_values.h"
#include "store/sqlite_connection.h"

#include <fmt/format.h>

namespace quorvel::control {

namespace detail {

base::Result<std::optional<std::string>> get_setting(SqliteConnection& conn, std::string_view key) {
  return conn.query("SELECT value FROM settings WHERE key = ?1", key).optional(read_text_column<0>);
}

base::Result<std::int64_t> put_setting(SqliteConnection& conn, std::string_view key,
                                       std::string_view value) {
  // A second write to a key updates its row in place, so the count from `run()` is 1 either way.
  return conn
      .query("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET "
             "value = excluded.value",
             key, value)
      .run();
}

} // namespace detail

namespace {

constexpr std::string_view CONTROL_ADDRS_KEY = "control_addrs";
constexpr std::string_view CONSOLE_KEY = "console";
constexpr std::string_view EMAIL_KEY = "email";
constexpr std::string_view RELAY_WORD = "relay";
constexpr std::string_view IP_WORD = "ip";

// The value of `key`, none for no row or the empty text.
base::Result<std::optional<std::string>> nonempty_setting(Store& store, std::string_view key) {
  base::Result<std::optional<std::string>> value = get_setting(store, key);
  // Only an empty value becomes none; a failed read falls through and is returned as the error it
  // was.
  if (value && value->has_value() && (*value)->empty()) {
    return std::nullopt;
  }
  return value;
}

// Takes the encoder's result whole, so callers need not check it first. An encoding failure
// becomes `Invalid` and writes nothing, while a failed write keeps the store's own error.
base::Result<void> put_json_setting(Store& store, std::string_view key,
                                    const base::Result<std::string>& json) {
  if (!json) {
    return StoreError::invalid(json.error().message()).to_error();
  }
  base::Result<std::int64_t> put = put_setting(store, key, *json);
  if (!put) {
    return std::move(put.error());
  }
  return {};
}

// The JSON value of `key` read by `of_json`; none for no row or the empty text, `Invalid`
// `prefix` and the reader's message for a value that does not read.
template <class T>
base::Result<std::optional<T>> read_json_setting(Store& store, std::string_view key,
                                                 base::Result<T> (*of_json)(std::string_view),
                                                 std::string_view prefix) {
  base::Result<std::optional<std::string>> value = nonempty_setting(store, key);
  if (!value) {
    return std::move(value.error());
  }
  if (!value->has_value()) {
    return std::nullopt;
  }
  base::Result<T> read = of_json(**value);
  if (!read) {
    return StoreError::invalid(std::string(prefix) + read.error().message()).to_error();
  }
  return std::move(*read);
}

} // namespace

base::Result<std::optional<std::string>> get_setting(Store& store, std::string_view key) {
  return detail::get_setting(store.connection(), key);
}

base::Result<std::int64_t> put_setting(Store& store, std::string_view key, std::string_view value) {
  return detail::put_setting(store.connection(), key, value);
}

// Writes a line for each address, relays first: relays `r1`, `r2` and ip `i1` give `relay r1`,
// `relay r2` and `ip i1`. A value must hold no newline, since the reader splits there. Two empty
// lists store the empty text, which reads back as two empty lists.
base::Result<void> set_control_addrs(Store& store, const ControlAddrs& addrs) {
  std::string text;
  auto add = [&](std::string_view word, const std::string& value) {
    if (!text.empty()) {
      text += "\n";
    }
    text += fmt::format("{} {}", word, value);
  };
  for (const std::string& relay : addrs.relays) {
    add(RELAY_WORD, relay);
  }
  for (const std::string& ip : addrs.ips) {
    add(IP_WORD, ip);
  }
  base::Result<std::int64_t> put = put_setting(store, CONTROL_ADDRS_KEY, text);
  if (!put) {
    return std::move(put.error());
  }
  return {};
}

base::Result<ControlAddrs> get_control_addrs(Store& store) {
  base::Result<std::optional<std::string>> value = get_setting(store, CONTROL_ADDRS_KEY);
  if (!value) {
    return std::move(value.error());
  }
  ControlAddrs addrs;
  // The views in the loop point into this string, so it has to outlive them.
  const std::string text = value->value_or("");
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Moved on before the line is examined, so a skipped line cannot stall the loop. The last line
    // has no newline and leaves nothing.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // Only the first blank splits, so a value may hold more of them. In `relay r1` it is at 5, and
    // the value starts at 6.
    const std::size_t blank = line.find(' ');
    // A line without a blank is skipped rather than refused, as is one whose word is neither of
    // the two below.
    if (blank == std::string_view::npos) {
      continue;
    }
    const std::string_view word = line.substr(0, blank);
    if (word == RELAY_WORD) {
      addrs.relays.emplace_back(line.substr(blank + 1));
    } else if (word == IP_WORD) {
      addrs.ips.emplace_back(line.substr(blank + 1));
    }
  }
  return addrs;
}

base::Result<void> set_console_settings(Store& store, const std::optional<Website>& website) {
  return put_json_setting(store, CONSOLE_KEY,
                          website ? detail::website_json(*website)
                                  : base::Result<std::string>(std::string()));
}

base::Result<std::optional<Website>> get_console_settings(Store& store) {
  return read_json_setting<Website>(store, CONSOLE_KEY, &detail::website_of_json,
                                    WEBSITE_UNREADABLE_PREFIX);
}

base::Result<void> set_email_settings(Store& store, const std::optional<EmailConfig>& config,
                                      const SecretSeal& seal) {
  if (!config) {
    return put_json_setting(store, EMAIL_KEY, "");
  }
  // Sealing works on a copy, so the caller's config keeps the readable password.
  EmailConfig stored = *config;
  if (stored.smtp) {
    base::Result<std::string> sealed = seal_secret_text(stored.smtp->password, seal);
    // The seal's own error gives way to a fixed message. Nothing has been written yet, so the
    // previous row stays.
    if (!sealed) {
      return StoreError::invalid(std::string(MAIL_PASSWORD_NOT_SEALED)).to_error();
    }
    stored.smtp->password = std::move(*sealed);
  }
  return put_json_setting(store, EMAIL_KEY, detail::email_config_json(stored));
}

base::Result<std::optional<EmailConfig>> get_email_settings(Store& store, const SecretSeal& seal) {
  base::Result<std::optional<EmailConfig>> config = read_json_setting<EmailConfig>(
      store, EMAIL_KEY, &detail::email_config_of_json, EMAIL_SETTINGS_UNREADABLE_PREFIX);
  if (!config || !config->has_value()) {
    return config;
  }
  std::optional<Smtp>& smtp = (*config)->smtp;
  if (smtp) {
    // A password stored without the sealed prefix passes through `open_secret_text` unchanged, so
    // such a row still reads.
    base::Result<std::string> password = open_secret_text(smtp->password, seal);
    // The whole read fails here, so a caller never gets the sealed text in place of the password.
    if (!password) {
      return StoreError::invalid(std::string(MAIL_PASSWORD_NOT_OPENED)).to_error();
    }
    smtp->password = std::move(*password);
  }
  return config;
}

} // namespace quorvel::control
