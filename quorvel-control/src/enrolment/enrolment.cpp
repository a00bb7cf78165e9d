/*
 * Admits devices to networks, either by a join key or for a person known by e-mail address, and
 * creates a network when an address signs up without one. The public functions each open a
 * transaction, turn their input into EnrolTerms and pass these to detail::enrol_device, which
 * inserts a new row or updates the known one. Approval depends on the terms, on the network's
 * approve_devices setting and on whether the network has signed rules. The resulting row is read
 * back inside the same transaction, so the caller gets what was stored.
 */
#include "quorvel/control/enrolment/enrolment.h"

#include "quorvel/control/networks/store/network_changes.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/people/store/join_keys.h"
#include "quorvel/control/people/store/people.h"
#include "quorvel/control/store/device_description.h"

#include "store/addresses.h"
#include "store/row_readers.h"
#include "store/signed_state.h"
#include "store/sqlite_connection.h"
#include "store/transaction.h"
#include "store/typed_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quorvel::control {
namespace {

using detail::I64_MAX;
using detail::Row;
using detail::SqliteConnection;

struct StoredDevice {
  std::string network;
  std::string kind;
  // Empty for a device that belongs to no person.
  std::optional<std::int64_t> user_id;
  bool approved = false;
  // The moment from which the device's age counts: its last renewal, or its creation if it was
  // never renewed.
  std::int64_t age_start = 0;
};

base::Result<std::optional<StoredDevice>> read_stored(SqliteConnection& conn,
                                                      const proto::EndpointId& device) {
  return conn
      .query("SELECT network, kind, user_id, approved, COALESCE(renewed_ms, created_ms) FROM "
             "devices WHERE id = ?1",
             device.bytes())
      .optional([](const Row& row) -> base::Result<StoredDevice> {
        StoredDevice stored;
        base::Result<std::string> network = row.text(0);
        base::Result<std::string> kind = row.text(1);
        base::Result<std::optional<std::int64_t>> user = row.optional_integer(2);
        base::Result<bool> approved = row.flag(3);
        base::Result<std::int64_t> start = row.integer(4);
        // Every column is read first, then the first failure in column order is returned. The
        // dereferences below rely on this loop having found none.
        for (const base::Error* failure :
             {network ? nullptr : &network.error(), kind ? nullptr : &kind.error(),
              user ? nullptr : &user.error(), approved ? nullptr : &approved.error(),
              start ? nullptr : &start.error()}) {
          if (failure != nullptr) {
            return *failure;
          }
        }
        return StoredDevice{std::move(*network), std::move(*kind), *user, *approved, *start};
      });
}

// The end of an age in milliseconds, held at I64_MAX instead of overflowing. A start of 1000 and
// an age of 60 seconds give 61000; an age too large to multiply by 1000 gives I64_MAX, which reads
// as practically no end.
std::int64_t saturating_expiry(std::int64_t start, std::int64_t max_age_secs) {
  const std::int64_t age_ms = max_age_secs > I64_MAX / 1000 ? I64_MAX : max_age_secs * 1000;
  std::int64_t end = 0;
  return __builtin_add_overflow(start, age_ms, &end) ? I64_MAX : end;
}

base::Result<void> add_device_row(SqliteConnection& conn, const EnrolTerms& terms,
                                  const proto::EndpointId& device, const proto::DeviceInfo& info,
                                  bool approved, std::uint64_t now_ms) {
  // The suffix is joined on before the search for a free name, so the search covers the name as it
  // will be stored.
  base::Result<std::string> name = detail::free_device_name(
      conn, terms.network, default_device_name(info.hostname) + terms.name_suffix);
  if (!name) {
    return std::move(name.error());
  }
  // A first enrolment stores the terms' renewed_ms whatever their renew flag says; that flag
  // matters only for a device that is already known.
  if (base::Result<void> inserted =
          conn.query("INSERT INTO devices (id, network, name, kind, role, hostname, os, arch, "
                     "version, created_ms, user_id, approved, renewed_ms) VALUES (?1, ?2, ?3, "
                     "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                     device.bytes(), terms.network, *name, detail::word_of(terms.kind),
                     detail::word_of(terms.role), info.hostname, info.os, info.arch, info.version,
                     now_ms, terms.person, approved, terms.renewed_ms)
              .execute();
      !inserted) {
    return inserted;
  }
  return detail::assign_host_number(conn, terms.network, device.bytes());
}

// The stored device on the terms of an enrolment again.
base::Result<void> update_device_row(SqliteConnection& conn, const EnrolTerms& terms,
                                     const proto::EndpointId& device, const StoredDevice& stored,
                                     bool is_signed, bool new_device_approved,
                                     std::uint64_t now_ms) {
  // True when the terms name a person who is not the stored one, including when the device had
  // nobody. Terms without a person never count as another person.
  const bool other_person = terms.person && (!stored.user_id || *stored.user_id != *terms.person);
  // In a network with signed rules, an approved device keeps its person, approval and age start
  // here. Somebody else signing in on it is refused, and a join key succeeds without changing any
  // of them.
  if (is_signed && stored.approved) {
    if (other_person && !terms.by_join_key) {
      return StoreError::invalid(std::string(DEVICE_OF_SOMEBODY_ELSE)).to_error();
    }
    if (terms.by_join_key) {
      return {};
    }
    // Past its age, it asks the network's admins to let it back in.
    base::Result<std::int64_t> max_age =
        conn.query("SELECT max_device_age_secs FROM networks WHERE id = ?1", terms.network)
            .one(detail::read_integer_column<0>);
    if (!max_age) {
      return std::move(max_age.error());
    }
    // A maximum of 0 or less means that devices do not age. With an age start of 1000 and a
    // maximum of 60 seconds, an enrolment at 61000 or later records the request in again_ms;
    // approval itself stays as it is.
    if (*max_age > 0 &&
        detail::clamp_to_i64(now_ms) >= saturating_expiry(stored.age_start, *max_age)) {
      return conn
          .query("UPDATE devices SET again_ms = COALESCE(?2, again_ms) WHERE id = ?1",
                 device.bytes(), now_ms)
          .execute();
    }
    return {};
  }
  bool approved = true;
  // With signed rules only an unapproved device gets this far, and it stays unapproved. Without
  // them, pre-approved terms always approve, and other terms cannot lift a device that is still
  // waiting.
  if (is_signed || (!terms.pre_approved && !stored.approved)) {
    approved = false;
  } else if (!terms.pre_approved && other_person) {
    // An approved device that passes to another person is judged like a new one, so the former
    // person's approval does not carry over by itself.
    approved = new_device_approved;
  }
  std::int64_t age_start = stored.age_start;
  if (terms.renew) {
    // For the same person the age start never moves back: a stored 5000 against terms of 3000
    // stays 5000. For another person the terms' value is taken as it is, here 3000.
    age_start = other_person ? terms.renewed_ms : std::max(stored.age_start, terms.renewed_ms);
  }
  // A device never loses its person through enrolment.
  return conn
      .query("UPDATE devices SET user_id = COALESCE(?2, user_id), approved = ?3, renewed_ms = ?4 "
             "WHERE id = ?1",
             device.bytes(), terms.person, approved, age_start)
      .execute();
}

base::Result<DeviceRow> enrolled_row(Store& store, const proto::EndpointId& device,
                                     std::uint64_t now_ms) {
  // Reads the device back after the write. A missing row is an error here, since the enrolment
  // before it should have left one.
  base::Result<std::optional<DeviceRow>> row = get_device(store, device, now_ms);
  if (!row) {
    return std::move(row.error());
  }
  if (!row->has_value()) {
    return StoreError::not_found(MISSING_DEVICE).to_error();
  }
  return std::move(**row);
}

// The signed-in person's enrolment, inside the caller's transaction.
base::Result<DeviceRow> enrol_signed_in(Store& store, std::string_view network,
                                        std::string_view email, bool pre_approve,
                                        std::string_view name_suffix,
                                        const proto::EndpointId& device,
                                        const proto::DeviceInfo& info, std::uint64_t now_ms) {
  // The person must already exist in this network. Their stored role becomes the role in the
  // terms, so the caller has no say in it.
  base::Result<std::optional<UserRow>> person = find_user_by_email(store, network, email);
  if (!person) {
    return std::move(person.error());
  }
  if (!person->has_value()) {
    return StoreError::not_found(MISSING_PERSON, email).to_error();
  }
  // Signing in renews: a known device restarts its age at the present time, unless signed rules
  // already approve it, in which case update_device_row leaves its age start alone.
  const EnrolTerms terms{
      .person = (*person)->id,
      .network = std::string(network),
      .kind = proto::DeviceKind::Client,
      .role = (*person)->user.role,
      .name_suffix = std::string(name_suffix),
      .renewed_ms = detail::clamp_to_i64(now_ms),
      .pre_approved = pre_approve,
      .renew = true,
      .by_join_key = false,
  };
  if (base::Result<void> enrolled =
          detail::enrol_device(store.connection(), terms, device, info, now_ms);
      !enrolled) {
    return std::move(enrolled.error());
  }
  return enrolled_row(store, device, now_ms);
}

// A network name that no network has: `base`, else "base 2", "base 3", ...
base::Result<std::string> free_network_name(SqliteConnection& conn, const std::string& base) {
  // Each candidate is built from the base and not from the last candidate, so suffixes do not pile
  // up: with "home" and "home 2" taken, the result is "home 3". A failed query ends the search
  // with its error.
  std::string candidate = base;
  for (std::uint64_t counter = 2;; ++counter) {
    base::Result<bool> taken =
        conn.query("SELECT 1 FROM networks WHERE name = ?1", candidate).exists();
    if (!taken) {
      return std::move(taken.error());
    }
    if (!*taken) {
      return candidate;
    }
    candidate = fmt::format("{} {}", base, counter);
  }
}

// The network of an e-mail sign-up, inside the caller's transaction; its id.
base::Result<std::string> make_email_network(SqliteConnection& conn, const std::string& email,
                                             std::uint64_t now_ms, const RandomSource& random) {
  base::Result<std::string> name =
      free_network_name(conn, detail::clean_and_cut_text(email, MAX_EMAIL_NETWORK_NAME_BYTES));
  if (!name) {
    return name;
  }
  // The network has to be created first, because the DNS domain, the owner update and the admin
  // below all need its id.
  base::Result<std::string> id =
      detail::create_network(conn, *name, DefaultPolicy::AdminOnly, std::nullopt, now_ms, random);
  if (!id) {
    return id;
  }
  proto::DnsSettings dns;
  dns.domain = make_network_name(*name, *id);
  if (base::Result<void> written = detail::write_dns_settings(conn, *id, dns); !written) {
    return std::move(written.error());
  }
  // With approve_devices set, later clients wait for an admin unless their terms are pre-approved.
  // enrol_by_email pre-approves a person's first device, so the owner is not kept waiting for an
  // approval that nobody could give.
  if (base::Result<void> owned =
          conn.query("UPDATE networks SET email_sign_in = 1, owner = ?2, approve_devices = 1 "
                     "WHERE id = ?1",
                     *id, email)
              .execute();
      !owned) {
    return std::move(owned.error());
  }
  // The address becomes an admin user of the new network. enrol_signed_in looks this user up next
  // and would otherwise fail with a missing person.
  base::Result<UserRow> admin =
      detail::insert_user(conn, *id, email, "", proto::MemberRole::Admin, now_ms);
  if (!admin) {
    return std::move(admin.error());
  }
  return id;
}

} // namespace

namespace detail {

// The common path of all enrolments. It runs several statements that depend on each other and
// opens no transaction of its own, so the caller must hold one. All refusals based on the device
// limit, network or kind come before the first write.
base::Result<void> enrol_device(SqliteConnection& conn, const EnrolTerms& terms,
                                const proto::EndpointId& device, const proto::DeviceInfo& info,
                                std::uint64_t now_ms) {
  const proto::DeviceInfo cleaned = truncate_device_description(info);
  base::Result<bool> approve_devices =
      conn.query("SELECT approve_devices FROM networks WHERE id = ?1", terms.network)
          .one([](const Row& row) { return row.flag(0); });
  if (!approve_devices) {
    return std::move(approve_devices.error());
  }
  base::Result<bool> is_signed = has_signed_rules(conn, terms.network);
  if (!is_signed) {
    return std::move(is_signed.error());
  }
  // Signed rules always make a new device wait. Otherwise it is approved when the network asks for
  // no approval, when the terms are pre-approved, or when it is not a client.
  const bool new_device_approved = !*is_signed && (!*approve_devices || terms.pre_approved ||
                                                   terms.kind != proto::DeviceKind::Client);

  base::Result<std::optional<StoredDevice>> stored = read_stored(conn, device);
  if (!stored) {
    return std::move(stored.error());
  }
  // The limit is checked only when the device would newly become this person's. Somebody who has
  // reached the limit can therefore still enrol a device they already have.
  const bool counts_for_person =
      terms.person && (!stored->has_value() || (*stored)->user_id != terms.person);
  if (counts_for_person) {
    base::Result<std::int64_t> devices =
        conn.query("SELECT COUNT(*) FROM devices WHERE user_id = ?1", *terms.person)
            .one(read_integer_column<0>);
    if (!devices) {
      return std::move(devices.error());
    }
    // The count does not include the device being enrolled, so reaching the maximum already
    // refuses: with a limit of 10, the tenth device passes and the eleventh does not.
    if (*devices >= static_cast<std::int64_t>(MAX_DEVICES_PER_PERSON)) {
      return StoreError::invalid(
                 fmt::format(fmt::runtime(TOO_MANY_DEVICES), MAX_DEVICES_PER_PERSON))
          .to_error();
    }
  }

  if (!stored->has_value()) {
    return add_device_row(conn, terms, device, cleaned, new_device_approved, now_ms);
  }
  const StoredDevice& known = **stored;
  // A device id belongs to one network at a time, and enrolling never moves it to another.
  if (known.network != terms.network) {
    return StoreError(StoreError::AlreadyEnrolled{}).to_error();
  }
  // The kind is fixed by the first enrolment; a client cannot come back as an agent or the other
  // way round.
  if (known.kind != word_of(terms.kind)) {
    return StoreError::invalid(fmt::format(fmt::runtime(ENROLLED_AS_OTHER_KIND), known.kind))
        .to_error();
  }
  if (base::Result<void> updated =
          update_device_row(conn, terms, device, known, *is_signed, new_device_approved, now_ms);
      !updated) {
    return updated;
  }
  // The description is refreshed even when update_device_row changed nothing, as with a join key
  // in a network with signed rules. The device's name and role stay as first stored.
  return conn
      .query("UPDATE devices SET hostname = ?2, os = ?3, arch = ?4, version = ?5 WHERE id = ?1",
             device.bytes(), cleaned.hostname, cleaned.os, cleaned.arch, cleaned.version)
      .execute();
}

} // namespace detail

base::Result<DeviceRow> enrol_with_join_key(Store& store, std::string_view key,
                                            const proto::EndpointId& device,
                                            const proto::DeviceInfo& info, std::uint64_t now_ms) {
  // Join keys are looked up and counted by their hash, so the key's own text is not needed inside
  // the transaction.
  const JoinKeyHash hash = join_key_hash(key);
  return detail::with_deferred_transaction(
      store.connection(), [&](SqliteConnection& tx) -> base::Result<DeviceRow> {
        base::Result<JoinKeyRow> found = detail::find_join_key_in_force(tx, hash, now_ms);
        if (!found) {
          return std::move(found.error());
        }
        // The kind of key decides the terms. A single-use key renews the device's age, and
        // pre-approves it unless the key is self-service. A reusable key does neither, so a known
        // device keeps its age start and a waiting one goes on waiting.
        const EnrolTerms terms{
            .person = found->user_id,
            .network = found->network,
            .kind = detail::device_kind_of_word(found->kind),
            .role = detail::member_role_of_word(found->role),
            .name_suffix = "",
            .renewed_ms = found->renewed_ms.value_or(detail::clamp_to_i64(now_ms)),
            .pre_approved = !found->reusable && !found->self_service,
            .renew = !found->reusable,
            .by_join_key = true,
        };
        if (base::Result<void> enrolled = detail::enrol_device(tx, terms, device, info, now_ms);
            !enrolled) {
          return std::move(enrolled.error());
        }
        // Counted only after the enrolment has succeeded, so a refused device uses up nothing. A
        // known device that enrols again with the key counts as a use too.
        if (base::Result<void> used =
                tx.query("UPDATE join_keys SET uses = uses + 1 WHERE hash = ?1", hash).execute();
            !used) {
          return std::move(used.error());
        }
        return enrolled_row(store, device, now_ms);
      });
}

base::Result<DeviceRow> enrol_signed_in_device(Store& store, std::string_view network,
                                               std::string_view email, bool pre_approve,
                                               std::string_view name_suffix,
                                               const proto::EndpointId& device,
                                               const proto::DeviceInfo& info,
                                               std::uint64_t now_ms) {
  // One transaction spans the search for the person and the writes, so both work on the same state
  // of the store.
  return detail::with_deferred_transaction(store.connection(), [&](SqliteConnection&) {
    return enrol_signed_in(store, network, email, pre_approve, name_suffix, device, info, now_ms);
  });
}

base::Result<EmailEnrolment> enrol_by_email(Store& store, std::string_view email,
                                            const proto::EndpointId& device,
                                            const proto::DeviceInfo& info, std::uint64_t now_ms,
                                            const RandomSource& random) {
  // This one form of the address serves for the network search, the owner and the user, so a later
  // sign-in finds what the first one stored.
  const std::string address = detail::email_lookup_form(email);
  return detail::with_deferred_transaction(
      store.connection(), [&](SqliteConnection& tx) -> base::Result<EmailEnrolment> {
        base::Result<std::optional<std::string>> network =
            find_email_sign_in_network(store, address);
        if (!network) {
          return std::move(network.error());
        }
        base::Result<std::optional<std::string>> enrolled_in =
            tx.query("SELECT network FROM devices WHERE id = ?1", device.bytes())
                .optional(detail::read_text_column<0>);
        if (!enrolled_in) {
          return std::move(enrolled_in.error());
        }
        // Checked before a network is made, so a refused device leaves no empty network behind. An
        // address without a network compares as unequal too, which refuses any device that is
        // already enrolled somewhere.
        if (enrolled_in->has_value() && *enrolled_in != *network) {
          return StoreError(StoreError::AlreadyEnrolled{}).to_error();
        }
        const bool made_network = !network->has_value();
        if (made_network) {
          base::Result<std::string> made = make_email_network(tx, address, now_ms, random);
          if (!made) {
            return std::move(made.error());
          }
          *network = std::move(*made);
        }
        // True while the person has no device in this network, which holds for a network just
        // made. The result becomes the pre-approval, so the first device gets in by itself and
        // later ones follow the network's setting.
        base::Result<bool> first =
            tx.query("SELECT NOT EXISTS (SELECT 1 FROM devices d JOIN users u ON u.id = "
                     "d.user_id WHERE u.network = ?1 AND u.email = ?2)",
                     **network, address)
                .one([](const Row& row) { return row.flag(0); });
        if (!first) {
          return std::move(first.error());
        }
        base::Result<DeviceRow> row = enrol_signed_in(store, **network, address, *first,
                                                      APP_NAME_SUFFIX, device, info, now_ms);
        if (!row) {
          return std::move(row.error());
        }
        return EmailEnrolment{std::move(*row), made_network};
      });
}

} // namespace quorvel::control
