#pragma once
// How many files, sockets among them, the process may hold open at once. A service starts with
// the system's small default (1024 on most machines) under a far higher ceiling that only the
// process itself may use; a program that holds a socket per conversation it carries raises
// its own limit to that ceiling.

#include <cstdint>

namespace quorvel::sys {

// Raises the process's limit of open files to the ceiling it may reach, and gives the limit
// in force afterwards. Never fails: a limit that cannot be raised stays as it was.
std::uint64_t raise_open_file_limit();

// In a child between fork and exec: gives the program it starts the limit this process
// started with. Programs started for people may size tables by the limit, and select() cannot
// take a descriptor past 1024. Only system calls run here, so it is safe after a fork.
void give_child_the_starting_open_file_limit() noexcept;

} // namespace quorvel::sys
