/*
 * Checks the list's sort order, the names that records of an unknown peer take from other records
 * of the same device, and the conversion of a time to the computer's zone. The items come from the
 * fixture's item_of, with only the fields that matter to a test changed. The time zone test alters
 * the whole process's environment and puts it back at the end.
 */
#include "quorvel/desktop/activity/activity_item.h"

#include "activity_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using namespace activity_fixture;
using E = proto::AuditEvent;

ActivityItem item(std::uint64_t id, std::uint64_t time_ms) {
  ActivityItem it = item_of(E{E::Rejected{}});
  it.entry.id = id;
  it.entry.signed_record.record.time_ms = time_ms;
  return it;
}

TEST(ActivityListOrder, NewestFirstThenTheLaterStoredRecord) {
  std::vector<ActivityItem> items = {item(1, 500), item(3, 900), item(2, 900), item(4, 100)};
  // Records 3 and 2 share time 900, so the higher id goes first.
  std::sort(items.begin(), items.end(), newest_first);
  std::vector<std::uint64_t> ids;
  for (const ActivityItem& it : items) {
    ids.push_back(it.entry.id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 2, 1, 4}));
  // std::sort needs a strict ordering; a comparison that is true for an item and itself makes its
  // behaviour undefined.
  EXPECT_FALSE(newest_first(items[0], items[0]));
}

ActivityItem with_peer(std::optional<std::uint8_t> peer, bool unknown,
                       std::optional<std::string> device, std::optional<std::string> person) {
  ActivityItem it = item_of(E{E::Rejected{}});
  if (peer) {
    it.entry.signed_record.record.peer = endpoint(*peer);
  }
  it.peer_unknown = unknown;
  it.device_name = std::move(device);
  it.person_key = std::move(person);
  return it;
}

// The first unknown record stands before both known ones, so names must be gathered from the whole
// list before any are filled in. The later "laptop-renamed" then wins over "laptop". Peer 2 is
// known without a name, so its unknown record becomes known and loses its placeholder name.
TEST(FillUnknownPeers, UnknownPeersBorrowTheNamesOfTheLastKnownRecordOfTheSameDevice) {
  std::vector<ActivityItem> items = {
      with_peer(1, true, "010101010101", std::nullopt),
      with_peer(1, false, "laptop", "ada@example.com"),
      with_peer(1, false, "laptop-renamed", "ada@example.com"),
      // Known, but without a name: still resolves its peer.
      with_peer(2, false, std::nullopt, std::nullopt),
      with_peer(2, true, "020202020202", std::nullopt),
      // Nobody knows this one.
      with_peer(3, true, "030303030303", std::nullopt),
      // No peer id at all.
      with_peer(std::nullopt, true, "x", std::nullopt),
  };
  fill_unknown_peers(items);
  EXPECT_FALSE(items[0].peer_unknown);
  EXPECT_EQ(items[0].device_name, "laptop-renamed");
  EXPECT_EQ(items[0].person_key, "ada@example.com");
  EXPECT_FALSE(items[4].peer_unknown);
  EXPECT_EQ(items[4].device_name, std::nullopt);
  EXPECT_TRUE(items[5].peer_unknown);
  EXPECT_EQ(items[5].device_name, "030303030303");
  EXPECT_TRUE(items[6].peer_unknown);
  EXPECT_EQ(items[6].device_name, "x");
}

// The second item is known and named but has no peer id, so it cannot lend its name to peer 1.
TEST(FillUnknownPeers, WithoutKnownNamesNothingChanges) {
  std::vector<ActivityItem> items = {with_peer(1, true, "010101010101", std::nullopt),
                                     with_peer(std::nullopt, false, "laptop", std::nullopt)};
  const std::vector<ActivityItem> before = items;
  fill_unknown_peers(items);
  EXPECT_EQ(items, before);
}

TEST(LocalTimeOf, TakesTheComputersTimeZone) {
  const char* saved = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  // POSIX counts offsets westwards, so CET-1 is one hour ahead of UTC: 13:05:07 UTC becomes
  // 14:05:07 with an offset of 3600 seconds.
  setenv("TZ", "CET-1", 1);
  tzset();
  const LocalTime local = local_time_of(1'772'543'107'042);
  EXPECT_EQ(local, (LocalTime{2026, 3, 3, 14, 5, 7, 3600}));
  if (previous) {
    setenv("TZ", previous->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

} // namespace
} // namespace quorvel::desktop
