/*
 * Stores what run-as needs: one encoded policy per network, the latest report of each device, and
 * sealed passwords per machine and account. Policy edits and sealed passwords are checked against
 * the network's device list before anything is written; reports are stored as given. An edit
 * decodes the policy, changes it and writes it back whole. Listings can leave the policy out and
 * pass over reports and passwords that do not decode, whereas an unreadable policy fails the call.
 */
#include "quorvel/control/run_as.h"

#include "quorvel/control/devices.h"

#include "store/connection.h"
#include "store/signed_state.h"
#include "store/transaction.h"

#include "quorvel/proto/codec.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::control {
namespace {

using detail::Connection;
using detail::Row;

using Devices = std::vector<proto::Device>;

// The result points into `devices` and is valid only while that vector stays unchanged. It is null
// when the id is not in the list.
const proto::Device* device_of(const Devices& devices, const proto::EndpointId& id) {
  const auto found = std::find_if(devices.begin(), devices.end(),
                                  [&id](const proto::Device& device) { return device.id == id; });
  return found != devices.end() ? &*found : nullptr;
}

// An id missing from the list and a person's device both give false, so callers answer both with
// the same error.
bool is_machine_of(const Devices& devices, const proto::EndpointId& id) {
  const proto::Device* device = device_of(devices, id);
  return device != nullptr && device->kind == proto::DeviceKind::Agent;
}

StoreResult<proto::RunAsPolicy> read_policy(Connection& conn, std::string_view network) {
  StoreResult<std::optional<base::Bytes>> stored =
      conn.query("SELECT wire FROM run_as_policy WHERE network = ?1", network)
          .optional(detail::read_bytes_column<0>);
  if (!stored) {
    return std::move(stored.error());
  }
  // A network without a stored policy goes on with zero bytes, so the decoder decides what a
  // missing policy means.
  const base::Bytes wire = stored->value_or(base::Bytes{});
  base::Result<proto::RunAsPolicy> policy = proto::decode_run_as_policy(wire);
  if (!policy) {
    return StoreError::invalid(run_as_unreadable(RUN_AS_POLICY_SUBJECT)).to_error();
  }
  return std::move(*policy);
}

// The policy as listings carry it: its stored form, or nothing when left out.
StoreResult<std::vector<std::uint8_t>> listed_policy(Connection& conn, std::string_view network,
                                                     PolicyInListing policy) {
  if (policy == PolicyInListing::LeftOut) {
    // The table is not read in this case, so a damaged policy cannot fail a listing that does not
    // ask for it.
    return std::vector<std::uint8_t>{};
  }
  // The policy is decoded and encoded again, not passed on as stored, so unreadable bytes fail
  // here and do not reach whoever asked for the listing.
  StoreResult<proto::RunAsPolicy> read = read_policy(conn, network);
  if (!read) {
    return std::move(read.error());
  }
  base::Result<base::Bytes> wire = proto::encode_run_as_policy(*read);
  if (!wire) {
    return StoreError::invalid(run_as_unreadable(RUN_AS_POLICY_SUBJECT)).to_error();
  }
  return std::move(*wire);
}

// The result points into `edit`. Null means that the edit is no `Use` or that its scope is not a
// single machine, so there is no machine to check.
const proto::EndpointId* machine_of_edit(const proto::RunAsEdit& edit) {
  const auto* use = std::get_if<proto::RunAsEdit::Use>(&edit.value);
  if (use == nullptr) {
    return nullptr;
  }
  const auto* machine = std::get_if<proto::RunAsScope::Machine>(&use->scope.value);
  return machine != nullptr ? &machine->id : nullptr;
}

// Rows whose blob does not decode are left out: one damaged row must not hide the others.
template <class T>
StoreResult<std::vector<T>> decodable(StoreResult<std::vector<base::Bytes>> blobs) {
  // A failed query still fails the whole listing; only the decoding of single blobs is forgiving.
  if (!blobs) {
    return std::move(blobs.error());
  }
  std::vector<T> out;
  for (const base::Bytes& blob : *blobs) {
    if (base::Result<T> value = proto::decode<T>(blob)) {
      out.push_back(std::move(*value));
    }
  }
  return out;
}

} // namespace

std::string run_as_unreadable(std::string_view subject) {
  // `fmt::runtime` puts off the check of the format text until the call, and fmt throws if that
  // text asks for more than the one argument given.
  return fmt::format(fmt::runtime(RUN_AS_UNREADABLE), subject);
}

StoreResult<proto::RunAsPolicy> get_run_as_policy(Store& store, std::string_view network) {
  return read_policy(store.connection(), network);
}

StoreResult<std::string> set_run_as_policy(Store& store, std::string_view network,
                                           const proto::RunAsEdit& edit,
                                           const proto::EndpointId& by, std::uint64_t now_ms) {
  Connection& conn = store.connection();
  // Comes first, so that a network this check refuses gets that answer before any other error and
  // its policy stays as it is.
  if (StoreResult<void> refused = detail::refuse_if_signed(conn, network); !refused) {
    return std::move(refused.error());
  }
  // One list serves both the check of the edited machine and the names used in the edit's text.
  StoreResult<Devices> devices = list_devices(store, network, now_ms);
  if (!devices) {
    return std::move(devices.error());
  }
  if (const proto::EndpointId* machine = machine_of_edit(edit);
      machine != nullptr && !is_machine_of(*devices, *machine)) {
    return StoreError::invalid(std::string(proto::NO_MACHINE_OF_NETWORK)).to_error();
  }
  StoreResult<proto::RunAsPolicy> policy = read_policy(conn, network);
  if (!policy) {
    return std::move(policy.error());
  }
  // A policy may still hold the id of a machine that is no longer in the list. Such an id gets a
  // fixed text as its name, so it does not stop the edit. The lambda refers to `devices` and must
  // not outlive it.
  const proto::MachineNames names = [&devices](const proto::EndpointId& id) {
    const proto::Device* device = device_of(*devices, id);
    return device != nullptr ? device->name : std::string(GONE_MACHINE);
  };
  base::Result<proto::RunAsEditResult> edited = proto::apply_run_as_edit(*policy, edit, names);
  if (!edited) {
    // The edit's own message is passed on, unlike coding failures, which get the general
    // unreadable text.
    return StoreError::invalid(edited.error().message()).to_error();
  }
  base::Result<base::Bytes> wire = proto::encode_run_as_policy(edited->policy);
  if (!wire) {
    return StoreError::invalid(run_as_unreadable(RUN_AS_POLICY_SUBJECT)).to_error();
  }
  // The network is the table's key, so a later edit replaces the row, including who set it and
  // when.
  StoreResult<void> written =
      conn.query("INSERT INTO run_as_policy (network, wire, set_by, set_ms) VALUES (?1, ?2, ?3, "
                 "?4) ON CONFLICT (network) DO UPDATE SET wire = excluded.wire, "
                 "set_by = excluded.set_by, set_ms = excluded.set_ms",
                 network, *wire, by.bytes(), now_ms)
          .execute();
  if (!written) {
    return std::move(written.error());
  }
  // The text describing the edit is returned only after the row has been written.
  return std::move(edited->text);
}

StoreResult<proto::RunAsOverview> list_run_as_reports(Store& store, std::string_view network,
                                                      PolicyInListing policy) {
  Connection& conn = store.connection();
  StoreResult<std::vector<std::uint8_t>> wire = listed_policy(conn, network, policy);
  if (!wire) {
    return std::move(wire.error());
  }
  struct Stored {
    std::array<std::uint8_t, 32> device{};
    base::Bytes report;
  };
  // Reports carry no network of their own. The join with `devices` limits them to this network and
  // supplies the name they are sorted by; a device that has not reported does not appear.
  StoreResult<std::vector<Stored>> rows =
      conn.query("SELECT r.device, r.report FROM run_as_reports r JOIN devices d ON d.id = "
                 "r.device WHERE d.network = ?1 ORDER BY d.name",
                 network)
          .all([](const Row& row) -> StoreResult<Stored> {
            // An id of the wrong length fails the whole listing, whereas a report that does not
            // decode is only skipped further down.
            StoreResult<std::array<std::uint8_t, 32>> device = row.id32(0);
            if (!device) {
              return std::move(device.error());
            }
            StoreResult<base::Bytes> report = row.bytes(1);
            if (!report) {
              return std::move(report.error());
            }
            return Stored{*device, std::move(*report)};
          });
  if (!rows) {
    return std::move(rows.error());
  }
  proto::RunAsOverview overview{std::move(*wire), {}};
  for (const Stored& row : *rows) {
    if (base::Result<proto::Report> report = proto::decode<proto::Report>(row.report)) {
      overview.reports.push_back({proto::EndpointId{row.device}, std::move(*report)});
    }
  }
  return overview;
}

// The result tells whether the report differs from the stored one, which is why the old row is
// read before it is overwritten.
StoreResult<bool> put_run_as_report(Store& store, const proto::EndpointId& device,
                                    const proto::Report& report) {
  Connection& conn = store.connection();
  StoreResult<std::optional<base::Bytes>> stored =
      conn.query("SELECT report FROM run_as_reports WHERE device = ?1", device.bytes())
          .optional(detail::read_bytes_column<0>);
  if (!stored) {
    return std::move(stored.error());
  }
  // Stays empty when there is no row or when its bytes do not decode. Damaged bytes therefore do
  // not block a new report, which replaces them.
  std::optional<proto::Report> before;
  if (const std::optional<base::Bytes>& bytes = *stored; bytes) {
    if (base::Result<proto::Report> decoded = proto::decode<proto::Report>(*bytes)) {
      before = std::move(*decoded);
    }
  }
  base::Result<base::Bytes> encoded = proto::encode(report);
  if (!encoded) {
    return StoreError::invalid(run_as_unreadable(RUN_AS_REPORT_SUBJECT)).to_error();
  }
  StoreResult<void> written =
      conn.query("INSERT INTO run_as_reports (device, report) VALUES (?1, ?2) "
                 "ON CONFLICT (device) DO UPDATE SET report = excluded.report",
                 device.bytes(), *encoded)
          .execute();
  if (!written) {
    return std::move(written.error());
  }
  // An empty `before` is unequal to any report, so a first report gives true. The same report sent
  // again gives false, though its row was written again.
  return before != report;
}

StoreResult<SealedPasswords> list_sealed_passwords(Store& store, std::string_view network,
                                                   const proto::EndpointId& device,
                                                   PolicyInListing policy) {
  Connection& conn = store.connection();
  StoreResult<std::vector<std::uint8_t>> wire = listed_policy(conn, network, policy);
  if (!wire) {
    return std::move(wire.error());
  }
  StoreResult<std::vector<proto::Sealed>> sealed = decodable<proto::Sealed>(
      conn.query("SELECT sealed FROM run_as_sealed WHERE device = ?1 ORDER BY account",
                 device.bytes())
          .all(detail::read_bytes_column<0>));
  if (!sealed) {
    return std::move(sealed.error());
  }
  return SealedPasswords{std::move(*wire), std::move(*sealed)};
}

StoreResult<void> put_sealed_passwords(Store& store, std::string_view network,
                                       const std::vector<proto::Sealed>& sealed) {
  Connection& conn = store.connection();
  // Only the kinds matter here, not whether a device is past its age.
  StoreResult<Devices> devices = list_devices(store, network, 0);
  if (!devices) {
    return std::move(devices.error());
  }
  // The whole batch is checked before the transaction opens, so one bad record keeps all of them
  // from being stored.
  for (const proto::Sealed& record : sealed) {
    if (!is_machine_of(*devices, record.machine)) {
      return StoreError::invalid(std::string(SEALED_TO_NO_MACHINE)).to_error();
    }
    // Sizes exactly at the limits are accepted. An empty account name gets the same error as one
    // that is too long.
    if (record.sealed.size() > MAX_SEALED_PASSWORD_BYTES || record.account.empty() ||
        record.account.size() > MAX_SEALED_ACCOUNT_BYTES) {
      return StoreError::invalid(std::string(SEALED_PASSWORD_TOO_LONG)).to_error();
    }
  }
  return detail::with_deferred_transaction(conn, [&](Connection& tx) -> StoreResult<void> {
    // With version 3 stored for an account, a record of version 2 leaves the row alone without an
    // error, while 3 or 4 replaces it.
    for (const proto::Sealed& record : sealed) {
      base::Result<base::Bytes> encoded = proto::encode(record);
      if (!encoded) {
        return StoreError::invalid(run_as_unreadable(RUN_AS_PASSWORD_SUBJECT)).to_error();
      }
      // An older version arriving late never replaces a newer one.
      StoreResult<void> kept =
          tx.query("INSERT INTO run_as_sealed (device, account, version, sealed) VALUES (?1, "
                   "?2, ?3, ?4) ON CONFLICT (device, account) DO UPDATE SET version = "
                   "excluded.version, sealed = excluded.sealed WHERE version <= ?3",
                   record.machine.bytes(), record.account, record.version, *encoded)
              .execute();
      if (!kept) {
        return kept;
      }
    }
    // Trims each machine to its first MAX_SEALED_PER_MACHINE accounts in name order, by counting
    // for each row the accounts of the same device that sort before it. With a limit of 2,
    // accounts a, b and c have counts 0, 1 and 2, so c goes. This runs after the inserts, so a new
    // account that sorts early pushes out the last one, and a new one that sorts last is itself
    // removed.
    return tx
        .query("DELETE FROM run_as_sealed WHERE rowid IN (SELECT rowid FROM run_as_sealed s "
               "WHERE (SELECT COUNT(*) FROM run_as_sealed o WHERE o.device = s.device AND "
               "o.account < s.account) >= ?1)",
               MAX_SEALED_PER_MACHINE)
        .execute();
  });
}

} // namespace quorvel::control
