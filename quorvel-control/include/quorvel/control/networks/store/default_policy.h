#pragma once
// The first access rule of a new network, as the command line chooses it and the store writes
// it.

namespace quorvel::control {

enum class DefaultPolicy {
  // From "role:admin" to "*", every permission.
  AdminOnly,
  // None.
  DenyAll,
  // From "*" to "*", every permission.
  AllowAll,
};

} // namespace quorvel::control
