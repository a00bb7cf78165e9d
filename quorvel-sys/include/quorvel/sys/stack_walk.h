#pragma once
// The frames of the calling thread's stack, innermost first, with the names of their functions
// where the program's symbols give them: for the record of a failure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::sys {

struct StackFrame {
  // The frame's instruction address.
  std::uintptr_t address = 0;
  // The function's readable (demangled) name; empty when the symbols do not say.
  std::string name;
  // Where the function starts, when its name was found.
  std::optional<std::uintptr_t> function_start;
};

// Walks the calling thread's stack from the innermost frame outwards, at most `limit` frames.
// With `signal_context` (the machine context a signal handler was given) the walk starts at the
// interrupted instruction. Allocates; from a signal handler it is a best effort.
std::vector<StackFrame> walk_stack(std::size_t limit, const void* signal_context = nullptr);

} // namespace quorvel::sys
