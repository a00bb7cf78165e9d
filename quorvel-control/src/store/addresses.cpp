/*
 * Picks a network's address ranges at random and numbers its devices, keeping both in the
 * database. Numbers are handed out upwards from `next_host`, and gaps below it are filled only
 * when nothing from there to the maximum is free.
 */
#include "store/addresses.h"

#include <array>
#include <optional>
#include <set>

namespace quorvel::control::detail {

base::Result<void> draw_address_ranges(SqliteConnection& conn, std::string_view network,
                                       const RandomSource& random) {
  std::array<std::uint8_t, 6> r{};
  if (base::Result<void> drawn = fill_random(r, random); !drawn) {
    return drawn;
  }
  // Gives 1 to 30: a byte of 200 leaves 20, so block 21, whose range starts at 198.19.80.0.
  const std::uint32_t block = 1 + r[0] % IPV4_RANGE_COUNT;
  const std::int64_t v4 = IPV4_RANGES_BASE + block * IPV4_RANGE_SIZE;
  // The five remaining bytes follow 0xfd: 01 02 03 04 05 give 0xfd0102030405.
  std::int64_t v6 = 0xfd;
  for (std::size_t i = 1; i < r.size(); ++i) {
    v6 = (v6 << 8) | r[i];
  }
  return conn
      .query("UPDATE networks SET range_v4 = ?2, range_v6 = ?3 WHERE id = ?1", network, v4, v6)
      .execute();
}

base::Result<void> assign_host_number(SqliteConnection& conn, std::string_view network,
                                      base::ByteView device) {
  base::Result<std::int64_t> next =
      conn.query("SELECT next_host FROM networks WHERE id = ?1", network)
          .one(read_integer_column<0>);
  if (!next) {
    return std::move(next.error());
  }
  std::optional<std::int64_t> host;
  // Numbers that admins gave out in signed rules lie ahead of `next_host` without moving it;
  // those still held are passed over.
  std::int64_t candidate = *next;
  // The increment still runs after a free number is found, so `candidate` ends one past it: with
  // `next_host` at 5 and 5 held, the device gets 6 and 7 is stored.
  for (; !host && candidate <= MAX_HOST_NUMBER; ++candidate) {
    base::Result<bool> held =
        conn.query("SELECT 1 FROM devices WHERE network = ?1 AND host = ?2 AND id != ?3", network,
                   candidate, device)
            .exists();
    if (!held) {
      return std::move(held.error());
    }
    if (!*held) {
      host = candidate;
    }
  }
  if (candidate != *next) {
    if (base::Result<void> moved =
            conn.query("UPDATE networks SET next_host = ?2 WHERE id = ?1", network, candidate)
                .execute();
        !moved) {
      return moved;
    }
  }
  // With 1, 2 and 4 in use this picks 3. With every number in use `host` stays empty, and the
  // device is stored without one rather than the call failing.
  if (!host) {
    base::Result<std::vector<std::int64_t>> used =
        conn.query("SELECT host FROM devices WHERE network = ?1 AND host IS NOT NULL", network)
            .all(read_integer_column<0>);
    if (!used) {
      return std::move(used.error());
    }
    const std::set<std::int64_t> taken(used->begin(), used->end());
    for (std::int64_t number = 1; number <= MAX_HOST_NUMBER; ++number) {
      if (!taken.contains(number)) {
        host = number;
        break;
      }
    }
  }
  return conn.query("UPDATE devices SET host = ?2 WHERE id = ?1", device, host).execute();
}

} // namespace quorvel::control::detail
