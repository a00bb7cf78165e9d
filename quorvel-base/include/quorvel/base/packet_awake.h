#pragma once
// Loops that carry the private network's packets keep polling for a while after a packet
// before they sleep.
//
// An echo crosses four programs each way (the network helper and the network service on one
// side, the agent and its helper on the other), on two threads in the service and the agent, and
// waking a thread that sleeps costs more than the work it then does: on a virtual machine its
// processor sleeps with it, and each of the dozen wake-ups of an echo added tens of
// microseconds. The answer comes back through the same threads within a millisecond or so, so a
// thread that has just carried a packet polls its loop for `PACKET_AWAKE_WINDOW` before it
// sleeps: an echo then wakes only the threads on its way out. A loop that carries no packets
// never polls, one that carries a stream of them rarely sleeps, and a packet now and then costs
// each thread on its way at most the window's worth of processor time.

#include <boost/asio/io_context.hpp>

#include <chrono>

namespace quorvel::base {

// Long enough for an echo's answer to find the threads of its way out still awake (half a
// millisecond was not: most answers came back to sleeping threads).
inline constexpr std::chrono::microseconds PACKET_AWAKE_WINDOW{2000};

// Says that the handler running on this thread carried a packet of the private network.
void note_packet_work();

// Runs `io` on the calling thread until it stops or runs out of work, as `io.run()` does, but
// polls it rather than sleeping for `PACKET_AWAKE_WINDOW` after a handler that noted packet work.
void run_awake_after_packets(boost::asio::io_context& io);

} // namespace quorvel::base
