/*
 * Hands packets to a non-waiting write function, either on the calling thread or through one
 * background thread. offer writes a lone packet itself when nothing is queued or being written;
 * otherwise it copies packets into a byte queue, which run swaps out and writes as a batch. mu_
 * guards the queue and the flags, and writing_ and written_directly_ keep the two sides from
 * writing at once, so packets go out in the order they were accepted. The destructor stops and
 * joins the thread without emptying the queue first.
 */
#include "quorvel/net/network/packets/adapter_writer.h"

#include "quorvel/base/packet_awake.h"
#include "quorvel/sys/thread_name.h"

#include <utility>

namespace quorvel::net {

AdapterWriter::AdapterWriter(TryWrite try_write, std::string thread_name)
    : try_write_(std::move(try_write)) {
  thread_ = std::thread([this, name = std::move(thread_name)] {
    sys::name_current_thread(name);
    run();
  });
}

AdapterWriter::~AdapterWriter() {
  {
    const std::scoped_lock lock(mu_);
    stopping_ = true;
    // Ends the polling phase of run at once, which looks at this flag and not at stopping_.
    work_waiting_.store(true, std::memory_order_release);
  }
  work_.notify_one();
  thread_.join();
}

base::Result<std::size_t> AdapterWriter::offer(std::span<const base::ByteView> packets) {
  std::unique_lock lock(mu_);
  if (packets.size() == 1 && queued_sizes_.empty() && !writing_ && !written_directly_) {
    // Nothing can come before it: the writer starts no run while this write lasts.
    written_directly_ = true;
    lock.unlock();
    base::Result<std::size_t> wrote = try_write_(packets);
    lock.lock();
    written_directly_ = false;
    // Packets queued during the unlocked write could not wake the thread, as its wait condition
    // fails while written_directly_ is set. Without this second wake they would sit in the queue.
    const bool wake = asleep_ && !queued_sizes_.empty();
    lock.unlock();
    if (wake) {
      work_.notify_one();
    }
    return wrote;
  }
  std::size_t taken = 0;
  // Stops at the first packet that does not fit, so what is taken is an unbroken front part: if
  // three of ten fit, 3 is returned and the caller still holds the other seven.
  while (taken < packets.size() && queued_bytes_.size() + packets[taken].size() <= QUEUE_BYTES) {
    queued_bytes_.insert(queued_bytes_.end(), packets[taken].begin(), packets[taken].end());
    queued_sizes_.push_back(static_cast<std::uint32_t>(packets[taken].size()));
    ++taken;
  }
  if (taken > 0) {
    work_waiting_.store(true, std::memory_order_release);
  }
  const bool wake = asleep_ && taken > 0;
  lock.unlock();
  if (wake) {
    work_.notify_one();
  }
  return taken;
}

std::uint64_t AdapterWriter::written_by_thread() const {
  const std::scoped_lock lock(mu_);
  return written_by_thread_;
}

void AdapterWriter::run() {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> sizes;
  std::vector<base::ByteView> packets;
  auto last_run = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) {
      return;
    }
    if (queued_sizes_.empty() || written_directly_) {
      // As the loop threads do: a thread that has just carried packets polls a while before it
      // sleeps, so that a stream of them never waits for it to wake.
      if (std::chrono::steady_clock::now() - last_run < base::PACKET_AWAKE_WINDOW) {
        // Without the lock, which the loop takes for every run it offers.
        lock.unlock();
        do {
          std::this_thread::yield();
        } while (!work_waiting_.load(std::memory_order_acquire) &&
                 std::chrono::steady_clock::now() - last_run < base::PACKET_AWAKE_WINDOW);
        lock.lock();
        continue;
      }
      asleep_ = true;
      work_.wait(lock,
                 [this] { return stopping_ || (!queued_sizes_.empty() && !written_directly_); });
      asleep_ = false;
      continue;
    }
    // The swap takes the whole queue in one short step and gives offer the vectors emptied after
    // the last run, whose capacity is used again.
    bytes.swap(queued_bytes_);
    sizes.swap(queued_sizes_);
    work_waiting_.store(false, std::memory_order_relaxed);
    writing_ = true;
    lock.unlock();
    packets.clear();
    std::size_t at = 0;
    for (const std::uint32_t size : sizes) {
      // The views point into bytes, which must stay unchanged until write_all returns. Sizes 60
      // and 1400 give views starting at 0 and 60.
      packets.emplace_back(bytes.data() + at, size);
      at += size;
    }
    write_all(packets);
    bytes.clear();
    sizes.clear();
    last_run = std::chrono::steady_clock::now();
    lock.lock();
    writing_ = false;
    written_by_thread_ += packets.size();
  }
}

void AdapterWriter::write_all(std::span<const base::ByteView> packets) {
  while (!packets.empty()) {
    const base::Result<std::size_t> wrote = try_write_(packets);
    if (!wrote) {
      packets = packets.subspan(1); // refused: that packet alone is dropped
      continue;
    }
    packets = packets.subspan(*wrote);
    if (*wrote == 0) {
      {
        // Looked at before each pause, so that an adapter that stays full cannot hold up the join
        // in the destructor.
        const std::scoped_lock lock(mu_);
        if (stopping_) {
          return;
        }
      }
      std::this_thread::sleep_for(ROOM_RETRY);
    }
  }
}

} // namespace quorvel::net
