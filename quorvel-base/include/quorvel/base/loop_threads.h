#pragma once
// The size of a program's event loop.
//
// The programs that carry the private network's packets (the network helper, the network
// service and the agent) hand every packet from one coroutine to the next several times, and a
// hand-off that lands on another thread wakes that thread. On a loop with a thread per core
// nearly every hand-off wakes one, and those wake-ups, not the work, set how fast a packet
// crosses; their loops run on one thread instead (blocking work has its pool either way).
// The agent's loop also serves files, terminals and screens; with a thread per core it carried
// the private network's TCP at about half the rate it did on two. Even on two, each program's
// threads woke some ten thousand times a second each and waited for a processor longer than
// they ran; on one, a packet handed to the next coroutine waits in the same thread's queue, their
// wake-ups fall several-fold and the TCP is faster again.

namespace quorvel::base {

// The threads of the loop of a program that carries packets (see `run_main_task`).
inline constexpr unsigned PACKET_LOOP_THREADS = 1;

} // namespace quorvel::base
