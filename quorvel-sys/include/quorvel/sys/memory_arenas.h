#pragma once
// How many heaps the allocator keeps for the threads of a program.

namespace quorvel::sys {

// Has the allocator share at most `arenas` heaps among all threads, unless whoever runs the
// program chose a number with the allocator's own setting (MALLOC_ARENA_MAX), which holds.
// Memory freed on one thread is then reused by the others instead of staying with the heap of
// the thread that once held it.
void limit_memory_arenas(int arenas);

} // namespace quorvel::sys
