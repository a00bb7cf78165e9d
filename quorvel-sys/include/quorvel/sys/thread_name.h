#pragma once
// Naming the calling thread, so that process lists, debuggers and problem reports show what it
// does.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::sys {

// Names the calling thread; the system keeps at most 15 bytes of `name`. Nothing happens
// when it cannot be named. The thread also gets its stack for fatal signals
// (sys/fatal_signals.h), as the threads the tree starts are the ones it names.
void name_current_thread(std::string_view name);

// The calling thread's name: "main" for the program's main thread, "unnamed" for another thread
// that still bears the name it inherited from the program.
std::string current_thread_name();
// The same in `room`, allocating nothing (for a fatal signal's handler).
inline constexpr std::size_t THREAD_NAME_ROOM = 16;
std::string_view current_thread_name(std::span<char, THREAD_NAME_ROOM> room);

} // namespace quorvel::sys
