#pragma once
// Naming the calling thread, so that process lists, debuggers and problem reports show what it
// does.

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

} // namespace quorvel::sys
