#pragma once
// The running program's process id, for names that must differ between processes (temporary
// files beside a shared file), and the account it runs for.

#include <cstdint>

namespace quorvel::sys {

std::uint32_t current_process_id();

// The real user id of the process: the account of the person who started it.
std::uint32_t current_user_id();

// Whether the process acts as root (its effective user id is 0).
bool runs_as_root();

} // namespace quorvel::sys
