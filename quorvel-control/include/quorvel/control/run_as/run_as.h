#pragma once
// Accounts for commands in the store, for networks whose rules the control plane keeps: the
// network's run-as policy, each machine's last report on it, and the passwords that admins'
// apps sealed to machines.
//
//     run_as_policy  network, wire (`encode_run_as_policy`: no bytes for the empty policy),
//                    set_by, set_ms
//     run_as_reports device, report (Report)
//     run_as_sealed  device, account, version, sealed (the whole Sealed record)
//
// The control plane never holds a password in the clear: it keeps and hands out the sealed
// bytes, which only the machine they are sealed to can open. Per machine at most
// `MAX_SEALED_PER_MACHINE` passwords are kept, those of the accounts first in text order.
// Every operation runs with the caller holding the store's lock.

#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/rules/run_as_uses.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/run_as_policy.h"
#include "quorvel/proto/run_as_report.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

// The refusal of a run-as value that cannot be read or written, with one of the subjects
// below in place of {}.
inline constexpr std::string_view RUN_AS_UNREADABLE =
    "{} about accounts for commands cannot be read";
inline constexpr std::string_view RUN_AS_POLICY_SUBJECT = "what is stored";
inline constexpr std::string_view RUN_AS_REPORT_SUBJECT = "a report";
inline constexpr std::string_view RUN_AS_PASSWORD_SUBJECT = "a password";

// `RUN_AS_UNREADABLE` about `subject`.
std::string run_as_unreadable(std::string_view subject);

// How a policy text names a machine scope whose device is no longer in the network.
inline constexpr std::string_view GONE_MACHINE = mesh::MACHINE_THAT_IS_GONE;
inline constexpr std::string_view SEALED_TO_NO_MACHINE =
    "a password is sealed to no machine of this network";
inline constexpr std::string_view SEALED_PASSWORD_TOO_LONG = "a sealed password is too long";

inline constexpr std::size_t MAX_SEALED_PASSWORD_BYTES = 1088;
inline constexpr std::size_t MAX_SEALED_ACCOUNT_BYTES = 64;
inline constexpr std::size_t MAX_SEALED_PER_MACHINE = 64;

// Whether a listing carries the network's policy beside its rows.
enum class PolicyInListing { Included, LeftOut };

// The network's policy; the empty policy when it has none. Fails with `Invalid` about what is
// stored when the stored bytes do not decode, or `Db`.
base::Result<proto::RunAsPolicy> get_run_as_policy(Store& store, std::string_view network);

// Applies an admin's `edit` to the network's policy and stores the result as set by `by` at
// `now_ms`; returns the text that describes the change for the activity log. Refuses, before
// anything is read or written: `SIGNED_RULES_REFUSAL` for a network with signed rules,
// `proto::NO_MACHINE_OF_NETWORK` for a use whose machine is not a machine of the network, and the
// edit's own refusal text; all `Invalid`. Also fails as `get_run_as_policy`.
base::Result<std::string> set_run_as_policy(Store& store, std::string_view network,
                                            const proto::RunAsEdit& edit,
                                            const proto::EndpointId& by, std::uint64_t now_ms);

// The policy in its stored form (empty when left out or empty) and the last report of each
// machine of the network, by device name. Reports that do not decode are left out. Fails as
// `get_run_as_policy` when the policy is included, or with `Db`.
base::Result<proto::RunAsOverview> list_run_as_reports(Store& store, std::string_view network,
                                                       PolicyInListing policy);

// Keeps `report` as the machine's last one; true unless it equals the stored report (a stored
// report that does not decode counts as none). Fails with `Invalid` about a report (a text
// that is not UTF-8) or `Db`.
base::Result<bool> put_run_as_report(Store& store, const proto::EndpointId& device,
                                     const proto::Report& report);

struct SealedPasswords {
  // The network's policy in its stored form; empty when left out or empty.
  std::vector<std::uint8_t> policy;
  // By account name; records that do not decode are left out.
  std::vector<proto::Sealed> sealed;

  friend bool operator==(const SealedPasswords&, const SealedPasswords&) = default;
};

// The passwords sealed to `device`, with the policy of `network` unless left out. Fails as
// `list_run_as_reports`.
base::Result<SealedPasswords> list_sealed_passwords(Store& store, std::string_view network,
                                                    const proto::EndpointId& device,
                                                    PolicyInListing policy);

// Keeps `sealed` in one transaction, all or nothing: a record replaces the stored one of its
// machine and account unless that one has a newer version, then each machine keeps the
// passwords of its first `MAX_SEALED_PER_MACHINE` accounts. Refuses the whole batch before
// writing when a record is sealed to no machine (kind agent) of the network
// (`SEALED_TO_NO_MACHINE`) or has more than `MAX_SEALED_PASSWORD_BYTES` sealed bytes or an
// account name outside 1 to `MAX_SEALED_ACCOUNT_BYTES` bytes (`SEALED_PASSWORD_TOO_LONG`);
// `Invalid` about a password for a text that is not UTF-8; else `Db`.
base::Result<void> put_sealed_passwords(Store& store, std::string_view network,
                                        const std::vector<proto::Sealed>& sealed);

} // namespace quorvel::control
