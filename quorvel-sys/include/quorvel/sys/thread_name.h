#pragma once
// Naming the calling thread, so that process lists and debuggers show what it does.

#include <string_view>

namespace quorvel::sys {

// Names the calling thread; the system keeps at most 15 bytes of `name`. Nothing happens
// when it cannot be named.
void name_current_thread(std::string_view name);

} // namespace quorvel::sys
