#pragma once
// Waiting for a running control plane to have saved where it is reached, read from its
// database beside it.

#include <filesystem>
#include <string_view>

namespace quorvel::control::testing {

// Whether the addresses the control plane at `db` saved come to name `relay`; real time,
// bounded (about 30 s), for the server's first pass to get done.
bool saved_addresses_name(const std::filesystem::path& db, std::string_view relay);

} // namespace quorvel::control::testing
