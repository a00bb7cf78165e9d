#pragma once
// The private network's firewall rules: one nftables table of our own, `inet quorvel`, with
// three groups of chains, each group replaced whole in one transaction (`nft -f -`), so that a
// group is never seen half made:
//
//   input   the inbound rule (comment "Quorvel"): traffic between the private networks'
//           ranges on the adapter, and, in the chains `guard_in` (before anything else on
//           the way in) and `guard_out` (on the way out), drops of what comes to those ranges
//           or leaves from them by any interface but the adapter and loopback
//   strict  outbound traffic to the strict subnets is dropped ("Quorvel strict subnets")
//   kill    the kill switch, outbound: seven rules named by their comments
//           ("Quorvel-Exit-TCP", ...) and the drop of what the own ranges send by another
//           interface than the adapter ("Quorvel-Exit-Own"), their address ranges in sets of
//           the table
//
// Ranges handed to a set may overlap; they are joined before nft sees them.
//
// An accept in this table does not lift a drop of another table: each table's chains judge a
// packet on their own.
//
// The rules are made from address ranges only, written by this layer; nothing of a caller's
// text reaches nft.

#include "quorvel/sys/system_commands.h"

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

inline constexpr std::string_view NFTABLES_NOT_AVAILABLE =
    "nftables is not available on this system";
inline constexpr std::string_view FIREWALL_TABLE = "quorvel";
inline constexpr std::string_view PRIVATE_NETWORK_RULE = "Quorvel";
inline constexpr std::string_view STRICT_SUBNETS_RULE = "Quorvel strict subnets";
inline constexpr std::string_view KILL_SWITCH_OWN_RULE = "Quorvel-Exit-Own";
inline constexpr std::array<std::string_view, 7> KILL_SWITCH_RULES{
    "Quorvel-Exit-TCP",    "Quorvel-Exit-UDP",       "Quorvel-Exit-DHCP",     "Quorvel-Exit-ICMPv4",
    "Quorvel-Exit-ICMPv6", "Quorvel-Exit-Names-TCP", "Quorvel-Exit-Names-UDP"};

enum class FirewallChain { Input, Strict, Kill };

// The name of the group's main chain: "input", "strict" or "kill".
std::string_view chain_name(FirewallChain chain);

// The addresses from `first` to `last`, both included, of one family.
struct AddressRange {
  base::IpAddress first;
  base::IpAddress last;

  friend bool operator==(const AddressRange&, const AddressRange&) = default;
};

// The range of a network: its address with the host bits cleared to the same with them set.
AddressRange range_of(const base::IpAddress& address, std::uint8_t prefix_length);

// What the kill switch blocks, from the local addresses: everything to the far ranges but
// DHCP from its client ports to the DHCP ranges, ICMPv6 only to the near ranges, and DNS (53,
// 853) everywhere. What is sent from the addresses outside the local ranges leaves through the
// adapter or not at all.
struct KillSwitchRanges {
  std::vector<AddressRange> local4;
  std::vector<AddressRange> local6;
  std::vector<AddressRange> far4;
  std::vector<AddressRange> far6;
  std::vector<AddressRange> near6;
  // Where a DHCP server may be asked: the link's broadcast, link-local and multicast ranges
  // and the networks on the computer's links.
  std::vector<AddressRange> dhcp4;
  std::vector<AddressRange> dhcp6;
};

// The nft transactions, as they are handed to `nft -f -`.
std::string private_network_rule_script(std::string_view adapter,
                                        const std::vector<AddressRange>& ranges);
std::string strict_subnets_script(const std::vector<AddressRange>& subnets);
std::string kill_switch_script(std::string_view adapter, const KillSwitchRanges& ranges);
std::string remove_chain_script(FirewallChain chain);

// Each fails with NFTABLES_NOT_AVAILABLE (kind Unsupported) when nft is not there, else with
// the command layer's failure of nft.
class FirewallRules {
public:
  explicit FirewallRules(CommandRunner& runner) : runner_(runner) {}

  // Lets traffic between `ranges` in on `adapter`.
  base::Result<void> set_private_network_rule(std::string_view adapter,
                                              const std::vector<AddressRange>& ranges);
  // An empty list removes the chain.
  base::Result<void> set_strict_subnets(const std::vector<AddressRange>& subnets);
  // `adapter` is the interface that the own ranges' traffic may leave by.
  base::Result<void> put_on_kill_switch(std::string_view adapter, const KillSwitchRanges& ranges);
  // Removes the group's chains and their sets; a chain that is not there is no failure. The
  // table goes with its last chain.
  base::Result<void> remove_chain(FirewallChain chain);

  // Whether the group holds its rules: the inbound rule in each of its chains, the strict
  // rule, or all rules of the kill switch. False when a chain is not there; fails only when nft
  // cannot run.
  base::Result<bool> chain_in_force(FirewallChain chain);

private:
  base::Result<std::string> nft(std::vector<std::string> arguments, std::string input = {});

  CommandRunner& runner_;
};

} // namespace quorvel::sys
