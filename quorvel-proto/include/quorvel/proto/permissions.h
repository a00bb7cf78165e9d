#pragma once
// The permissions that a device may hold on a machine, one at a time and as a set.
//
// A `Permission` travels as its variant index (0 Exec .. 6 Usb); `Permissions`, the form that
// access rules and audit records carry, is one byte whose bit i stands for the permission of
// index i, so 0x7F is all seven.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::proto {

// What the agent requires of the asking device before it runs a request.
enum class Permission { Exec, Shell, Read, Write, Screen, Device, Usb };
constexpr std::uint32_t variant_count(Permission) {
  return 7;
}

// The permission's word in texts: "exec", "shell", "read", "write", "screen", "device", "usb".
std::string_view to_string(Permission permission);

// A set of permissions as access rules and audit records carry it: one byte, bit i for the
// permission of index i.
struct Permissions {
  std::uint8_t bits = 0;

  constexpr bool contains(Permission permission) const { return (bits & bit_of(permission)) != 0; }
  constexpr void insert(Permission permission) { bits |= bit_of(permission); }

  static constexpr std::uint8_t bit_of(Permission permission) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(permission));
  }

  friend bool operator==(const Permissions&, const Permissions&) = default;
};

inline constexpr Permissions ALL_PERMISSIONS{0x7f};

// The text of a set in activity records and refusals: "all" for all seven, "none" for none,
// else the names in permission order joined by "," without spaces ("exec,write").
std::string permission_set_text(Permissions set);

} // namespace quorvel::proto
