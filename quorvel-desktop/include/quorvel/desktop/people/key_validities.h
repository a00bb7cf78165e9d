#pragma once
// How long a new key or invitation may stay valid, as the dialogs that make them offer it.

#include "quorvel/proto/device.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::desktop {

// An admin's key lasts at most seven days.
inline constexpr std::uint64_t ADMIN_KEY_LONGEST_SECS = 604'800;

// One offered validity; 0 seconds stands for no expiry.
struct ValidityChoice {
  std::uint64_t seconds = 0;
  std::string label;
  friend bool operator==(const ValidityChoice&, const ValidityChoice&) = default;
};

// An offered validity, which a caller may list without a label to keep it out.
struct OfferedValidity {
  std::uint64_t seconds = 0;
  std::optional<std::string> label;
};

// The offered validities that have a label, in their order; for a key that makes admins (`role`
// Admin) only those of 1 to `ADMIN_KEY_LONGEST_SECS` seconds, since such a key may neither last
// for ever nor longer than a week.
std::vector<ValidityChoice> key_validity_choices(std::span<const OfferedValidity> offered,
                                                 proto::MemberRole role);

} // namespace quorvel::desktop
