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

// Changes in a child made by fork from the moment this was first called: state a fork copies
// (bytes drawn ahead from a random generator) belongs to the parent once it differs from what
// the state was made under. Cheap enough to ask on every use.
std::uint64_t fork_generation();

} // namespace quorvel::sys
