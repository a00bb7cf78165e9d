#pragma once
// Devices' last-seen times, kept in memory and written behind, all in one transaction.
//
// Every check-in records when its device was last connected. Committing each such time on its
// own costs a flush of the disk per check-in, which bounds a network's check-ins to the disk's
// flush rate; so they are kept here and written together no more than a second after the oldest
// of them was kept. A crash loses at most that second of last-seen times. Everything else the
// store writes is committed, and reaches the disk, before the operation returns.

#include "quorvel/control/store/store_error.h"

#include "quorvel/proto/endpoint_id.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace quorvel::control::detail {

class SqliteConnection;

// How long a kept last-seen time may wait before it is written.
inline constexpr std::chrono::milliseconds LAST_SEEN_WRITE_DELAY{1000};

class LastSeenBehind {
public:
  // Keeps `now_ms` as the device's last-seen time, over any kept before. Returns whether the
  // kept times are due to be written: the oldest of them was kept `LAST_SEEN_WRITE_DELAY` or
  // longer before `now_ms`.
  bool keep(const proto::EndpointId& id, std::uint64_t now_ms);

  // The device's time kept and not yet written.
  std::optional<std::uint64_t> kept(const proto::EndpointId& id) const;

  // Writes every kept time in one transaction on `conn`, which must not be inside one, and
  // forgets them. Fails with `Db`; the times stay kept for the next write then.
  base::Result<void> write(SqliteConnection& conn);

private:
  std::unordered_map<proto::EndpointId, std::uint64_t> times_;
  // When the oldest of `times_` was kept, in the callers' milliseconds.
  std::uint64_t oldest_ms_ = 0;
};

} // namespace quorvel::control::detail
