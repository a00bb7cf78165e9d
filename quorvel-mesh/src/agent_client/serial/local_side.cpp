/*
 * Makes the channels and stop flag a local side shares with the session, and ties their closing to
 * the life of the LocalSide that holds them.
 */
#include "quorvel/mesh/agent_client/serial/local_side.h"

#include <utility>

namespace quorvel::mesh {

LocalChannels LocalChannels::make(const boost::asio::any_io_executor& executor) {
  return LocalChannels{std::make_shared<LocalEventChannel>(executor, LOCAL_CHANNEL_SLOTS),
                       std::make_shared<LocalCommandChannel>(executor, LOCAL_CHANNEL_SLOTS),
                       std::make_shared<std::atomic<bool>>(false)};
}

void LocalChannels::close() const {
  // The flag goes first, so a task woken by the cancel below already finds it set.
  if (stop) {
    stop->store(true);
  }
  // Cancel wakes a writer that waits for a free slot; close refuses what comes later.
  if (events) {
    events->cancel();
    events->close();
  }
  if (commands) {
    commands->cancel();
    commands->close();
  }
}

LocalSide& LocalSide::operator=(LocalSide&& other) noexcept {
  if (this != &other) {
    // Closing before replacing lets whoever serves the old channels stop waiting.
    channels_.close();
    channels_ = std::move(other.channels_);
  }
  return *this;
}

LocalSide::~LocalSide() {
  channels_.close();
}

} // namespace quorvel::mesh
