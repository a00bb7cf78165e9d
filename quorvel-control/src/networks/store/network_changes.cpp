/*
 * Creates networks and changes the settings kept in their rows, and reads and writes their DNS
 * settings. The functions in detail work on a connection and leave the transaction to their
 * caller, while the public ones take a store and open a transaction where several steps belong
 * together. Each step hands its error up at once, so later steps run only after the earlier ones
 * succeeded. DNS settings are written through one shared function, which also counts their
 * revision.
 */
#include "quorvel/control/networks/store/network_changes.h"

#include "quorvel/control/networks/store/connection_map.h"
#include "quorvel/control/store/settings.h"

#include "activity/activity_cuts.h"
#include "activity/activity_records.h"
#include "store/addresses.h"
#include "store/json_values.h"
#include "store/repairs.h"
#include "store/rules_table.h"
#include "store/signed_state.h"
#include "store/sqlite_connection.h"
#include "store/transaction.h"

#include "quorvel/proto/dns_label.h"
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/ascii_text.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace quorvel::control {
namespace {

using detail::SqliteConnection;

// The channel a new network starts on. It must stay the same word that set_update_channel writes
// for the stable channel.
constexpr std::string_view STABLE_CHANNEL = "stable";
constexpr std::size_t ID_SUFFIX_CHARS = 4;
// Used by make_network_name when an id has no letter or digit at all, so that the name still ends
// in a suffix of the usual length.
constexpr std::string_view NO_ID_SUFFIX = "0000";

// Gives a new network the one access rule its policy asks for, from admins or from everyone to
// everything, and then marks the network as done.
base::Result<void> add_first_rule(SqliteConnection& conn, std::string_view network,
                                  DefaultPolicy policy) {
  std::string_view from;
  switch (policy) {
  case DefaultPolicy::AdminOnly:
    from = "role:admin";
    break;
  case DefaultPolicy::AllowAll:
    from = "*";
    break;
  case DefaultPolicy::DenyAll:
    break;
  }
  // DenyAll leaves the selector empty, so no rule is inserted. The marker below is still written,
  // or the repair could later open a network that was meant to start closed.
  if (!from.empty()) {
    base::Result<std::int64_t> added =
        detail::insert_access_rule(conn, network, from, "*", detail::ALL_PERMISSIONS);
    if (!added) {
      return std::move(added.error());
    }
  }
  // The repair of older networks' first rule must not add another.
  base::Result<std::int64_t> marked = detail::put_setting(
      conn, fmt::format("{}{}", detail::FIRST_RULE_MARKER_PREFIX, network), detail::MARKER_VALUE);
  if (!marked) {
    return std::move(marked.error());
  }
  return {};
}

// Turns the row count of an UPDATE by id into success or a not-found error. SQLite counts a
// matched row even when the new value equals the old one, so zero means that no network has this
// id.
base::Result<void> require_changed_row(base::Result<std::int64_t> changed,
                                       std::string_view network) {
  if (!changed) {
    return std::move(changed.error());
  }
  if (*changed == 0) {
    return StoreError::not_found(MISSING_NETWORK, network).to_error();
  }
  return {};
}

// Compares plain ASCII ranges, since std::isalnum depends on the locale and is undefined for
// negative char values.
bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

namespace detail {

// Makes the JSON before touching the row, so settings that cannot be written leave the row as it
// was. It does not ask whether the network is signed; set_dns_settings does that before calling
// it.
base::Result<void> write_dns_settings(SqliteConnection& conn, std::string_view network,
                                      const proto::DnsSettings& settings) {
  base::Result<std::string> json = dns_settings_to_json(settings);
  if (!json) {
    return std::move(json.error());
  }
  // Text and revision change in one statement, so neither can be stored without the other. The
  // revision goes up even when the new text equals the old one.
  return require_changed_row(
      conn.query("UPDATE networks SET dns = ?2, dns_revision = dns_revision + 1 WHERE id = ?1",
                 network, *json)
          .run(),
      network);
}

// Checks its input first, then inserts the row, and only then adds what hangs on the new id. It
// does not take the row back when a later step fails, so a caller must run it in a transaction.
// Returns the id of the new network.
base::Result<std::string> create_network(SqliteConnection& conn, std::string_view name,
                                         DefaultPolicy policy,
                                         const std::optional<std::string>& domain,
                                         std::uint64_t now_ms, const RandomSource& random) {
  // The limit counts bytes after trimming, so a letter that takes two bytes in UTF-8 counts twice,
  // and a name of nothing but white space is refused as empty.
  const std::string_view trimmed = proto::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > MAX_NETWORK_NAME_BYTES) {
    return StoreError::invalid(std::string(NETWORK_NAME_LENGTH)).to_error();
  }
  std::optional<std::string> label;
  // The label is checked before the insert, so a bad domain is refused before anything is written.
  if (domain) {
    base::Result<std::string> checked = proto::normalize_domain_label(*domain);
    if (!checked) {
      return StoreError::invalid(checked.error().message()).to_error();
    }
    label = std::move(*checked);
  }
  base::Result<std::string> id = random_hex(8, random);
  if (!id) {
    return id;
  }
  base::Result<void> inserted =
      conn.query("INSERT INTO networks (id, name, created_ms, update_channel) VALUES (?1, ?2, ?3, "
                 "?4)",
                 *id, trimmed, now_ms, STABLE_CHANNEL)
          .execute();
  if (!inserted) {
    // The extended code tells a broken UNIQUE constraint from other constraint failures, such as
    // NOT NULL. Only the first is reported as a taken name; the others go up unchanged.
    const DbError* cause = database_cause_of(inserted.error());
    if (cause != nullptr && cause->extended_code == SQLITE_CONSTRAINT_UNIQUE) {
      return StoreError::invalid(fmt::format(fmt::runtime(NETWORK_NAME_TAKEN), trimmed)).to_error();
    }
    return std::move(inserted.error());
  }
  if (base::Result<void> drawn = draw_address_ranges(conn, *id, random); !drawn) {
    return std::move(drawn.error());
  }
  if (base::Result<void> ruled = add_first_rule(conn, *id, policy); !ruled) {
    return std::move(ruled.error());
  }
  // This must follow the insert, because the DNS settings are written by an UPDATE that fails when
  // the row is missing. Without a domain nothing is written, and the label keeps following the
  // network's name.
  if (label) {
    proto::DnsSettings settings;
    settings.domain = std::move(label);
    if (base::Result<void> written = write_dns_settings(conn, *id, settings); !written) {
      return std::move(written.error());
    }
  }
  return id;
}

} // namespace detail

base::Result<std::string> create_network(Store& store, std::string_view name, DefaultPolicy policy,
                                         const std::optional<std::string>& domain,
                                         std::uint64_t now_ms, const RandomSource& random) {
  // Row, address ranges, first rule and DNS settings all go through this one transaction. Being
  // deferred, it takes SQLite's write lock only at the first write.
  return detail::with_deferred_transaction(store.connection(), [&](SqliteConnection& tx) {
    return detail::create_network(tx, name, policy, domain, now_ms, random);
  });
}

// Changes only the given settings and returns all of them as they are stored afterwards. A signed
// network is refused before the transaction starts.
base::Result<NetworkSettings> update_network_settings(Store& store, std::string_view network,
                                                      const NetworkSettingsChange& change) {
  SqliteConnection& conn = store.connection();
  if (base::Result<void> refused = detail::refuse_if_signed(conn, network); !refused) {
    return std::move(refused.error());
  }
  return detail::with_deferred_transaction(
      conn, [&](SqliteConnection& tx) -> base::Result<NetworkSettings> {
        // COALESCE keeps the stored value where the parameter is NULL. A change that sets only
        // reports therefore leaves the approval, the device age and the reports log as they were.
        base::Result<void> updated =
            tx.query("UPDATE networks SET approve_devices = COALESCE(?2, approve_devices), "
                     "max_device_age_secs = COALESCE(?3, max_device_age_secs), reports = "
                     "COALESCE(?4, reports), reports_log = COALESCE(?5, reports_log) WHERE id = "
                     "?1",
                     network, change.approve_devices, change.max_device_age_secs, change.reports,
                     change.reports_log)
                .execute();
        if (!updated) {
          return std::move(updated.error()).context("writing the settings of network {}", network);
        }
        // This step is given no values from the change, so it has to come after the UPDATE that
        // stores them.
        if (base::Result<void> applied = apply_reports_setting(store, network); !applied) {
          return std::move(applied.error())
              .context("applying the reports setting of network {}", network);
        }
        return get_network_settings(store, network);
      });
}

base::Result<NetworkSettings> set_map_size(Store& store, std::string_view network,
                                           std::uint32_t size) {
  // Zero is refused too, so a stored size is at least 1.
  if (size < 1 || size > MAX_MAP_SIZE) {
    return StoreError::invalid(fmt::format(fmt::runtime(MAP_SIZE_RANGE), MAX_MAP_SIZE)).to_error();
  }
  if (base::Result<void> set = require_changed_row(
          store.connection()
              .query("UPDATE networks SET map_size = ?2 WHERE id = ?1", network, size)
              .run(),
          network);
      !set) {
    return std::move(set.error());
  }
  return get_network_settings(store, network);
}

base::Result<void> set_update_channel(Store& store, std::string_view network,
                                      proto::UpdateChannel channel) {
  // Any channel other than Stable is stored as "dev", so a new channel would need its own word
  // here.
  const std::string_view word = channel == proto::UpdateChannel::Stable ? "stable" : "dev";
  return require_changed_row(
      store.connection()
          .query("UPDATE networks SET update_channel = ?2 WHERE id = ?1", network, word)
          .run(),
      network);
}

// Sets how many days of activity a network keeps, where 0 means forever. A real change is also
// noted in the activity itself and takes effect at once by pruning.
base::Result<NetworkSettings> set_keep_activity_days(Store& store, std::string_view network,
                                                     std::uint32_t days,
                                                     const proto::Device* acting,
                                                     std::uint64_t now_ms,
                                                     const mesh::SigningKeys* signer) {
  // Zero lies below the minimum but has its own meaning, so it is let through before the range is
  // checked.
  if (days != 0 && (days < MIN_KEEP_ACTIVITY_DAYS || days > MAX_KEEP_ACTIVITY_DAYS)) {
    return StoreError::invalid(fmt::format(fmt::runtime(KEEP_ACTIVITY_RANGE),
                                           MIN_KEEP_ACTIVITY_DAYS, MAX_KEEP_ACTIVITY_DAYS))
        .to_error();
  }
  // An immediate transaction takes the write lock before the SELECT, so no other connection can
  // change the value between the comparison and the UPDATE.
  return detail::with_immediate_transaction(
      store.connection(), [&](SqliteConnection& tx) -> base::Result<NetworkSettings> {
        base::Result<std::optional<std::int64_t>> kept =
            tx.query("SELECT keep_activity_days FROM networks WHERE id = ?1", network)
                .optional(detail::read_integer_column<0>);
        if (!kept) {
          return std::move(kept.error());
        }
        if (!kept->has_value()) {
          return StoreError::not_found(MISSING_NETWORK, network).to_error();
        }
        // Setting the same number again adds no activity entry and prunes nothing. The comparison
        // is made in 64 bits, so an odd stored value is not cut to fit first.
        if (**kept == static_cast<std::int64_t>(days)) {
          return get_network_settings(store, network);
        }
        if (base::Result<void> updated =
                tx.query("UPDATE networks SET keep_activity_days = ?2 WHERE id = ?1", network, days)
                    .execute();
            !updated) {
          return std::move(updated.error());
        }
        const std::string text = days == 0
                                     ? std::string(ACTIVITY_KEPT_FOREVER)
                                     : fmt::format(fmt::runtime(ACTIVITY_KEPT_FOR_DAYS), days);
        // The note is written in the same transaction as the new value and before the pruning, so
        // the pruning already sees both.
        if (base::Result<void> noted =
                detail::append_control_activity(tx, network, acting, text, now_ms, signer);
            !noted) {
          return std::move(noted.error());
        }
        if (base::Result<std::uint64_t> pruned =
                detail::prune_network_activity(tx, network, now_ms, signer);
            !pruned) {
          return std::move(pruned.error());
        }
        return get_network_settings(store, network);
      });
}

// Reads the DNS settings with their revision. A NULL column gives default settings, while text
// that cannot be parsed is an error, so damage is not taken for a network without settings.
base::Result<StoredDnsSettings> get_dns_settings(Store& store, std::string_view network) {
  struct Row {
    std::optional<std::string> dns;
    std::int64_t revision = 0;
  };
  base::Result<Row> row =
      store.connection()
          .query("SELECT dns, dns_revision FROM networks WHERE id = ?1", network)
          .one([](const detail::Row& read) -> base::Result<Row> {
            base::Result<std::optional<std::string>> dns = read.optional_text(0);
            if (!dns) {
              return std::move(dns.error());
            }
            base::Result<std::int64_t> revision = read.integer(1);
            if (!revision) {
              return std::move(revision.error());
            }
            return Row{std::move(*dns), *revision};
          });
  if (!row) {
    return std::move(row.error()).context("reading the DNS settings of network {}", network);
  }
  StoredDnsSettings stored;
  // A negative revision reads as 0; a plain cast would turn -1 into 18446744073709551615.
  stored.revision = row->revision < 0 ? 0 : static_cast<std::uint64_t>(row->revision);
  if (const std::optional<std::string>& dns = row->dns) {
    base::Result<proto::DnsSettings> settings = detail::dns_settings_of_json(*dns);
    if (!settings) {
      return StoreError::invalid(std::string(DNS_SETTINGS_DAMAGED_PREFIX) +
                                 settings.error().message())
          .to_error();
    }
    stored.settings = std::move(*settings);
  }
  return stored;
}

// Asks first whether the network is signed, then leaves the writing and the revision to
// detail::write_dns_settings.
base::Result<void> set_dns_settings(Store& store, std::string_view network,
                                    const proto::DnsSettings& settings) {
  SqliteConnection& conn = store.connection();
  if (base::Result<void> refused = detail::refuse_if_signed(conn, network); !refused) {
    return refused;
  }
  return detail::write_dns_settings(conn, network, settings);
}

// Rewraps a failure as invalid input, keeping only its message.
base::Result<std::string> dns_settings_to_json(const proto::DnsSettings& settings) {
  base::Result<std::string> json = detail::dns_settings_json(settings);
  if (!json) {
    return StoreError::invalid(json.error().message()).to_error();
  }
  return std::move(*json);
}

// Joins a label made from the name with the first four letters or digits of the id, in lower case.
// With the label "office" and the id "A1-b2c3" the result is "office-a1b2".
std::string make_network_name(std::string_view name, std::string_view id) {
  std::string suffix;
  for (char c : id) {
    if (suffix.size() == ID_SUFFIX_CHARS) {
      break;
    }
    if (is_ascii_alphanumeric(c)) {
      suffix.push_back(base::ascii_lower(c));
    }
  }
  if (suffix.empty()) {
    suffix = NO_ID_SUFFIX;
  }
  // Never empty, and never starts with a dash, so the cut keeps a letter or digit.
  std::string base = proto::dns_label_of_name(name);
  // Leaves room for the dash and the suffix. With a limit of 63 and a suffix of four, the base
  // keeps at most 58 characters, and 58 + 1 + 4 is 63.
  base.resize(std::min(base.size(), proto::MAX_DNS_LABEL_LEN - 1 - suffix.size()));
  // The cut can end right after a dash, which would give two dashes in a row. The loop relies on a
  // letter or digit being left, because back() on an empty string is undefined.
  while (base.back() == '-') {
    base.pop_back();
  }
  return base + "-" + suffix;
}

} // namespace quorvel::control
