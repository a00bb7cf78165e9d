// The exit's bypass routes as the journal records them, on a real adapter in a network
// namespace of the test's own with a veth pair as the computer's way out.

#include "quorvel/net/network/routes/journalled_exit.h"

#include "../../addresses.h"
#include "veth_way_out.h"

#include "quorvel/sys/adapter_addresses.h"
#include "quorvel/sys/testing/network_namespace.h"
#include "quorvel/sys/tun_adapter.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace quorvel::net {
namespace {

using testing::address;

bool has_route(const nlohmann::json& routes, const std::string& destination) {
  for (const auto& route : routes) {
    if (route.value("dst", "") == destination && route.value("table", "main") == "main") {
      return true;
    }
  }
  return false;
}

TEST(JournalledExit, TheBypassAddressesAreJournalledAndTheirRoutesGoWithTheEntry) {
  base::testing::TempFolder folder;
  ChangeJournal journal{folder.path() / JOURNAL_FILE, {}};
  struct Seen {
    std::string failure;
    std::vector<Change> first_entries;
    nlohmann::json remade;
    nlohmann::json after;
  } seen;
  auto skipped = sys::testing::in_new_network_namespace([&] {
    boost::asio::io_context io;
    auto opened = testing::open_adapter_beside_veth(io);
    if (!opened) {
      seen.failure = opened.error().chain_text();
      return;
    }
    const unsigned tun = opened->adapter->interface_index();
    if (auto added = sys::add_adapter_address(tun, {address("100.64.0.1"), 20}); !added) {
      seen.failure = added.error().chain_text();
      return;
    }
    const RouteSources sources{address("100.64.0.1"), std::nullopt};
    ExitRoutesMade made =
        make_journalled_exit_routes(journal, tun, sources, {address("192.0.2.10")});
    seen.first_entries = journal.changes;
    // Another exit's addresses: the earlier bypass routes go first.
    made = make_journalled_exit_routes(journal, tun, sources, {address("192.0.2.20")});
    seen.remade = sys::testing::json_output("ip -j route show table all");
    auto taken = take_back_exit_routes(journal, tun);
    auto nothing_left = remove_exit_bypass_routes(journal);
    if (!taken || !nothing_left) {
      seen.failure = "taking the exit back failed";
      return;
    }
    seen.after = sys::testing::json_output("ip -j route show table all");
  });
  if (skipped) {
    GTEST_SKIP() << *skipped;
  }
  ASSERT_EQ(seen.failure, "");
  EXPECT_EQ(seen.first_entries,
            std::vector<Change>{Change{Change::ExitRoutes{{address("192.0.2.10")}}}});
  EXPECT_FALSE(has_route(seen.remade, "192.0.2.10")) << seen.remade.dump();
  EXPECT_TRUE(has_route(seen.remade, "192.0.2.20")) << seen.remade.dump();
  for (const char* gone : {"0.0.0.0/1", "128.0.0.0/1", "192.0.2.20"}) {
    EXPECT_FALSE(has_route(seen.after, gone)) << gone << " " << seen.after.dump();
  }
  EXPECT_TRUE(journal.changes.empty());
  EXPECT_FALSE(std::filesystem::exists(journal.path));
}

} // namespace
} // namespace quorvel::net
