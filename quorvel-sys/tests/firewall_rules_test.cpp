// The firewall's chains made with the system's nft in a network namespace of the test's own,
// and what they let through: a UDP send or a TCP connect that an output rule drops fails at
// once with EPERM, so one namespace shows what leaves.

#include "quorvel/sys/firewall_rules.h"

#include "quorvel/sys/testing/network_namespace.h"
#include "quorvel/sys/testing/recorded_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::sys {
namespace {

base::IpAddress at(std::string_view text) {
  return base::IpAddress::parse(text).value();
}

// Both ends belong to the range: span("::", "::") is a single address.
AddressRange span(std::string_view first, std::string_view last) {
  return {at(first), at(last)};
}

// Other stands for a failure that is not the firewall's, such as a missing route, so that it
// cannot pass for a drop.
enum class Sent { Through, Dropped, Other };

// Sends one UDP datagram to `address`:`port`, from the address the routes choose.
Sent send_udp(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  const ssize_t sent = ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // Kept before close(), which may change errno.
  const int code = errno;
  ::close(fd);
  // The code counts just when the send failed; after a success errno may hold an old value.
  return sent == 1 ? Sent::Through : code == EPERM ? Sent::Dropped : Sent::Other;
}

// Connects over TCP to a listener of the test's own at `address`:`port`, an address of this
// namespace: a connection that an output rule lets through is made at once on the local path,
// one whose first packet it drops never is.
Sent connect_tcp(const char* address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  // The listener has to stand before the connect, or the connection would be refused with no rule
  // involved. Nothing accepts it: the kernel completes the handshake for a listening socket by
  // itself.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      ::listen(listener, 1) != 0) {
    ::close(listener);
    // The address is not one of this namespace, or the port is taken: this says nothing about the
    // rules.
    return Sent::Other;
  }
  // Non-blocking, so that a connect whose first packet vanishes returns at once and the wait can
  // be bounded below.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  Sent outcome = Sent::Other;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    outcome = Sent::Through;
  } else if (errno == EPERM) {
    outcome = Sent::Dropped;
  } else if (errno == EINPROGRESS) {
    // The local path answers within a moment; the bound only ends the wait for a dropped one.
    pollfd ready{fd, POLLOUT, 0};
    // Starts at 0, but a timed-out poll() ends the condition before it is looked at.
    int error = 0;
    socklen_t length = sizeof error;
    // A socket turns writable when its connect fails as well, so SO_ERROR has to tell success from
    // failure.
    const bool answered = ::poll(&ready, 1, 1000) == 1 &&
                          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                          error == 0;
    outcome = answered ? Sent::Through : Sent::Dropped;
  }
  ::close(fd);
  ::close(listener);
  return outcome;
}

// The kill switch with the LAN allowed and 10.99.0.1 reachable: loopback stays out of both the
// local and the far ranges.
KillSwitchRanges kill_switch_allowing_lan() {
  KillSwitchRanges ranges;
  ranges.local4 = {span("0.0.0.0", "126.255.255.255"), span("128.0.0.0", "255.255.255.255")};
  ranges.local6 = {span("::", "::"), span("::2", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")};
  // Loopback, the local networks and 10.99.0.1 are not far.
  ranges.far4 = {span("0.0.0.0", "9.255.255.255"),      span("11.0.0.0", "126.255.255.255"),
                 span("128.0.0.0", "169.253.255.255"),  span("169.255.0.0", "172.15.255.255"),
                 span("172.32.0.0", "192.167.255.255"), span("192.169.0.0", "223.255.255.255"),
                 span("240.0.0.0", "255.255.255.254")};
  // Besides ::1 the gaps are fc00:: to fdff:… (unique local), fe80:: to febf:… (link-local) and
  // everything from ff00:: on (multicast).
  ranges.far6 = {span("::", "::"), span("::2", "fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
                 span("fe00::", "fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
                 span("fec0::", "feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")};
  ranges.near6 = ranges.far6;
  return ranges;
}

// The kill switch without the LAN, with only 10.99.0.1 reachable.
KillSwitchRanges kill_switch_allowing(std::string_view allowed_before,
                                      std::string_view allowed_after) {
  // Just far4 changes; the local ranges and those for IPv6 stay as they are with the LAN allowed.
  KillSwitchRanges ranges = kill_switch_allowing_lan();
  ranges.far4 = {span("0.0.0.0", allowed_before), span(allowed_after, "126.255.255.255"),
                 span("128.0.0.0", "255.255.255.255")};
  return ranges;
}

// Takes the kill switch through its life in one namespace: off, on with the LAN, emptied from
// outside, on again without the LAN, and removed twice. The sends between the steps show what each
// state lets out.
TEST(FirewallRules, TheKillSwitchDropsWhatLeavesOutsideItsAllowedAddresses) {
  // Each result starts at a value its check rejects, such as Other or `in_force_after_flush =
  // true`, so a step that did not run cannot pass.
  struct Seen {
    std::string failure;
    Sent before = Sent::Other;
    Sent before_tcp = Sent::Other;
    Sent far_udp = Sent::Other;
    Sent far_tcp = Sent::Other;
    Sent allowed_udp = Sent::Other;
    Sent allowed_tcp = Sent::Other;
    Sent lan_dns = Sent::Other;
    Sent lan_udp = Sent::Other;
    Sent loopback = Sent::Other;
    bool in_force = false;
    bool in_force_after_flush = true;
    bool in_force_again = false;
    Sent lan_after_change = Sent::Other;
    Sent off = Sent::Other;
    bool table_gone = false;
  } seen;
  auto skipped = testing::in_new_network_namespace([&seen] {
    if (!testing::run_here("ip link add eth7 type veth peer name eth8 && ip link set eth8 up && "
                           "ip link set eth7 up && ip addr add 10.99.0.2/24 dev eth7 && "
                           "ip route add default via 10.99.0.1 dev eth7 && "
                           // Listeners of the test stand for a far server and the allowed one.
                           "ip addr add 198.51.100.7/32 dev eth8 && "
                           "ip addr add 10.99.0.1/32 dev eth8")) {
      seen.failure = "cannot make a veth pair with iproute2";
      return;
    }
    ProcessCommandRunner runner;
    FirewallRules firewall(runner);
    // The far address must be reachable over UDP and TCP first, or the drops below would prove
    // nothing.
    seen.before = send_udp("198.51.100.7", 9);
    seen.before_tcp = connect_tcp("198.51.100.7", 80);
    if (auto on = firewall.put_on_kill_switch("quorvel", kill_switch_allowing_lan()); !on) {
      seen.failure = on.error().chain_text();
      return;
    }
    seen.far_udp = send_udp("198.51.100.7", 9);
    seen.far_tcp = connect_tcp("198.51.100.7", 80);
    seen.lan_udp = send_udp("10.99.0.5", 9);
    seen.allowed_tcp = connect_tcp("10.99.0.1", 80);
    // DNS is dropped even to an address whose port 80 was just reached: port 53 has stricter
    // ranges than the rest.
    seen.lan_dns = send_udp("10.99.0.1", 53);
    seen.loopback = send_udp("127.0.0.1", 9);
    // An error while asking counts as the unwanted answer, here and in the later questions, so it
    // fails the check.
    seen.in_force = firewall.chain_in_force(FirewallChain::Kill).value_or(false);
    // The chain still exists after this but has no rules, so looking for its name alone would
    // wrongly report it in force.
    testing::run_here("nft flush chain inet quorvel kill");
    seen.in_force_after_flush = firewall.chain_in_force(FirewallChain::Kill).value_or(true);
    // Without the LAN only the allowed address is reachable; the chain is replaced whole.
    if (auto on =
            firewall.put_on_kill_switch("quorvel", kill_switch_allowing("10.99.0.0", "10.99.0.2"));
        !on) {
      seen.failure = on.error().chain_text();
      return;
    }
    seen.in_force_again = firewall.chain_in_force(FirewallChain::Kill).value_or(false);
    seen.lan_after_change = send_udp("10.99.0.5", 9);
    seen.allowed_udp = send_udp("10.99.0.1", 9);
    auto removed = firewall.remove_chain(FirewallChain::Kill);
    // The second removal finds no chain and must succeed all the same.
    auto again = firewall.remove_chain(FirewallChain::Kill);
    if (!removed || !again) {
      // Reports the call that failed: the second if the first went well, otherwise the first.
      seen.failure = (removed ? again : removed).error().chain_text();
      return;
    }
    seen.off = send_udp("198.51.100.7", 9);
    // Listing fails once the table is gone: removing its last chain must take the table along.
    seen.table_gone = !testing::run_here("nft list table inet quorvel");
  });
  if (skipped) {
    GTEST_SKIP() << *skipped;
  }
  // Checked first, because after an early return the other results still hold their starting
  // values.
  ASSERT_EQ(seen.failure, "");
  EXPECT_EQ(seen.before, Sent::Through);
  EXPECT_EQ(seen.before_tcp, Sent::Through);
  EXPECT_EQ(seen.far_udp, Sent::Dropped);
  EXPECT_EQ(seen.far_tcp, Sent::Dropped);
  EXPECT_EQ(seen.lan_udp, Sent::Through);
  EXPECT_EQ(seen.allowed_tcp, Sent::Through);
  EXPECT_EQ(seen.lan_dns, Sent::Dropped);
  EXPECT_EQ(seen.loopback, Sent::Through);
  EXPECT_TRUE(seen.in_force);
  EXPECT_FALSE(seen.in_force_after_flush);
  EXPECT_TRUE(seen.in_force_again);
  EXPECT_EQ(seen.lan_after_change, Sent::Dropped);
  EXPECT_EQ(seen.allowed_udp, Sent::Through);
  EXPECT_EQ(seen.off, Sent::Through);
  EXPECT_TRUE(seen.table_gone);
}

// Two features share one table without disturbing each other: the inbound rule for private
// networks and the output chain for strict subnets. The rules are read back while both are in
// place, then each is taken away in turn.
TEST(FirewallRules, TheInboundRuleAndStrictSubnetsAreChainsOfTheirOwn) {
  struct Seen {
    std::string failure;
    nlohmann::json ruleset;
    bool input_in_force = false;
    bool strict_in_force = false;
    Sent strict = Sent::Other;
    Sent beside = Sent::Other;
    bool strict_after_empty = true;
    Sent strict_off = Sent::Other;
    bool input_after_removal = true;
  } seen;
  auto skipped = testing::in_new_network_namespace([&seen] {
    if (!testing::run_here("ip link add eth7 type veth peer name eth8 && ip link set eth8 up && "
                           "ip link set eth7 up && ip addr add 10.99.0.2/24 dev eth7 && "
                           "ip route add default via 10.99.0.1 dev eth7")) {
      seen.failure = "cannot make a veth pair with iproute2";
      return;
    }
    ProcessCommandRunner runner;
    FirewallRules firewall(runner);
    auto input = firewall.set_private_network_rule(
        "quorvel", {range_of(at("100.64.0.0"), 20), range_of(at("fd7a:1::"), 48)});
    auto strict = firewall.set_strict_subnets({range_of(at("10.1.2.3"), 24)});
    if (!input || !strict) {
      seen.failure = (input ? strict : input).error().chain_text();
      return;
    }
    // Has to come before the removals below, as the checks expect the chains of both features.
    seen.ruleset = testing::json_output("nft -j list ruleset");
    seen.input_in_force = firewall.chain_in_force(FirewallChain::Input).value_or(false);
    seen.strict_in_force = firewall.chain_in_force(FirewallChain::Strict).value_or(false);
    seen.strict = send_udp("10.1.2.9", 9);
    seen.beside = send_udp("10.1.3.9", 9);
    // No subnets means no strict chain, not a chain that blocks nothing or everything.
    if (auto empty = firewall.set_strict_subnets({}); !empty) {
      seen.failure = empty.error().chain_text();
      return;
    }
    seen.strict_after_empty = firewall.chain_in_force(FirewallChain::Strict).value_or(true);
    seen.strict_off = send_udp("10.1.2.9", 9);
    if (auto removed = firewall.remove_chain(FirewallChain::Input); !removed) {
      seen.failure = removed.error().chain_text();
      return;
    }
    seen.input_after_removal = firewall.chain_in_force(FirewallChain::Input).value_or(true);
  });
  if (skipped) {
    GTEST_SKIP() << *skipped;
  }
  ASSERT_EQ(seen.failure, "");
  std::vector<std::string> chains;
  std::vector<std::string> comments;
  nlohmann::json input4;
  // nft lists tables, chains, sets and rules in one flat array, each item an object whose key
  // names its kind.
  for (const auto& item : seen.ruleset.value("nftables", nlohmann::json::array())) {
    if (item.contains("chain")) {
      chains.push_back(item["chain"]["table"].get<std::string>() + " " +
                       item["chain"]["name"].get<std::string>() + " " +
                       item["chain"]["hook"].get<std::string>());
    }
    if (item.contains("rule") && item["rule"].contains("comment")) {
      comments.push_back(item["rule"]["chain"].get<std::string>() + ": " +
                         item["rule"]["comment"].get<std::string>());
    }
    // `input4` stays null if the set is missing or has no elements, which the is_array() check
    // then catches.
    if (item.contains("set") && item["set"]["name"] == "input4") {
      input4 = item["set"].value("elem", nlohmann::json());
    }
  }
  // Compared whole and in order, so a chain too many fails as well as one missing.
  EXPECT_EQ(chains,
            (std::vector<std::string>{"quorvel guard_in prerouting", "quorvel input input",
                                      "quorvel guard_out postrouting", "quorvel strict output"}));
  EXPECT_EQ(comments, (std::vector<std::string>{
                          "guard_in: Quorvel", "guard_in: Quorvel", "input: Quorvel",
                          "input: Quorvel", "guard_out: Quorvel", "guard_out: Quorvel",
                          "strict: Quorvel strict subnets", "strict: Quorvel strict subnets"}));
  ASSERT_TRUE(input4.is_array()) << seen.ruleset.dump();
  EXPECT_EQ(input4[0]["prefix"]["addr"], "100.64.0.0") << input4.dump();
  EXPECT_EQ(input4[0]["prefix"]["len"], 20) << input4.dump();
  EXPECT_TRUE(seen.input_in_force);
  EXPECT_TRUE(seen.strict_in_force);
  EXPECT_EQ(seen.strict, Sent::Dropped);
  EXPECT_EQ(seen.beside, Sent::Through);
  EXPECT_FALSE(seen.strict_after_empty);
  EXPECT_EQ(seen.strict_off, Sent::Through);
  EXPECT_FALSE(seen.input_after_removal);
}

// No nft is run here: the one queued answer is the failure to find the program, which must come
// out as Unsupported with a message of its own.
TEST(FirewallRules, SaysWhenTheSystemHasNoNftables) {
  testing::RecordedCommands runner;
  runner.answer(base::Error("running /usr/sbin/nft", base::ErrorKind::NotFound));
  FirewallRules firewall(runner);
  auto on = firewall.put_on_kill_switch("quorvel", kill_switch_allowing_lan());
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().kind(), base::ErrorKind::Unsupported);
  EXPECT_EQ(on.error().chain_text(), "nftables is not available on this system");
  // "-f -" makes nft read its script from standard input, which is why the rules are looked for in
  // the command's `input`. The check also ensures that there is a first command to read.
  ASSERT_EQ(runner.command_lines(), (std::vector<std::string>{"/usr/sbin/nft -f -"}));
  // The whole chain is replaced in the one transaction it reads.
  const std::string& input = runner.commands()[0].input;
  // Without the flush line find() gives npos, the largest value, and the comparison fails.
  EXPECT_EQ(input.find("flush chain inet quorvel kill\n") < input.find("add rule"), true) << input;
}

TEST(AddressRange, OfANetworkSpansItsHostBits) {
  // 24 bits leave 8 for the host: the 3 becomes 0 at the low end and 255 at the high end. With 32
  // bits both ends are the address itself, with 0 the range is the whole address space.
  EXPECT_EQ(range_of(at("10.1.2.3"), 24), span("10.1.2.0", "10.1.2.255"));
  EXPECT_EQ(range_of(at("192.0.2.7"), 32), span("192.0.2.7", "192.0.2.7"));
  EXPECT_EQ(range_of(at("0.0.0.0"), 0), span("0.0.0.0", "255.255.255.255"));
  EXPECT_EQ(range_of(at("fd7a:1:2:3::9"), 48),
            span("fd7a:1:2::", "fd7a:1:2:ffff:ffff:ffff:ffff:ffff"));
  // A length beyond the 128 bits of an IPv6 address counts as the full length.
  EXPECT_EQ(range_of(at("::1"), 200), span("::1", "::1"));
}

} // namespace
} // namespace quorvel::sys
