#pragma once
// Packets for the adapter, written on a thread of their own while they come in runs.
//
// A write into the adapter is where the system takes the packets in: its TCP receives them,
// acknowledges them, wakes the program that reads them and sends what their answers let it
// send, all on the writing thread. On the helper's one loop thread that work stood in turn with
// reading the next packets from the pipe and the adapter, and it set how fast the private
// network carried a TCP stream. A writer thread takes runs of packets from the loop and writes
// them while the loop reads the next ones. A lone packet that finds the writer with nothing to do
// is written at once on the caller's thread, so that an echo waits for no thread to wake.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::net {

class AdapterWriter {
public:
  // Writes packets from the front of the list without waiting: how many, fewer when the adapter
  // has no room at the moment; fails when the adapter refuses the first of them. Called on the
  // writer's thread, and on the caller's for a lone packet.
  using TryWrite = std::function<base::Result<std::size_t>(std::span<const base::ByteView>)>;

  // What may wait for the writer besides the run it writes, in packets' bytes: far more than a
  // run the loop hands over.
  static constexpr std::size_t QUEUE_BYTES = 1 << 20;
  // How long the writer waits before it tries again an adapter that had no room.
  static constexpr std::chrono::microseconds ROOM_RETRY{50};

  AdapterWriter(TryWrite try_write, std::string thread_name);
  // Stops the thread; packets still waiting are dropped.
  ~AdapterWriter();
  AdapterWriter(const AdapterWriter&) = delete;
  AdapterWriter& operator=(const AdapterWriter&) = delete;

  // Takes packets from the front of the list without waiting: how many, fewer than given when
  // the queue has no room for more. A lone packet while the writer has nothing queued and is not
  // writing is written at once, with the adapter's own answer (a refusal or no room). A packet
  // the adapter refuses later, on the writer's thread, is dropped.
  base::Result<std::size_t> offer(std::span<const base::ByteView> packets);

  // Packets the writer's thread handed to the adapter, refused ones among them; for tests.
  std::uint64_t written_by_thread() const;

private:
  void run();
  void write_all(std::span<const base::ByteView> packets);

  TryWrite try_write_;

  mutable std::mutex mu_;
  std::condition_variable work_;
  std::vector<std::uint8_t> queued_bytes_;  // guarded by mu_
  std::vector<std::uint32_t> queued_sizes_; // guarded by mu_
  bool writing_ = false;                    // guarded by mu_: the thread writes a run
  bool written_directly_ = false;           // guarded by mu_: a caller writes a lone packet
  bool asleep_ = false;                     // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::uint64_t written_by_thread_ = 0;     // guarded by mu_
  // Set under mu_ while packets wait or the writer is to stop; the polling writer reads it
  // without the lock, so that it never holds back the loop's offers.
  std::atomic<bool> work_waiting_{false};

  std::thread thread_;
};

} // namespace quorvel::net
