#pragma once
// The person's settings of the private network on this computer, kept as marker files in the
// service's state folder: an empty file whose presence is the value. A marker exists when the
// file system gives its metadata; any failure counts as absent.

#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorvel::network {

inline constexpr std::string_view OFF_MARKER = "off";               // the private network is off
inline constexpr std::string_view OWN_NAMES_MARKER = "own-names";   // the network's names not used
inline constexpr std::string_view SUBNETS_MARKER = "subnets";       // subnets on
inline constexpr std::string_view NO_SUBNETS_MARKER = "no-subnets"; // subnets off, before `subnets`
inline constexpr std::string_view STRICT_SUBNETS_MARKER = "strict-subnets";
inline constexpr std::string_view TRUST_HTTPS_MARKER = "trust-https";
inline constexpr std::string_view EXIT_ON_MARKER = "exit-on"; // the exit's kill switch holds

// The subnets setting: the person's choice, or none yet (the packet engine's default applies).
enum class SubnetsChoice : std::uint8_t { Off = 0, On = 1, NotChosen = 2 };

bool marker_exists(const std::filesystem::path& state_dir, std::string_view name);

// `on`: writes the empty file (created or truncated); off: deletes it, a missing file being no
// error. Fails with "writing <path>" around the system's error.
base::Result<void> set_marker_file(const std::filesystem::path& state_dir, std::string_view name,
                                   bool on);

// Off when `no-subnets` exists, else on when `subnets` exists, else not chosen.
SubnetsChoice read_subnets_choice(const std::filesystem::path& state_dir);

} // namespace quorvel::network
