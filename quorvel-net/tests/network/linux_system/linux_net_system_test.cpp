// The system layer on the real kernel and nft, each test in a network namespace of its own,
// with the resolver file and the state folder in a scratch folder.

#include "quorvel/net/network/linux_system/linux_net_system.h"

#include "../../addresses.h"
#include "probe_sockets.h"

#include "quorvel/sys/firewall_rules.h"
#include "quorvel/sys/name_rules.h"
#include "quorvel/sys/route_table.h"
#include "quorvel/sys/system_commands.h"
#include "quorvel/sys/testing/network_namespace.h"
#include "quorvel/sys/testing/recorded_commands.h"

#include "quorvel/transport/testing/netns.h"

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
using testing::v4;
using testing::v6;

// The undo has to bring back exactly these bytes; its test compares the whole file with them.
constexpr std::string_view RESOLVER_BEFORE = "nameserver 192.0.2.53\nsearch example.org\n";

// Gives each test a state folder, a resolver file and a network folder under one temporary folder,
// and a runner for real commands. The system layer itself is built inside the new namespace by
// in_namespace, so a test does its work in the function it passes there. An ASSERT in that
// function leaves only the function, not the test.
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
      // Built after the switch, because a Linux socket belongs to the namespace it was opened in.
      LinuxNetSystem system(io_.get_executor(), runner_, places_);
      work(system);
    });
    // A value here is the reason for skipping. The skip returns from this helper only, so code
    // that a test puts after the call still runs.
    if (skipped) {
      GTEST_SKIP() << *skipped;
    }
  }

  // Read from disk at each call, so comparing it shows what was written and not what a test holds
  // in memory. Loading also makes the state folder.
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
  // Read from a preferred lifetime of 0: such an address is valid, but the kernel avoids it as the
  // source of new connections.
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
    // The kernel gives an interface its link-local address by itself, so it says nothing about the
    // calls under test.
    if (info.value("scope", "") == "link") {
      continue;
    }
    // A flag that is missing from the JSON reads as not set.
    shown.push_back({info.value("local", ""), info.value("prefixlen", 0),
                     info.value("noprefixroute", false),
                     info.contains("preferred_life_time") && info["preferred_life_time"] == 0});
  }
  // Sorted by the address as text, not by number, so fd12:3456:789a::35 comes before
  // fd12:3456:789a::7; expected lists have to follow that order.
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
    // 1280 bytes is the smallest MTU that IPv6 allows on a link.
    EXPECT_EQ(links[0].value("mtu", 0), 1280);
    // The host addresses carry noprefixroute, so the kernel adds no prefix route for them. Of the
    // two, only the IPv6 one also shows a zero preferred lifetime.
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
    // The journal still has the entry at this point, so the answer has to come from the firewall
    // and not from the journal.
    EXPECT_FALSE(system.kill_switch_in_force(settings));
    ASSERT_TRUE(system.put_on_kill_switch(changes, settings));

    auto off = system.take_off_kill_switch(changes);
    ASSERT_TRUE(off) << off.error().chain_text();
    EXPECT_FALSE(system.kill_switch_in_force(settings));
    // The kill chain was the last one, so our table goes too, and the emptied journal loses its
    // file.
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
  // This call and the next two make the chains that has_chain later looks for: input, strict and
  // kill.
  ASSERT_TRUE(firewall.set_private_network_rule("quorvel", ranges));
  ASSERT_TRUE(firewall.set_strict_subnets(ranges));
  ASSERT_TRUE(firewall.put_on_kill_switch("quorvel", {ranges, {}, ranges, {}, {}}));
  // The edit is planned and applied in two steps that name the same copy file in the state folder.
  // That folder is there already, because the test loaded the journal first.
  auto edit = sys::plan_resolver_config(places.resolver_file, places.state_dir / RESOLVER_COPY_FILE,
                                        {address("198.18.31.254"), {}, {"corp.example"}, false});
  ASSERT_TRUE(edit);
  ASSERT_TRUE(sys::apply_file_edit(*edit, places.state_dir / RESOLVER_COPY_FILE));
}

bool has_chain(std::string_view chain) {
  // False also when nft itself fails, so the test pairs the missing chains with one that must
  // still be there.
  return run_here("nft list chain inet quorvel " + std::string(chain));
}

std::size_t routes_of_our_protocol() {
  const nlohmann::json routes = json_output("ip -j route show table all proto 77");
  // 99 matches neither expected count, so output that is no list fails the test instead of passing
  // as zero routes.
  return routes.is_array() ? routes.size() : 99;
}

TEST_F(LinuxNetSystemTest, TheUndoFindsWhatAnEarlierRunLeftByTheJournalAndByItsMarks) {
  // Both rounds use the same folders: the first ends with the journal file deleted, so the second
  // starts without one. Opening the resolver file for writing truncates it and so resets its text.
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
      // With the journal, every planted change but the strict chain has its entry. Without it the
      // undo has only the marks to go by: the first line of the resolver file, the protocol of the
      // route and the names in our table.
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
      // The undo was called with false, so the kill switch goes on blocking in both rounds, with
      // an entry or without.
      EXPECT_TRUE(has_chain("kill"));
      const std::vector<Change> kept =
          journal_lost ? std::vector<Change>{} : std::vector<Change>{kill_switch};
      // Memory and disk have to agree: the finished entries are gone from both, and a kill switch
      // entry stays in both.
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
    // Built here and not by in_namespace, which would use the real nft. The namespace is still
    // needed, as the undo also works on the kernel's routes.
    LinuxNetSystem system(io_.get_executor(), nft, places_);
    ChangeJournal changes = journal();
    changes.changes = {Change{Change::Firewall{}},
                       Change{Change::KillSwitch{{true, {address("192.0.2.7")}, {}}}}};
    auto undone = system.undo_system_changes(changes, true);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().chain_text(), "/usr/sbin/nft -f -: Error: Could not process rule");
    // The failed removal keeps the Firewall entry, while the kill switch, handled after it, is off
    // and forgotten.
    EXPECT_EQ(changes.changes, (std::vector<Change>{Change{Change::Firewall{}}}));
    // Each removal that worked is followed by a listing of the table, the failed first one is not:
    // five commands for three chains.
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

// A LAN beside the computer: a namespace of its own, joined to the test's by the veth pair
// eth7 (here: 10.99.0.2/24, fd99::2/64) and eth8 (there: .1, ::1), whose host sends the private
// networks' ranges to the computer's LAN addresses. The computer checks the source of what
// arrives strictly.
class LanBeside {
public:
  LanBeside() {
    // The && chain stops at the first failure, so made() is true only when every command worked.
    // It has to run in the test's namespace, because eth7 is made in the current one. With nodad
    // the IPv6 addresses are usable at once, without the wait for duplicate address detection.
    made_ = run_here("ip netns add " + name_) &&
            run_here("ip link add eth7 type veth peer name eth8 netns " + name_ +
                     " && ip addr add 10.99.0.2/24 dev eth7 && "
                     "ip addr add fd99::2/64 dev eth7 nodad && ip link set eth7 up && "
                     "echo 1 > /proc/sys/net/ipv4/conf/all/rp_filter && "
                     "echo 1 > /proc/sys/net/ipv4/conf/eth7/rp_filter") &&
            run_here("ip -n " + name_ + " link set lo up && ip -n " + name_ +
                     " addr add 10.99.0.1/24 dev eth8 && ip -n " + name_ +
                     " addr add fd99::1/64 dev eth8 nodad && ip -n " + name_ +
                     " link set eth8 up && ip -n " + name_ +
                     " route add 198.19.64.0/20 via 10.99.0.2 && ip -n " + name_ +
                     " route add fd12:3456:789a::/48 via fd99::2");
  }
  LanBeside(const LanBeside&) = delete;
  LanBeside& operator=(const LanBeside&) = delete;
  // Also clears up after a constructor that got only half way. Deleting the namespace takes eth8
  // with it, and a veth pair goes as a whole.
  ~LanBeside() { run_here("ip netns del " + name_); }

  bool made() const { return made_; }

  // Whether a probe that the LAN's host sends to `to` with `type` comes to `listener`, a
  // socket of the computer's bound there: the host sends it, then a marker to the computer's
  // LAN address, and once the marker is there the probe is there or never comes.
  bool reaches(const testing::SocketAddress& to, int type, const sys::FileDescriptor& listener) {
    const bool sent = transport::testing::NamespacePair::in_namespace(name_, [&] {
      // A connection attempt for a stream, one datagram otherwise. The datagram's socket is bound
      // to the unspecified address of the target's family, so the kernel picks the source.
      sys::FileDescriptor probe = type == SOCK_STREAM
                                      ? testing::start_connection(to)
                                      : testing::bound_socket(SOCK_DGRAM, unspecified(to), 0);
      if (type == SOCK_DGRAM) {
        testing::send_from(probe, to);
      }
      // IPv4 even for an IPv6 probe: the marker goes to the computer's LAN address, which the
      // private network rule leaves open.
      sys::FileDescriptor marker = testing::bound_socket(SOCK_DGRAM, address("10.99.0.1"), 0);
      testing::send_from(marker, testing::socket_address(address("10.99.0.2"), MARKER_PORT));
    });
    // The full wait is used up only when the marker is lost; otherwise this returns as soon as it
    // arrives.
    EXPECT_TRUE(sent && testing::readable(marker_, HUNG_MS)) << "the marker never came";
    // An old marker left in the socket would end the next probe's wait too early.
    testing::drain(marker_);
    const bool reached = testing::readable(listener, 0);
    if (type == SOCK_STREAM) {
      while (testing::readable(listener, 0)) {
        // The temporary closes each accepted connection at once. Emptying the queue keeps this
        // probe from counting as the next one.
        sys::FileDescriptor(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      }
    } else {
      testing::drain(listener);
    }
    return reached;
  }

private:
  static constexpr std::uint16_t MARKER_PORT = 9;
  static constexpr int HUNG_MS = 60'000;

  static base::IpAddress unspecified(const testing::SocketAddress& to) {
    return base::IpAddress::unspecified(to.storage.ss_family == AF_INET ? base::IpFamily::V4
                                                                        : base::IpFamily::V6);
  }

  // Named namespaces are visible to the whole system, so the process id keeps two runs apart.
  std::string name_ = "quorvel-lan-" + std::to_string(::getpid());
  bool made_ = false;
  sys::FileDescriptor marker_ = testing::bound_socket(SOCK_DGRAM, address("0.0.0.0"), MARKER_PORT);
};

TEST_F(LinuxNetSystemTest, TheLanReachesNothingOnThePrivateAddressesNorHearsFromThem) {
  in_namespace([&](LinuxNetSystem& system) {
    auto adapter = system.create_adapter();
    ASSERT_TRUE(adapter) << adapter.error().chain_text();
    // The network's first addresses and its resolver's.
    for (const AdapterAddress& wanted : std::vector<AdapterAddress>{
             {address("198.19.64.1"), 20, sys::AddressUse::Source},
             {address("198.19.79.254"), 32, sys::AddressUse::NeverSource},
             {address("fd12:3456:789a::7"), 48, sys::AddressUse::Source},
             {address("fd12:3456:789a::35"), 128, sys::AddressUse::NeverSource}}) {
      ASSERT_TRUE(system.add_adapter_address(wanted));
    }
    LanBeside lan;
    ASSERT_TRUE(lan.made()) << "cannot make the LAN with iproute2";

    struct Service {
      const char* name;
      int type;
      const char* address;
      std::uint16_t port;
    };
    const Service services[] = {
        {"a web server on the private address", SOCK_STREAM, "198.19.64.1", 8090},
        {"the resolver", SOCK_DGRAM, "198.19.79.254", 53},
        {"a web server on the private IPv6 address", SOCK_STREAM, "fd12:3456:789a::7", 8090},
        {"the resolver on IPv6", SOCK_DGRAM, "fd12:3456:789a::35", 53},
    };
    std::vector<sys::FileDescriptor> listeners;
    for (const Service& service : services) {
      listeners.push_back(
          testing::bound_socket(service.type, address(service.address), service.port));
      ASSERT_GE(listeners.back().get(), 0) << service.name;
    }
    // What the computer sends from its private addresses out of its LAN interface.
    struct Leaving {
      const char* from;
      const char* to;
    };
    const Leaving leaving[] = {{"198.19.64.1", "10.99.0.1"}, {"fd12:3456:789a::7", "fd99::1"}};
    const auto send_out = [](const Leaving& way) {
      return testing::send_from(testing::bound_socket(SOCK_DGRAM, address(way.from), 0, "eth7"),
                                testing::socket_address(address(way.to), 9));
    };

    // Without our rule the kernel takes all of it: a host of the LAN is as good as a member.
    for (std::size_t i = 0; i < std::size(services); ++i) {
      SCOPED_TRACE(services[i].name);
      // Without this round the false results below would prove little, as a broken probe looks the
      // same as a blocked one.
      EXPECT_TRUE(
          lan.reaches(testing::socket_address(address(services[i].address), services[i].port),
                      services[i].type, listeners[i]));
    }

    ChangeJournal changes = journal();
    auto set = system.set_private_network_rule(
        changes, {{PrivateNetwork{v4("198.19.64.0"), v6("fd12:3456:789a::")}}});
    ASSERT_TRUE(set) << set.error().chain_text();
    EXPECT_TRUE(system.private_network_rule_present());
    for (std::size_t i = 0; i < std::size(services); ++i) {
      SCOPED_TRACE(services[i].name);
      // Has to come before the local connection below: that one is left waiting at the listener
      // and would count as a probe that got through.
      EXPECT_FALSE(
          lan.reaches(testing::socket_address(address(services[i].address), services[i].port),
                      services[i].type, listeners[i]));
      // The computer itself still reaches its own services, over loopback.
      const testing::SocketAddress here =
          testing::socket_address(address(services[i].address), services[i].port);
      sys::FileDescriptor own =
          services[i].type == SOCK_STREAM
              ? testing::start_connection(here)
              : testing::bound_socket(SOCK_DGRAM, address(services[i].address), 0);
      if (services[i].type == SOCK_DGRAM) {
        EXPECT_EQ(testing::send_from(own, here), testing::Sent::Through);
      }
      EXPECT_TRUE(testing::readable(listeners[i], 60'000));
    }
    for (const Leaving& way : leaving) {
      SCOPED_TRACE(way.from);
      EXPECT_STREQ(testing::sent_text(send_out(way)), "dropped");
    }

    // Without the rule the private addresses answer the LAN again.
    ASSERT_TRUE(system.remove_private_network_rule(changes));
    for (const Leaving& way : leaving) {
      EXPECT_STREQ(testing::sent_text(send_out(way)), "through");
    }
  });
}

// The computer's LAN interface eth7 (10.99.0.2/24, fd99::2/64) with its default routes through
// 10.99.0.1 and fd99::1, whose link-local address is usable at once.
bool make_lan_interface() {
  // New interfaces take over the default setting when they are made, so it is changed before the
  // link is added.
  return run_here("echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad && "
                  "ip link add eth7 type veth peer name eth8 && ip link set eth8 up && "
                  "ip link set eth7 up && ip addr add 10.99.0.2/24 dev eth7 && "
                  "ip addr add fd99::2/64 dev eth7 nodad && "
                  "ip route add default via 10.99.0.1 dev eth7 && "
                  "ip -6 route add default via fd99::1 dev eth7");
}

// One datagram of a table, sent from a socket bound to the LAN interface: from where (an
// address, a port) to where (an address, a port), and what the firewall does with it.
struct Datagram {
  const char* name;
  const char* from;
  std::uint16_t from_port;
  const char* to;
  std::uint16_t to_port;
  const char* want;
};

std::string send_datagram(const Datagram& datagram) {
  const sys::FileDescriptor socket =
      testing::bound_socket(SOCK_DGRAM, address(datagram.from), datagram.from_port, "eth7");
  // The interface is given for the target too, because link-local targets such as fe80::1 and
  // ff02::1:2 are ambiguous without one.
  return testing::sent_text(testing::send_from(
      socket, testing::socket_address(address(datagram.to), datagram.to_port, "eth7")));
}

TEST_F(LinuxNetSystemTest, TheKillSwitchLetsOutOnlyDhcpOnTheLinkAndNothingFromThePrivateAddresses) {
  in_namespace([&](LinuxNetSystem& system) {
    ASSERT_TRUE(make_lan_interface()) << "cannot make a veth pair with iproute2";
    auto adapter = system.create_adapter();
    ASSERT_TRUE(adapter) << adapter.error().chain_text();
    // Sockets in the table below bind to these addresses, so the adapter must have them first.
    ASSERT_TRUE(system.add_adapter_address({address("198.18.16.7"), 20, sys::AddressUse::Source}));
    ASSERT_TRUE(
        system.add_adapter_address({address("fd12:3456:789a::7"), 48, sys::AddressUse::Source}));
    ChangeJournal changes = journal();
    // Neither the local network nor any address is allowed, so whatever gets through does so by
    // the kill switch's own exceptions.
    const KillSwitchSettings settings{
        false, {}, {net("198.18.16.0", 20), net("fd12:3456:789a::", 48)}};
    auto put = system.put_on_kill_switch(changes, settings);
    ASSERT_TRUE(put) << put.error().chain_text();
    EXPECT_TRUE(system.kill_switch_in_force(settings));

    const Datagram datagrams[] = {
        // A socket bound to the private address and to the LAN interface.
        {"private address out of the LAN", "198.18.16.7", 0, "10.99.0.1", 9, "dropped"},
        {"private IPv6 address out of the LAN", "fd12:3456:789a::7", 0, "fd99::1", 9, "dropped"},
        {"DHCP to a far server", "0.0.0.0", 68, "198.51.100.7", 67, "dropped"},
        {"DHCPv6 to a far server", "::", 546, "2001:db8::7", 547, "dropped"},
        {"DHCP from another port", "0.0.0.0", 5000, "10.99.0.1", 67, "dropped"},
        {"DHCP broadcast", "0.0.0.0", 68, "255.255.255.255", 67, "through"},
        {"DHCP to the LAN's server", "0.0.0.0", 68, "10.99.0.1", 67, "through"},
        {"DHCP to a link-local server", "0.0.0.0", 68, "169.254.0.1", 67, "through"},
        {"DHCPv6 to the servers' multicast address", "::", 546, "ff02::1:2", 547, "through"},
        {"DHCPv6 to a link-local server", "::", 546, "fe80::1", 547, "through"},
        {"DHCPv6 to the LAN's server", "::", 546, "fd99::1", 547, "through"},
    };
    for (const Datagram& datagram : datagrams) {
      SCOPED_TRACE(datagram.name);
      EXPECT_EQ(send_datagram(datagram), datagram.want);
    }

    // The computer moves to another LAN, and the kill switch follows it to the new DHCP server.
    ASSERT_TRUE(run_here("ip addr del 10.99.0.2/24 dev eth7 && ip addr add 10.98.0.2/24 dev eth7 "
                         "&& ip route add default via 10.98.0.1 dev eth7"));
    // The settings are the same, but the chain was built for the old LAN's network, so it does not
    // count as in force until it is put on anew.
    EXPECT_FALSE(system.kill_switch_in_force(settings));
    ASSERT_TRUE(system.put_on_kill_switch(changes, settings));
    EXPECT_TRUE(system.kill_switch_in_force(settings));
    const Datagram moved[] = {
        {"DHCP to the new LAN's server", "0.0.0.0", 68, "10.98.0.1", 67, "through"},
        {"DHCP to the old LAN's server", "0.0.0.0", 68, "10.99.0.1", 67, "dropped"},
    };
    for (const Datagram& datagram : moved) {
      SCOPED_TRACE(datagram.name);
      EXPECT_EQ(send_datagram(datagram), datagram.want);
    }

    ASSERT_TRUE(system.take_off_kill_switch(changes));
    // The same table again, the dropped rows included: all of it leaves, so the drops were the
    // kill switch's doing.
    for (const Datagram& datagram : datagrams) {
      SCOPED_TRACE(datagram.name);
      EXPECT_EQ(send_datagram(datagram), "through");
    }
  });
}

TEST_F(LinuxNetSystemTest, StrictSubnetsMayLieInsideEachOther) {
  in_namespace([&](LinuxNetSystem& system) {
    ASSERT_TRUE(make_lan_interface()) << "cannot make a veth pair with iproute2";
    auto set = system.set_strict_subnets(
        {net("10.77.1.0", 24), net("10.77.1.1", 32), net("10.77.2.0", 24), net("10.77.2.0", 24),
         net("10.77.3.0", 24), net("fd77:1::", 64), net("fd77:1::1", 128)});
    ASSERT_TRUE(set) << set.error().chain_text();
    const Datagram datagrams[] = {
        {"the host inside the network", "0.0.0.0", 0, "10.77.1.1", 9, "dropped"},
        {"the network around it", "0.0.0.0", 0, "10.77.1.9", 9, "dropped"},
        {"a network given twice", "0.0.0.0", 0, "10.77.2.9", 9, "dropped"},
        {"the network right after it", "0.0.0.0", 0, "10.77.3.9", 9, "dropped"},
        {"beside them", "0.0.0.0", 0, "10.77.4.9", 9, "through"},
        {"the IPv6 host inside its network", "::", 0, "fd77:1::1", 9, "dropped"},
        {"the IPv6 network around it", "::", 0, "fd77:1::9", 9, "dropped"},
        {"beside the IPv6 network", "::", 0, "fd77:2::9", 9, "through"},
    };
    for (const Datagram& datagram : datagrams) {
      SCOPED_TRACE(datagram.name);
      EXPECT_EQ(send_datagram(datagram), datagram.want);
    }
  });
}

} // namespace
} // namespace quorvel::net
