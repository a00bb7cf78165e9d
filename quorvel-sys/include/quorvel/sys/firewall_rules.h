#pragma once
// The private network's firewall rules: one nftables table of our own, `inet quorvel`, with
// three chains, each replaced whole in one transaction (`nft -f -`), so that a chain is never
// seen half made:
//
//   input   the inbound rule: traffic between the private networks' ranges on the adapter
//           (comment "Quorvel")
//   strict  outbound traffic to the strict subnets is dropped ("Quorvel strict subnets")
//   kill    the kill switch, outbound: seven rules named by their comments
//           ("Quorvel-Exit-TCP", ...), their address ranges in sets of the table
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
inline constexpr std::array<std::string_view, 7> KILL_SWITCH_RULES{
    "Quorvel-Exit-TCP",    "Quorvel-Exit-UDP",       "Quorvel-Exit-DHCP",     "Quorvel-Exit-ICMPv4",
    "Quorvel-Exit-ICMPv6", "Quorvel-Exit-Names-TCP", "Quorvel-Exit-Names-UDP"};

enum class FirewallChain { Input, Strict, Kill };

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
// DHCP from its client ports, ICMPv6 only to the near ranges, and DNS (53, 853) everywhere.
struct KillSwitchRanges {
  std::vector<AddressRange> local4;
  std::vector<AddressRange> local6;
  std::vector<AddressRange> far4;
  std::vector<AddressRange> far6;
  std::vector<AddressRange> near6;
};

// The nft transactions, as they are handed to `nft -f -`.
std::string private_network_rule_script(std::string_view adapter,
                                        const std::vector<AddressRange>& ranges);
std::string strict_subnets_script(const std::vector<AddressRange>& subnets);
std::string kill_switch_script(const KillSwitchRanges& ranges);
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
  base::Result<void> put_on_kill_switch(const KillSwitchRanges& ranges);
  // Removes the chain and its sets; a chain that is not there is no failure. The table goes
  // with its last chain.
  base::Result<void> remove_chain(FirewallChain chain);

  // Whether the chain holds its rules: the inbound rule, the strict rule, or all seven rules
  // of the kill switch. False when the chain is not there; fails only when nft cannot run.
  base::Result<bool> chain_in_force(FirewallChain chain);

private:
  base::Result<std::string> nft(std::vector<std::string> arguments, std::string input = {});

  CommandRunner& runner_;
};

} // namespace quorvel::sys
