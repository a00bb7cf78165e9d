/*
 * Follows last-seen times from the moment a store keeps them in memory until they reach the
 * database file. A kept time shows in that store's own reads at once, and later calls, an explicit
 * write or closing the store put it on disk. The fixture therefore looks from two sides, `read`
 * through a store and `on_disk` through the separate connection `db_`. Times are passed in as
 * arguments, so nothing here has to sleep.
 */
#include "store/last_seen_behind.h"
#include "store/transaction.h"

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/store/settings.h"

#include "../network_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using detail::LAST_SEEN_WRITE_DELAY;
using testing::device_id;
using testing::NetworkStoreTest;
using testing::OFFICE;

// The tests place their times around this bound: a kept time plus `DELAY_MS - 1` does not write
// yet, plus `DELAY_MS` does.
constexpr std::uint64_t DELAY_MS = LAST_SEEN_WRITE_DELAY.count();

class LastSeenBehindTest : public NetworkStoreTest {
protected:
  // Both rows must exist before a time can reach the file. The killed-writer test relies on device
  // 1 being the one named "nas": it sets tags by name and reads them by id.
  LastSeenBehindTest() {
    add_device(device_id(1), OFFICE, "nas");
    add_device(device_id(2), OFFICE, "laptop", "client");
  }

  // The time in the file, as another connection reads it.
  std::optional<std::int64_t> on_disk(const proto::EndpointId& id) {
    SQLite::Statement select(db_, "SELECT last_seen_ms FROM devices WHERE id = ?1");
    select.bind(1, id.bytes().data(), static_cast<int>(id.bytes().size()));
    EXPECT_TRUE(select.executeStep());
    // NULL means that no time was ever written, which a plain integer read would turn into 0.
    if (select.getColumn(0).isNull()) {
      return std::nullopt;
    }
    return select.getColumn(0).getInt64();
  }

  // The time this store's reads show.
  std::optional<std::uint64_t> read(Store& store, const proto::EndpointId& id) {
    // The first `value()` unwraps the result, the second the optional device, so a missing device
    // throws here.
    return get_device(store, id, 0).value().value().device.last_seen_ms;
  }
};

TEST_F(LastSeenBehindTest, KeptTimesAreReadAtOnceAndWrittenTogetherASecondLater) {
  const std::uint64_t t0 = 50'000;
  ASSERT_TRUE(set_device_last_seen(store_, device_id(1), t0).has_value());
  // One millisecond short of the delay since `t0`, so this is kept as well and nothing is written.
  ASSERT_TRUE(set_device_last_seen(store_, device_id(2), t0 + DELAY_MS - 1).has_value());
  EXPECT_EQ(read(store_, device_id(1)), t0);
  EXPECT_EQ(read(store_, device_id(2)), t0 + DELAY_MS - 1);
  const std::vector<proto::Device> listed = list_devices(store_, OFFICE, 0).value();
  // Picks the expected time by id, so the order of the list does not matter.
  for (const proto::Device& device : listed) {
    EXPECT_EQ(device.last_seen_ms, device.id == device_id(1) ? t0 : t0 + DELAY_MS - 1);
  }
  EXPECT_FALSE(on_disk(device_id(1)).has_value());
  EXPECT_FALSE(on_disk(device_id(2)).has_value());

  // A second after the oldest kept time, every kept time is written, the newest of each device.
  ASSERT_TRUE(set_device_last_seen(store_, device_id(2), t0 + DELAY_MS).has_value());
  // The call just made first replaced the time kept for device 2 and then set off the write, so
  // device 2 goes straight to `t0 + DELAY_MS`, while device 1 gets the `t0` it was left with.
  EXPECT_EQ(on_disk(device_id(1)), static_cast<std::int64_t>(t0));
  EXPECT_EQ(on_disk(device_id(2)), static_cast<std::int64_t>(t0 + DELAY_MS));

  // The owner's once-a-second call writes what check-ins left, and so does closing the store.
  ASSERT_TRUE(set_device_last_seen(store_, device_id(1), t0 + DELAY_MS + 10).has_value());
  // The delay counts from the oldest time kept since the last write, not from `t0`. This one is
  // the first kept since then, so it waits.
  EXPECT_EQ(on_disk(device_id(1)), static_cast<std::int64_t>(t0));
  ASSERT_TRUE(write_last_seen_behind(store_).has_value());
  EXPECT_EQ(on_disk(device_id(1)), static_cast<std::int64_t>(t0 + DELAY_MS + 10));
  {
    Store other = testing::must_open(path_);
    ASSERT_TRUE(set_device_last_seen(other, device_id(2), t0 + 5 * DELAY_MS).has_value());
    // However far ahead the time is, it is the first one `other` keeps, so nothing is due before
    // the block ends and closes that store.
    EXPECT_EQ(on_disk(device_id(2)), static_cast<std::int64_t>(t0 + DELAY_MS));
  }
  EXPECT_EQ(on_disk(device_id(2)), static_cast<std::int64_t>(t0 + 5 * DELAY_MS));
  // A device without a row is no failure, kept or written.
  ASSERT_TRUE(set_device_last_seen(store_, device_id(9), t0 + 6 * DELAY_MS).has_value());
  EXPECT_TRUE(write_last_seen_behind(store_).has_value());
}

TEST_F(LastSeenBehindTest, KeptTimesWaitWhileAnotherOperationHoldsATransaction) {
  ASSERT_TRUE(set_device_last_seen(store_, device_id(1), 1000).has_value());
  // The callback ignores its argument and goes through `store_`, whose connection is the one
  // holding the transaction. By its time a write is due, yet it must not happen inside someone
  // else's transaction.
  base::Result<void> inside = detail::with_immediate_transaction(
      store_.connection(), [&](detail::SqliteConnection&) -> base::Result<void> {
        return set_device_last_seen(store_, device_id(2), 1000 + DELAY_MS);
      });
  ASSERT_TRUE(inside.has_value()) << inside.error().chain_text();
  // The transaction has ended by now, so a write made as part of it would be visible here.
  EXPECT_FALSE(on_disk(device_id(2)).has_value());
  // The next call outside a transaction makes up for it: device 1 is written with this newer time,
  // device 2 with the one kept meanwhile.
  ASSERT_TRUE(set_device_last_seen(store_, device_id(1), 1000 + DELAY_MS + 1).has_value());
  EXPECT_EQ(on_disk(device_id(1)), static_cast<std::int64_t>(1000 + DELAY_MS + 1));
  EXPECT_EQ(on_disk(device_id(2)), static_cast<std::int64_t>(1000 + DELAY_MS));
}

// A control plane killed while check-ins come in, every device once every tenth of a second,
// between changes it acknowledges: every acknowledged change is in the file, and no device's
// time is more than a second older than its last check-in.
TEST_F(LastSeenBehindTest, KilledWriterLosesAtMostTheLastSecondOfLastSeenTimes) {
  constexpr std::uint64_t T0 = 1'700'000'000'000;
  constexpr std::uint64_t STEP_MS = 100;
  // 55 steps of 100 ms put the last check-in at T0 + 5400, long enough for several writes to fall
  // due on the way.
  constexpr int STEPS = 55;
  const std::vector<proto::EndpointId> devices = {device_id(1), device_id(2)};

  // The writer reports failure by returning without calling `ready`, which it calls only after the
  // last step.
  testing::kill_writer_when_ready([&](const std::function<void()>& ready) {
    base::Result<Store> store = open_store(path_);
    if (!store) {
      return;
    }
    for (int step = 0; step < STEPS; ++step) {
      for (const proto::EndpointId& id : devices) {
        if (!set_device_last_seen(*store, id, T0 + step * STEP_MS)) {
          return;
        }
      }
      const std::string key = "step" + std::to_string(step);
      // Each step adds its own tag and removes the one before, so only "t54" is left at the end.
      // Step 0 removes "t-1", which was never there.
      const std::vector<std::string> added = {"t" + std::to_string(step)};
      const std::vector<std::string> removed = {"t" + std::to_string(step - 1)};
      if (!put_setting(*store, key, "done") ||
          !set_device_tags(*store, OFFICE, "nas", added, removed, T0 + step * STEP_MS)) {
        return;
      }
    }
    ready();
  });

  Store store = testing::must_open(path_);
  for (int step = 0; step < STEPS; ++step) {
    EXPECT_EQ(get_setting(store, "step" + std::to_string(step)).value(), "done") << step;
  }
  EXPECT_EQ(get_device(store, device_id(1), T0).value().value().device.tags,
            std::vector<std::string>{"t" + std::to_string(STEPS - 1)});
  // With a delay of 1000 ms, the time on disk must lie between T0 + 4400 and T0 + 5400.
  const std::uint64_t last = T0 + (STEPS - 1) * STEP_MS;
  for (const proto::EndpointId& id : devices) {
    // Read from the file through `db_`, so a time kept in memory by `store` could not pass for a
    // stored one.
    const std::optional<std::int64_t> stored = on_disk(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_GE(*stored, static_cast<std::int64_t>(last - DELAY_MS));
    EXPECT_LE(*stored, static_cast<std::int64_t>(last));
  }
}

} // namespace
} // namespace quorvel::control
