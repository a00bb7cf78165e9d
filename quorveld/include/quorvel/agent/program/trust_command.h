#pragma once
// `quorveld trust` without an endpoint id: who decides about this machine. It prints whether
// the network's rules are signed, the version held, the fingerprint of the admins' devices
// that sign (to compare with `qv network trust` on one of them), whether a recovery code
// exists, the machine's problem with its rules and how many peers it trusts by itself. With
// `--reset` it forgets the saved signed rules instead, so the machine believes the next ones
// it hears of; a running agent notices the missing file by itself.

#include "quorvel/base/error.h"

#include <filesystem>
#include <functional>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::string_view TRUST_NO_NETWORK_LINE = "network: none";
// "{}" is the count of trusted_peers.
inline constexpr std::string_view TRUST_LOCAL_PEERS_LINE =
    "trusted peers of this machine alone: {}";
inline constexpr std::string_view TRUST_NOTHING_TO_FORGET =
    "this machine is not in a network, so there are no rules to forget";
// "{}" is the network's name.
inline constexpr std::string_view TRUST_FORGOTTEN_LINE =
    "this machine forgot the signed rules of {} and believes the next ones it hears of";
inline constexpr std::string_view TRUST_COMPARE_LINE =
    "compare their fingerprint with `qv network trust` on an admin's device: `quorveld trust`";
inline constexpr std::string_view TRUST_NO_RULES_LINE = "this machine has no signed rules";
// The network's name and this machine's name in it.
inline constexpr std::string_view TRUST_NETWORK_LINE = "network: {} (as {})";
inline constexpr std::string_view TRUST_SIGNED_LINE = "rules: signed, version {}";
inline constexpr std::string_view TRUST_FINGERPRINT_LINE = "fingerprint: {}";
inline constexpr std::string_view TRUST_SIGNED_BY_LINE = "signed by: {}";
inline constexpr std::string_view TRUST_RECOVERY_LINE = "recovery code: {}";
inline constexpr std::string_view TRUST_NOT_HELD_LINE =
    "rules: signed, but this machine does not have them yet";
inline constexpr std::string_view TRUST_NOT_SIGNED_LINE =
    "rules: not signed; this machine believes its control plane";
inline constexpr std::string_view TRUST_PROBLEM_LINE = "problem: {}";
inline constexpr std::string_view DELETING_SAVED_RULES = "deleting the saved rules";

// Deletes `signed_rules` of the folder: true when it was there, false when it was not. Fails
// with DELETING_SAVED_RULES over the system's error otherwise.
base::Result<bool> forget_saved_rules_file(const std::filesystem::path& state_folder);

// Hands each printed line (without its line feed) to `print`. Fails before printing anything
// when trusted_peers or control.toml cannot be read, with TRUST_NOTHING_TO_FORGET for a reset
// outside a network, and before the network line when the device key cannot be loaded or
// made or the control plane's id does not read.
base::Result<void> run_trust_command(const std::filesystem::path& state_folder, bool reset,
                                     const std::function<void(std::string_view)>& print);

} // namespace quorvel::agent
