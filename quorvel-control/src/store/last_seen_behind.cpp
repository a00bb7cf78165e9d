/*
 * Collects last-seen times in a map with one entry per device, and writes them to `devices`
 * together. The caller drives it: it calls `write` once `keep` returns true, as nothing here
 * writes on its own.
 */
#include "store/last_seen_behind.h"

#include "store/sqlite_connection.h"
#include "store/transaction.h"

namespace quorvel::control::detail {

bool LastSeenBehind::keep(const proto::EndpointId& id, std::uint64_t now_ms) {
  // Later times do not move this start, even for the same device.
  if (times_.empty()) {
    oldest_ms_ = now_ms;
  }
  times_.insert_or_assign(id, now_ms);
  const auto delay = static_cast<std::uint64_t>(LAST_SEEN_WRITE_DELAY.count());
  // The first test stops the unsigned subtraction from wrapping when the clock has gone back.
  return now_ms >= oldest_ms_ && now_ms - oldest_ms_ >= delay;
}

std::optional<std::uint64_t> LastSeenBehind::kept(const proto::EndpointId& id) const {
  if (const auto found = times_.find(id); found != times_.end()) {
    return found->second;
  }
  return std::nullopt;
}

base::Result<void> LastSeenBehind::write(SqliteConnection& conn) {
  if (times_.empty()) {
    return {};
  }
  base::Result<void> written =
      with_immediate_transaction(conn, [this](SqliteConnection& tx) -> base::Result<void> {
        for (const auto& [id, seen_ms] : times_) {
          if (base::Result<void> set =
                  tx.query("UPDATE devices SET last_seen_ms = ?2 WHERE id = ?1", id.bytes(),
                           seen_ms)
                      .execute();
              !set) {
            return set;
          }
        }
        return {};
      });
  // Cleared only on success.
  if (written) {
    times_.clear();
  }
  return written;
}

} // namespace quorvel::control::detail
