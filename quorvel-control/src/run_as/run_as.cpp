#include "quorvel/control/run_as/run_as.h"

#include "quorvel/control/devices/store/devices.h"

#include "store/signed_state.h"
#include "store/sqlite_connection.h"
#include "store/transaction.h"

#include "quorvel/proto/codec.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::control {
namespace {

using detail::Row;
using detail::SqliteConnection;

using Devices = std::vector<proto::Device>;

const proto::Device* device_of(const Devices& devices, const proto::EndpointId& id) {
  const auto found = std::find_if(devices.begin(), devices.end(),
                                  [&id](const proto::Device& device) { return device.id == id; });
  return found != devices.end() ? &*found : nullptr;
}

bool is_machine_of(const Devices& devices, const proto::EndpointId& id) {
  const proto::Device* device = device_of(devices, id);
  return device != nullptr && device->kind == proto::DeviceKind::Agent;
}

base::Result<proto::RunAsPolicy> read_policy(SqliteConnection& conn, std::string_view network) {
  base::Result<std::optional<base::Bytes>> stored =
      conn.query("SELECT wire FROM run_as_policy WHERE network = ?1", network)
          .optional(detail::read_bytes_column<0>);
  if (!stored) {
    return std::move(stored.error()).context("reading the run-as policy of network {}", network);
  }
  const base::Bytes wire = stored->value_or(base::Bytes{});
  base::Result<proto::RunAsPolicy> policy = proto::decode_run_as_policy(wire);
  if (!policy) {
    return StoreError::invalid(run_as_unreadable(RUN_AS_POLICY_SUBJECT)).to_error();
  }
  return std::move(*policy);
}

// The policy as listings carry it: its stored form, or nothing when left out.
base::Result<std::vector<std::uint8_t>>
listed_policy(SqliteConnection& conn, std::string_view network, PolicyInListing policy) {
  if (policy == PolicyInListing::LeftOut) {
    return std::vector<std::uint8_t>{};
  }
  base::Result<proto::RunAsPolicy> read = read_policy(conn, network);
  if (!read) {
    return std::move(read.error());
  }
  base::Result<base::Bytes> wire = proto::encode_run_as_policy(*read);
  if (!wire) {
    return StoreError::invalid(run_as_unreadable(RUN_AS_POLICY_SUBJECT)).to_error();
  }
  return std::move(*wire);
}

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
base::Result<std::vector<T>> decodable(base::Result<std::vector<base::Bytes>> blobs) {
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
  return fmt::format(fmt::runtime(RUN_AS_UNREADABLE), subject);
}

base::Result<proto::RunAsPolicy> get_run_as_policy(Store& store, std::string_view network) {
  return read_policy(store.connection(), network);
}

base::Result<std::string> set_run_as_policy(Store& store, std::string_view network,
                                            const proto::RunAsEdit& edit,
                                            const proto::EndpointId& by, std::uint64_t now_ms) {
  SqliteConnection& conn = store.connection();
  if (base::Result<void> refused = detail::refuse_if_signed(conn, network); !refused) {
    return std::move(refused.error());
  }
  base::Result<Devices> devices = list_devices(store, network, now_ms);
  if (!devices) {
    return std::move(devices.error());
  }
  if (const proto::EndpointId* machine = machine_of_edit(edit);
      machine != nullptr && !is_machine_of(*devices, *machine)) {
    return StoreError::invalid(std::string(proto::NO_MACHINE_OF_NETWORK)).to_error();
  }
  base::Result<proto::RunAsPolicy> policy = read_policy(conn, network);
  if (!policy) {
    return std::move(policy.error());
  }
  const proto::MachineNames names = [&devices](const proto::EndpointId& id) {
    const proto::Device* device = device_of(*devices, id);
    return device != nullptr ? device->name : std::string(GONE_MACHINE);
  };
  base::Result<proto::RunAsEditResult> edited = proto::apply_run_as_edit(*policy, edit, names);
  if (!edited) {
    return StoreError::invalid(edited.error().message()).to_error();
  }
  base::Result<base::Bytes> wire = proto::encode_run_as_policy(edited->policy);
  if (!wire) {
    return StoreError::invalid(run_as_unreadable(RUN_AS_POLICY_SUBJECT)).to_error();
  }
  base::Result<void> written =
      conn.query("INSERT INTO run_as_policy (network, wire, set_by, set_ms) VALUES (?1, ?2, ?3, "
                 "?4) ON CONFLICT (network) DO UPDATE SET wire = excluded.wire, "
                 "set_by = excluded.set_by, set_ms = excluded.set_ms",
                 network, *wire, by.bytes(), now_ms)
          .execute();
  if (!written) {
    return std::move(written.error()).context("writing the run-as policy of network {}", network);
  }
  return std::move(edited->text);
}

base::Result<proto::RunAsOverview> list_run_as_reports(Store& store, std::string_view network,
                                                       PolicyInListing policy) {
  SqliteConnection& conn = store.connection();
  base::Result<std::vector<std::uint8_t>> wire = listed_policy(conn, network, policy);
  if (!wire) {
    return std::move(wire.error());
  }
  struct Stored {
    std::array<std::uint8_t, 32> device{};
    base::Bytes report;
  };
  base::Result<std::vector<Stored>> rows =
      conn.query("SELECT r.device, r.report FROM run_as_reports r JOIN devices d ON d.id = "
                 "r.device WHERE d.network = ?1 ORDER BY d.name",
                 network)
          .all([](const Row& row) -> base::Result<Stored> {
            base::Result<std::array<std::uint8_t, 32>> device = row.id32(0);
            if (!device) {
              return std::move(device.error());
            }
            base::Result<base::Bytes> report = row.bytes(1);
            if (!report) {
              return std::move(report.error());
            }
            return Stored{*device, std::move(*report)};
          });
  if (!rows) {
    return std::move(rows.error()).context("reading the run-as reports of network {}", network);
  }
  proto::RunAsOverview overview{std::move(*wire), {}};
  for (const Stored& row : *rows) {
    if (base::Result<proto::Report> report = proto::decode<proto::Report>(row.report)) {
      overview.reports.push_back({proto::EndpointId{row.device}, std::move(*report)});
    }
  }
  return overview;
}

base::Result<bool> put_run_as_report(Store& store, const proto::EndpointId& device,
                                     const proto::Report& report) {
  SqliteConnection& conn = store.connection();
  base::Result<std::optional<base::Bytes>> stored =
      conn.query("SELECT report FROM run_as_reports WHERE device = ?1", device.bytes())
          .optional(detail::read_bytes_column<0>);
  if (!stored) {
    return std::move(stored.error())
        .context("reading the run-as report of device {}", device.to_string());
  }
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
  base::Result<void> written =
      conn.query("INSERT INTO run_as_reports (device, report) VALUES (?1, ?2) "
                 "ON CONFLICT (device) DO UPDATE SET report = excluded.report",
                 device.bytes(), *encoded)
          .execute();
  if (!written) {
    return std::move(written.error())
        .context("writing the run-as report of device {}", device.to_string());
  }
  return before != report;
}

base::Result<SealedPasswords> list_sealed_passwords(Store& store, std::string_view network,
                                                    const proto::EndpointId& device,
                                                    PolicyInListing policy) {
  SqliteConnection& conn = store.connection();
  base::Result<std::vector<std::uint8_t>> wire = listed_policy(conn, network, policy);
  if (!wire) {
    return std::move(wire.error());
  }
  base::Result<std::vector<proto::Sealed>> sealed = decodable<proto::Sealed>(
      conn.query("SELECT sealed FROM run_as_sealed WHERE device = ?1 ORDER BY account",
                 device.bytes())
          .all(detail::read_bytes_column<0>));
  if (!sealed) {
    return std::move(sealed.error())
        .context("reading the sealed passwords of device {}", device.to_string());
  }
  return SealedPasswords{std::move(*wire), std::move(*sealed)};
}

base::Result<void> put_sealed_passwords(Store& store, std::string_view network,
                                        const std::vector<proto::Sealed>& sealed) {
  SqliteConnection& conn = store.connection();
  // Only the kinds matter here, not whether a device is past its age.
  base::Result<Devices> devices = list_devices(store, network, 0);
  if (!devices) {
    return std::move(devices.error());
  }
  for (const proto::Sealed& record : sealed) {
    if (!is_machine_of(*devices, record.machine)) {
      return StoreError::invalid(std::string(SEALED_TO_NO_MACHINE)).to_error();
    }
    if (record.sealed.size() > MAX_SEALED_PASSWORD_BYTES || record.account.empty() ||
        record.account.size() > MAX_SEALED_ACCOUNT_BYTES) {
      return StoreError::invalid(std::string(SEALED_PASSWORD_TOO_LONG)).to_error();
    }
  }
  return detail::with_deferred_transaction(conn, [&](SqliteConnection& tx) -> base::Result<void> {
    for (const proto::Sealed& record : sealed) {
      base::Result<base::Bytes> encoded = proto::encode(record);
      if (!encoded) {
        return StoreError::invalid(run_as_unreadable(RUN_AS_PASSWORD_SUBJECT)).to_error();
      }
      // An older version arriving late never replaces a newer one.
      base::Result<void> kept =
          tx.query("INSERT INTO run_as_sealed (device, account, version, sealed) VALUES (?1, "
                   "?2, ?3, ?4) ON CONFLICT (device, account) DO UPDATE SET version = "
                   "excluded.version, sealed = excluded.sealed WHERE version <= ?3",
                   record.machine.bytes(), record.account, record.version, *encoded)
              .execute();
      if (!kept) {
        return kept;
      }
    }
    return tx
        .query("DELETE FROM run_as_sealed WHERE rowid IN (SELECT rowid FROM run_as_sealed s "
               "WHERE (SELECT COUNT(*) FROM run_as_sealed o WHERE o.device = s.device AND "
               "o.account < s.account) >= ?1)",
               MAX_SEALED_PER_MACHINE)
        .execute();
  });
}

} // namespace quorvel::control
