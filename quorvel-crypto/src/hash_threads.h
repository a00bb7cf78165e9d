#pragma once
// Helper threads for hashing one large input on several cores: BLAKE3's subtrees are
// independent, so their chaining values can be computed side by side and merged in order.
//
// One set of helpers serves the whole process; it starts on first use and is kept, since
// starting threads for each input would cost about as much as hashing it. The caller always
// works too and takes the parts one at a time like the helpers do, so it never waits for a
// helper that has not started: a helper that wakes late finds nothing left. While one input is
// being spread, a second caller hashes all of its own parts itself.

#include <cstddef>
#include <utility>

namespace quorvel::crypto::detail {

// Helpers beside the caller, one core each where the machine has them: waking seven still
// costs less than the parts they take from an input of 1 MiB (16 subtrees of 64 KiB).
inline constexpr std::size_t MAX_HASH_HELPERS = 7;

// Calls `work(context, i)` once for each i below `parts`, on the calling thread and the
// helpers, and returns when all calls have returned. `work` must be safe to run on several
// threads at once for different i.
void run_parts(std::size_t parts, void (*work)(const void* context, std::size_t part),
               const void* context);

template <class Work> void run_parts(std::size_t parts, const Work& work) {
  run_parts(
      parts,
      [](const void* context, std::size_t part) { (*static_cast<const Work*>(context))(part); },
      &work);
}

} // namespace quorvel::crypto::detail
