#pragma once
// What a child of this process starts with: standard input, output and error and the
// descriptors it is handed, nothing more. The tree opens its own descriptors close-on-exec, but
// libraries and the standard library's file streams do not always, and a command holding one
// keeps what it reaches across the account boundary (the agent's log, its connections).

#include <spawn.h>

namespace quorvel::sys::detail {

// For a child between fork and exec, once the handed descriptors are in their places below
// `first_unhanded`: makes every descriptor from `first_unhanded` on close-on-exec, so that a
// pipe kept for reporting a failed exec still works until the exec. Only system calls, safe in
// the copy of a threaded process; kernels without close_range are served from /proc.
void close_unhanded_on_exec(int first_unhanded) noexcept;

// The same for posix_spawn: added after the actions that put the handed descriptors in place.
void close_unhanded_on_spawn(posix_spawn_file_actions_t& actions, int first_unhanded);

} // namespace quorvel::sys::detail
