// The system layer on the real kernel and nft, each test in a network namespace of its own,
// with the resolver file and the state folder in a scratch folder.

#include "quorvel/net/network/linux_system/linux_net_system.h"

#include "../../addresses.h"

#include "quorvel/sys/firewall_rules.h"
#include "quorvel/sys/name_rules.h"
#include "quorvel/sys/route_table.h"
#include "quorvel/sys/system_commands.h"
#include "quorvel/sys/testing/network_namespace.h"
#include "quorvel/sys/testing/recorded_commands.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::net {
namespace {
namespace asio = boost::asio;
using sys::testing::in_new_network_namespace;
using sys::testing::json_output;
using sys::testing::run_here;
using testing::address;
using testing::net;

constexpr std::string_view RESOLVER_BEFORE = "nameserver 192.0.2.53\nsearch example.org\n";

class LinuxNetSystemTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the system layer needs root";
    }
    std::ofstream(resolver_) << RESOLVER_BEFORE;
  }

  // Runs `work` in a namespace of its own with a system layer in it.
  void in_namespace(const std::function<void(LinuxNetSystem&)>& work) {
    auto skipped = in_new_network_namespace([&] {
      LinuxNetSystem system(io_.get_executor(), runner_, places_);
      work(system);
    });
    if (skipped) {
      GTEST_SKIP() << *skipped;
    }
  }

  ChangeJournal journal() { return load_change_journal(places_.state_dir).value(); }

  asio::io_context io_;
  sys::ProcessCommandRunner runner_;
  base::testing::TempFolder folder_;
  std::filesystem::path resolver_ = folder_.path() / "resolv.conf";
  LinuxSystemPlaces places_{folder_.path() / "state", resolver_, folder_.path() / "network"};
};

// The addresses of the adapter as `ip -j addr` shows them, with their flags.
struct ShownAddress {
  std::string local;
  int prefix = 0;
  bool noprefixroute = false;
  bool never_preferred = false;
  friend auto operator<=>(const ShownAddress&, const ShownAddress&) = default;
  friend void PrintTo(const ShownAddress& a, std::ostream* out) {
    *out << a.local << "/" << a.prefix << (a.noprefixroute ? " noprefixroute" : "")
         << (a.never_preferred ? " never preferred" : "");
  }
};

std::vector<ShownAddress> shown_addresses(const nlohmann::json& link) {
  std::vector<ShownAddress> shown;
  for (const auto& info : link.value("addr_info", nlohmann::json::array())) {
    if (info.value("scope", "") == "link") {
      continue;
    }
    shown.push_back({info.value("local", ""), info.value("prefixlen", 0),
                     info.value("noprefixroute", false),
                     info.contains("preferred_life_time") && info["preferred_life_time"] == 0});
  }
  std::sort(shown.begin(), shown.end());
  return shown;
}

TEST_F(LinuxNetSystemTest, MakesTheAdapterWithItsFirstAndHostAddresses) {
  in_namespace([&](LinuxNetSystem& system) {
    auto adapter = system.create_adapter();
    ASSERT_TRUE(adapter) << adapter.error().chain_text();
    const std::vector<AdapterAddress> addresses{
        {address("198.18.16.7"), 20, sys::AddressUse::Source},
        {address("198.18.31.254"), 32, sys::AddressUse::NeverSource},
        {address("fd12:3456:789a::7"), 48, sys::AddressUse::Source},
        {address("fd12:3456:789a::35"), 128, sys::AddressUse::NeverSource},
    };
    for (const AdapterAddress& wanted : addresses) {
      auto added = system.add_adapter_address(wanted);
      ASSERT_TRUE(added) << added.error().chain_text();
    }
    const nlohmann::json links = json_output("ip -j addr show dev quorvel");
    ASSERT_TRUE(links.is_array() && links.size() == 1) << links.dump();
    EXPECT_EQ(links[0].value("mtu", 0), 1280);
    EXPECT_EQ(shown_addresses(links[0]), (std::vector<ShownAddress>{
                                             {"198.18.16.7", 20, false, false},
                                             {"198.18.31.254", 32, true, false},
                                             {"fd12:3456:789a::35", 128, true, true},
                                             {"fd12:3456:789a::7", 48, false, false},
                                         }));

    // The first address's network is the adapter's route; the loopback's is not.
    auto table = system.read_route_table(base::IpFamily::V4);
    ASSERT_TRUE(table) << table.error().chain_text();
    EXPECT_NE(std::find(table->begin(), table->end(), TableRoute{net("198.18.16.0", 20), true}),
              table->end());

    ASSERT_TRUE(system.remove_adapter_address(addresses[1]));
    ASSERT_TRUE(system.remove_adapter_address(addresses[3]));
    EXPECT_EQ(shown_addresses(json_output("ip -j addr show dev quorvel")[0]),
              (std::vector<ShownAddress>{{"198.18.16.7", 20, false, false},
                                         {"fd12:3456:789a::7", 48, false, false}}));

    // The device goes with its last holder.
    *adapter = nullptr;
    EXPECT_FALSE(run_here("ip link show dev quorvel"));
  });
}

TEST_F(LinuxNetSystemTest, TheKillSwitchIsJournalledBeforeItsChainAndGoesWithIt) {
  in_namespace([&](LinuxNetSystem& system) {
    ChangeJournal changes = journal();
    const KillSwitchSettings settings{false, {address("192.0.2.7")}, {net("198.18.16.0", 20)}};
    EXPECT_FALSE(system.kill_switch_in_force(settings));
    auto put = system.put_on_kill_switch(changes, settings);
    ASSERT_TRUE(put) << put.error().chain_text();
    EXPECT_TRUE(system.kill_switch_in_force(settings));
    EXPECT_EQ(journal().changes, (std::vector<Change>{Change{Change::KillSwitch{settings}}}));

    // Somebody took the chain away: the owner learns that it is no longer in force.
    ASSERT_TRUE(run_here("nft delete table inet quorvel"));
    EXPECT_FALSE(system.kill_switch_in_force(settings));
    ASSERT_TRUE(system.put_on_kill_switch(changes, settings));

    auto off = system.take_off_kill_switch(changes);
    ASSERT_TRUE(off) << off.error().chain_text();
    EXPECT_FALSE(system.kill_switch_in_force(settings));
    EXPECT_FALSE(run_here("nft list table inet quorvel"));
    EXPECT_FALSE(std::filesystem::exists(places_.state_dir / JOURNAL_FILE));
  });
}

// What an earlier run leaves behind: a bypass host route of our protocol through the LAN's
// gateway, our three chains, and the resolver file with our names in it.
void leave_changes_behind(const LinuxSystemPlaces& places, sys::CommandRunner& runner) {
  ASSERT_TRUE(run_here("ip link add eth0 type veth peer name eth1 && ip link set eth0 up && "
                       "ip link set eth1 up && "
                       "ip addr add 192.0.2.2/24 dev eth0 && "
                       "ip route add default via 192.0.2.1 dev eth0"));
  const unsigned eth0 = ::if_nametoindex("eth0");
  ASSERT_TRUE(
      sys::add_route({address("203.0.113.9"), 32, eth0, address("192.0.2.1"), std::nullopt, 1}));
  sys::FirewallRules firewall(runner);
  const std::vector<sys::AddressRange> ranges{sys::range_of(address("198.18.16.0"), 20)};
  ASSERT_TRUE(firewall.set_private_network_rule("quorvel", ranges));
  ASSERT_TRUE(firewall.set_strict_subnets(ranges));
  ASSERT_TRUE(firewall.put_on_kill_switch({ranges, {}, ranges, {}, {}}));
  auto edit = sys::plan_resolver_config(places.resolver_file, places.state_dir / RESOLVER_COPY_FILE,
                                        {address("198.18.31.254"), {}, {"corp.example"}, false});
  ASSERT_TRUE(edit);
  ASSERT_TRUE(sys::apply_file_edit(*edit, places.state_dir / RESOLVER_COPY_FILE));
}

bool has_chain(std::string_view chain) {
  return run_here("nft list chain inet quorvel " + std::string(chain));
}

std::size_t routes_of_our_protocol() {
  const nlohmann::json routes = json_output("ip -j route show table all proto 77");
  return routes.is_array() ? routes.size() : 99;
}

TEST_F(LinuxNetSystemTest, TheUndoFindsWhatAnEarlierRunLeftByTheJournalAndByItsMarks) {
  for (bool journal_lost : {false, true}) {
    SCOPED_TRACE(journal_lost ? "the journal was lost" : "the journal holds the changes");
    std::ofstream(resolver_) << RESOLVER_BEFORE;
    in_namespace([&](LinuxNetSystem& system) {
      ChangeJournal changes = journal();
      leave_changes_behind(places_, runner_);
      const std::string marked = base::testing::read_text(resolver_);
      ASSERT_TRUE(marked.starts_with("# Quorvel\n")) << marked;
      ASSERT_EQ(routes_of_our_protocol(), 1u);
      const Change kill_switch{Change::KillSwitch{{false, {}, {net("198.18.16.0", 20)}}}};
      if (!journal_lost) {
        changes.changes = {
            Change{Change::File{resolver_.string(), std::string(RESOLVER_BEFORE), marked}},
            Change{Change::Firewall{}}, Change{Change::ExitRoutes{{address("203.0.113.9")}}},
            kill_switch};
        ASSERT_TRUE(save_change_journal(changes));
      }

      auto undone = system.undo_system_changes(changes, false);
      ASSERT_TRUE(undone) << undone.error().chain_text();
      EXPECT_EQ(base::testing::read_text(resolver_), RESOLVER_BEFORE);
      EXPECT_EQ(routes_of_our_protocol(), 0u);
      EXPECT_FALSE(has_chain("input"));
      EXPECT_FALSE(has_chain("strict"));
      EXPECT_TRUE(has_chain("kill"));
      const std::vector<Change> kept =
          journal_lost ? std::vector<Change>{} : std::vector<Change>{kill_switch};
      EXPECT_EQ(changes.changes, kept);
      EXPECT_EQ(journal().changes, kept);

      // Asked to, the undo also takes the kill switch off, and with its last chain our table.
      ASSERT_TRUE(system.undo_system_changes(changes, true));
      EXPECT_FALSE(run_here("nft list table inet quorvel"));
      EXPECT_FALSE(std::filesystem::exists(places_.state_dir / JOURNAL_FILE));
    });
  }
}

TEST_F(LinuxNetSystemTest, AFailingStepOfTheUndoKeepsItsEntryAndTheLaterStepsStillRun) {
  sys::testing::RecordedCommands nft;
  nft.answer(base::Error("/usr/sbin/nft -f -: Error: Could not process rule"));
  auto skipped = in_new_network_namespace([&] {
    LinuxNetSystem system(io_.get_executor(), nft, places_);
    ChangeJournal changes = journal();
    changes.changes = {Change{Change::Firewall{}},
                       Change{Change::KillSwitch{{true, {address("192.0.2.7")}, {}}}}};
    auto undone = system.undo_system_changes(changes, true);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().chain_text(), "/usr/sbin/nft -f -: Error: Could not process rule");
    EXPECT_EQ(changes.changes, (std::vector<Change>{Change{Change::Firewall{}}}));
    EXPECT_EQ(nft.command_lines(), (std::vector<std::string>{
                                       "/usr/sbin/nft -f -", // input: fails
                                       "/usr/sbin/nft -f -", // kill
                                       "/usr/sbin/nft -j list table inet quorvel",
                                       "/usr/sbin/nft -f -", // strict
                                       "/usr/sbin/nft -j list table inet quorvel",
                                   }));
  });
  if (skipped) {
    GTEST_SKIP() << *skipped;
  }
}

} // namespace
} // namespace quorvel::net
