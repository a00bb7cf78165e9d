/*
 * Writes nftables scripts for three groups of chains and sets in one `inet` table, and runs them
 * through the `nft` program. Each setter builds a whole script that declares its group, empties it
 * and fills it again; nft applies such a script as one transaction, so a failed one leaves the old
 * rules in place. Rules carry a comment, and `chain_in_force` later recognises them by it in nft's
 * JSON listing. `group_of` is the common source of names for declaring, emptying and removing a
 * group.
 */
#include "quorvel/sys/firewall_rules.h"

#include "quorvel/sys/adapters.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace quorvel::sys {
namespace {

// A base chain of a group: its name, hook and priority.
struct BaseChain {
  std::string_view name;
  std::string_view hook;
  std::string_view priority;
};

// What belongs to one `FirewallChain`: its members are declared, emptied and removed together.
// IPv4 and IPv6 need separate sets because a set here holds one address type.
struct ChainGroup {
  // The sets of the group's ranges, each with its address type.
  std::vector<std::pair<std::string_view, std::string_view>> sets;
  std::vector<BaseChain> chains;
};

ChainGroup group_of(FirewallChain chain) {
  switch (chain) {
  case FirewallChain::Input:
    // The guards come before every other judgement of a packet: before conntrack on the way
    // in, before source NAT on the way out.
    return {{{"input4", "ipv4_addr"}, {"input6", "ipv6_addr"}},
            {{"guard_in", "prerouting", "raw"},
             {"input", "input", "filter"},
             {"guard_out", "postrouting", "filter"}}};
  case FirewallChain::Strict:
    return {{{"strict4", "ipv4_addr"}, {"strict6", "ipv6_addr"}}, {{"strict", "output", "filter"}}};
  case FirewallChain::Kill:
    return {{{"kill_local4", "ipv4_addr"},
             {"kill_local6", "ipv6_addr"},
             {"kill_far4", "ipv4_addr"},
             {"kill_far6", "ipv6_addr"},
             {"kill_near6", "ipv6_addr"},
             {"kill_dhcp4", "ipv4_addr"},
             {"kill_dhcp6", "ipv6_addr"}},
            {{"kill", "output", "filter"}}};
  }
  return {};
}

// The table with the group's chains and sets declared, which makes them when they are missing
// and leaves them as they are otherwise.
std::string declaration(FirewallChain chain) {
  // With `policy accept`, a packet that no rule drops goes on its way, so an emptied chain blocks
  // nothing. The `interval` flag lets the sets hold ranges and not just single addresses.
  const ChainGroup group = group_of(chain);
  std::string text = fmt::format("table inet {} {{\n", FIREWALL_TABLE);
  for (const auto& [name, type] : group.sets) {
    text += fmt::format("  set {} {{ type {}; flags interval; }}\n", name, type);
  }
  for (const BaseChain& base : group.chains) {
    text += fmt::format("  chain {} {{ type filter hook {} priority {}; policy accept; }}\n",
                        base.name, base.hook, base.priority);
  }
  text += "}\n";
  return text;
}

// The declaration, then the chains and their sets emptied: what a replacement starts with.
std::string emptied(FirewallChain chain) {
  // The declaration must come first: flushing a chain or set that does not exist would fail the
  // whole script. Old rules and elements have to go because `add` would otherwise pile the new
  // ones on top of them.
  std::string text = declaration(chain);
  const ChainGroup group = group_of(chain);
  for (const BaseChain& base : group.chains) {
    text += fmt::format("flush chain inet {} {}\n", FIREWALL_TABLE, base.name);
  }
  for (const auto& set : group.sets) {
    text += fmt::format("flush set inet {} {}\n", FIREWALL_TABLE, set.first);
  }
  return text;
}

// An address range in nft's notation; a range of one address is written as that address alone,
// without a dash.
std::string range_text(const AddressRange& range) {
  if (range.first == range.last) {
    return range.first.to_string();
  }
  return range.first.to_string() + "-" + range.last.to_string();
}

// An address's bytes as a number, most significant first; of one family they compare as the
// addresses do.
std::vector<std::uint8_t> number_of(const base::IpAddress& address) {
  base::ByteView bytes = address.octets();
  return {bytes.begin(), bytes.end()};
}

// Whether `next` starts right after `last` ends.
bool follows(const base::IpAddress& last, const base::IpAddress& next) {
  std::vector<std::uint8_t> after = number_of(last);
  for (auto byte = after.rbegin(); byte != after.rend(); ++byte) {
    if (++*byte != 0) {
      return after == number_of(next);
    }
  }
  // `last` is the family's largest address.
  return false;
}

// The ranges of one family, sorted, with those that overlap or touch joined: nft refuses an
// interval set whose elements overlap ("conflicting intervals specified").
std::vector<AddressRange> merged(const std::vector<AddressRange>& ranges, base::IpFamily family) {
  std::vector<AddressRange> sorted;
  for (const AddressRange& range : ranges) {
    // Ranges of the other family, of mixed families or with their ends reversed are left out
    // without an error. The families are checked first because `number_of` compares sensibly only
    // within one.
    if (range.first.family() == family && range.last.family() == family &&
        number_of(range.first) <= number_of(range.last)) {
      sorted.push_back(range);
    }
  }
  std::sort(sorted.begin(), sorted.end(), [](const AddressRange& a, const AddressRange& b) {
    return number_of(a.first) < number_of(b.first);
  });
  std::vector<AddressRange> joined;
  for (const AddressRange& range : sorted) {
    if (!joined.empty() && (number_of(range.first) <= number_of(joined.back().last) ||
                            follows(joined.back().last, range.first))) {
      // A range that lies wholly inside the joined one must not shorten it.
      if (number_of(joined.back().last) < number_of(range.last)) {
        joined.back().last = range.last;
      }
      continue;
    }
    joined.push_back(range);
  }
  return joined;
}

// The ranges of one family into a set; nft takes no empty element list.
std::string elements(std::string_view set, const std::vector<AddressRange>& ranges,
                     base::IpFamily family) {
  std::vector<std::string> texts;
  for (const AddressRange& range : merged(ranges, family)) {
    texts.push_back(range_text(range));
  }
  // The set itself still exists, declared and empty, so rules that name it stay valid.
  if (texts.empty()) {
    return "";
  }
  return fmt::format("add element inet {} {} {{ {} }}\n", FIREWALL_TABLE, set,
                     fmt::join(texts, ", "));
}

// The comment is more than a note for people: `chain_in_force` looks for it, so a rule and its
// check must use the same constant.
std::string rule(std::string_view chain, std::string_view match, std::string_view verdict,
                 std::string_view comment) {
  return fmt::format("add rule inet {} {} {} {} comment \"{}\"\n", FIREWALL_TABLE, chain, match,
                     verdict, comment);
}

// The name is pasted between quotes into the nft script, so a quote, brace or line break in it
// would change the script's meaning. Linux allows 15 characters at most, since its 16-byte field
// includes the closing zero.
bool is_interface_name(std::string_view name) {
  return !name.empty() && name.size() < 16 &&
         std::all_of(
             name.begin(), name.end(),
             [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
             });
}

// Sets or clears each bit after the prefix, counting from the most significant bit of the first
// byte. A prefix longer than the address counts as its full length, which leaves the address
// unchanged.
base::IpAddress with_host_bits(const base::IpAddress& address, std::uint8_t prefix_length,
                               bool set) {
  base::ByteView bytes = address.octets();
  std::array<std::uint8_t, 16> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  const unsigned bits = address.bit_length();
  const unsigned keep = std::min<unsigned>(prefix_length, bits);
  for (unsigned bit = keep; bit < bits; ++bit) {
    // Bit 20, for example, is in byte 2, with mask 0x80 >> 4 = 0x08.
    const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    out[bit / 8] = set ? (out[bit / 8] | mask) : (out[bit / 8] & ~mask);
  }
  if (address.is_v4()) {
    base::Ipv4Address v4;
    std::copy(out.begin(), out.begin() + 4, v4.octets.begin());
    return v4;
  }
  base::Ipv6Address v6;
  std::copy(out.begin(), out.end(), v6.octets.begin());
  return v6;
}

} // namespace

// The group's main chain, without the guards of `Input`. These names must match those in
// `group_of`, as rules are added to and looked up in chains declared there.
std::string_view chain_name(FirewallChain chain) {
  switch (chain) {
  case FirewallChain::Input:
    return "input";
  case FirewallChain::Strict:
    return "strict";
  case FirewallChain::Kill:
    return "kill";
  }
  return "";
}

AddressRange range_of(const base::IpAddress& address, std::uint8_t prefix_length) {
  return {with_host_bits(address, prefix_length, false),
          with_host_bits(address, prefix_length, true)};
}

std::string private_network_rule_script(std::string_view adapter,
                                        const std::vector<AddressRange>& ranges) {
  constexpr FirewallChain chain = FirewallChain::Input;
  std::string text = emptied(chain);
  text += elements("input4", ranges, base::IpFamily::V4);
  text += elements("input6", ranges, base::IpFamily::V6);
  // The kernel takes a packet for any of its addresses on every interface, and sends from any
  // of them on every interface: the private addresses are reached and used on the adapter
  // alone (and on loopback, by the computer itself).
  const std::string elsewhere = fmt::format("{{ \"{}\", \"{}\" }}", adapter, LOOPBACK_NAME);
  // Drops what arrives for a private address on any interface but the adapter and loopback. With
  // adapter "tun0", a packet for an `input4` address that comes in on "eth0" ends here.
  text += rule("guard_in", fmt::format("iifname != {} ip daddr @input4", elsewhere), "drop",
               PRIVATE_NETWORK_RULE);
  text += rule("guard_in", fmt::format("iifname != {} ip6 daddr @input6", elsewhere), "drop",
               PRIVATE_NETWORK_RULE);
  // Both ends must be in the ranges. An accept ends only this chain: a chain of another table on
  // the same hook can still drop the packet.
  text += rule(chain_name(chain),
               fmt::format("iifname \"{}\" ip saddr @input4 ip daddr @input4", adapter), "accept",
               PRIVATE_NETWORK_RULE);
  text += rule(chain_name(chain),
               fmt::format("iifname \"{}\" ip6 saddr @input6 ip6 daddr @input6", adapter), "accept",
               PRIVATE_NETWORK_RULE);
  // The opposite direction: a packet with a private source address may not leave by another
  // interface.
  text += rule("guard_out", fmt::format("oifname != {} ip saddr @input4", elsewhere), "drop",
               PRIVATE_NETWORK_RULE);
  text += rule("guard_out", fmt::format("oifname != {} ip6 saddr @input6", elsewhere), "drop",
               PRIVATE_NETWORK_RULE);
  return text;
}

// Matches on the destination alone, whatever the interface: each packet this computer sends to one
// of the subnets is dropped.
std::string strict_subnets_script(const std::vector<AddressRange>& subnets) {
  constexpr FirewallChain chain = FirewallChain::Strict;
  std::string text = emptied(chain);
  text += elements("strict4", subnets, base::IpFamily::V4);
  text += elements("strict6", subnets, base::IpFamily::V6);
  text += rule(chain_name(chain), "ip daddr @strict4", "drop", STRICT_SUBNETS_RULE);
  text += rule(chain_name(chain), "ip6 daddr @strict6", "drop", STRICT_SUBNETS_RULE);
  return text;
}

// Each rule here drops and the chain's policy accepts, so a packet passes only if no rule matches
// it, and the order of the rules does not change the verdict. The numbered names give each kind of
// traffic its own comment, and `chain_in_force` asks for all of them.
std::string kill_switch_script(std::string_view adapter, const KillSwitchRanges& ranges) {
  constexpr std::string_view chain = "kill";
  std::string text = emptied(FirewallChain::Kill);
  text += elements("kill_local4", ranges.local4, base::IpFamily::V4);
  text += elements("kill_local6", ranges.local6, base::IpFamily::V6);
  text += elements("kill_far4", ranges.far4, base::IpFamily::V4);
  text += elements("kill_far6", ranges.far6, base::IpFamily::V6);
  text += elements("kill_near6", ranges.near6, base::IpFamily::V6);
  text += elements("kill_dhcp4", ranges.dhcp4, base::IpFamily::V4);
  text += elements("kill_dhcp6", ranges.dhcp6, base::IpFamily::V6);
  // A packet is "far" when it goes from a `kill_local` address to a `kill_far` one; both must
  // match.
  constexpr std::string_view FAR4 = "ip saddr @kill_local4 ip daddr @kill_far4";
  constexpr std::string_view FAR6 = "ip6 saddr @kill_local6 ip6 daddr @kill_far6";
  // Leaves out just 67 and 547, which the next three matches deal with. UDP to port 67 from port
  // 5000 falls under `DHCP_PORTS` and is dropped; from port 68 it gets past that, and is then
  // dropped only if its destination is outside `kill_dhcp4`.
  constexpr std::string_view UDP_PORTS = "udp dport { 1-66, 68-546, 548-65535 }";
  // UDP to the DHCP servers' ports passes only from the DHCP clients' ports, and only to where
  // a DHCP server answers: the link, and the networks on it.
  constexpr std::string_view DHCP_PORTS =
      "udp dport { 67, 547 } udp sport { 1-67, 69-545, 547-65535 }";
  constexpr std::string_view DHCP4_SERVERS = "udp dport { 67, 547 } ip daddr != @kill_dhcp4";
  constexpr std::string_view DHCP6_SERVERS = "udp dport { 67, 547 } ip6 daddr != @kill_dhcp6";
  const auto& names = KILL_SWITCH_RULES;
  // The kernel sends from the own ranges' addresses on any interface it is told to: what is
  // sent from them leaves through the adapter, or not at all.
  const std::string elsewhere = fmt::format("{{ \"{}\", \"{}\" }}", adapter, LOOPBACK_NAME);
  // The test is on the source: outside the adapter and loopback, only packets from `kill_local`
  // addresses get past these two rules, and the rules below then judge them.
  text += rule(chain, fmt::format("oifname != {} ip saddr != @kill_local4", elsewhere), "drop",
               KILL_SWITCH_OWN_RULE);
  text += rule(chain, fmt::format("oifname != {} ip6 saddr != @kill_local6", elsewhere), "drop",
               KILL_SWITCH_OWN_RULE);
  for (std::string_view far : {FAR4, FAR6}) {
    text += rule(chain, fmt::format("{} meta l4proto tcp", far), "drop", names[0]);
  }
  for (std::string_view far : {FAR4, FAR6}) {
    text += rule(chain, fmt::format("{} {}", far, UDP_PORTS), "drop", names[1]);
  }
  for (std::string_view far : {FAR4, FAR6}) {
    text += rule(chain, fmt::format("{} {}", far, DHCP_PORTS), "drop", names[2]);
  }
  text += rule(chain, fmt::format("{} {}", FAR4, DHCP4_SERVERS), "drop", names[2]);
  text += rule(chain, fmt::format("{} {}", FAR6, DHCP6_SERVERS), "drop", names[2]);
  text += rule(chain, fmt::format("{} meta l4proto icmp", FAR4), "drop", names[3]);
  // ICMPv6 is matched against a set of its own, `kill_near6`, and not against `kill_far6` as the
  // other IPv6 rules are.
  text += rule(chain, "ip6 saddr @kill_local6 ip6 daddr @kill_near6 meta l4proto ipv6-icmp", "drop",
               names[4]);
  // These match on the source alone, so unlike the far rules they also stop packets to
  // destinations outside the far sets.
  for (std::string_view local : {"ip saddr @kill_local4", "ip6 saddr @kill_local6"}) {
    text += rule(chain, fmt::format("{} tcp dport {{ 53, 853 }}", local), "drop", names[5]);
  }
  for (std::string_view local : {"ip saddr @kill_local4", "ip6 saddr @kill_local6"}) {
    text += rule(chain, fmt::format("{} udp dport {{ 53, 853 }}", local), "drop", names[6]);
  }
  return text;
}

// Declaring first makes the removal work when the group is partly or wholly missing, as deleting
// something that does not exist would fail the script. The sets go last because nft refuses to
// delete a set that a rule still refers to.
std::string remove_chain_script(FirewallChain chain) {
  std::string text = declaration(chain);
  const ChainGroup group = group_of(chain);
  for (const BaseChain& base : group.chains) {
    text += fmt::format("flush chain inet {0} {1}\ndelete chain inet {0} {1}\n", FIREWALL_TABLE,
                        base.name);
  }
  for (const auto& set : group.sets) {
    text += fmt::format("delete set inet {} {}\n", FIREWALL_TABLE, set.first);
  }
  return text;
}

base::Result<std::string> FirewallRules::nft(std::vector<std::string> arguments,
                                             std::string input) {
  base::Result<std::string> ran =
      runner_.run({std::string(NFT_PROGRAM), std::move(arguments), std::move(input)});
  // A missing program becomes `Unsupported`, which lets callers tell it from a script or command
  // that nft refused; `chain_in_force` relies on the difference.
  if (!ran && ran.error().is(base::ErrorKind::NotFound)) {
    return base::Error(std::string(NFTABLES_NOT_AVAILABLE), base::ErrorKind::Unsupported);
  }
  return ran;
}

base::Result<void>
FirewallRules::set_private_network_rule(std::string_view adapter,
                                        const std::vector<AddressRange>& ranges) {
  if (!is_interface_name(adapter)) {
    return base::Error(fmt::format("{} is not the name of an interface", adapter),
                       base::ErrorKind::InvalidInput);
  }
  auto ran = nft({"-f", "-"}, private_network_rule_script(adapter, ranges));
  if (!ran) {
    return std::move(ran.error());
  }
  return base::ok();
}

base::Result<void> FirewallRules::set_strict_subnets(const std::vector<AddressRange>& subnets) {
  // No subnets means no chain at all, so afterwards `chain_in_force` answers false for `Strict`.
  if (subnets.empty()) {
    return remove_chain(FirewallChain::Strict);
  }
  auto ran = nft({"-f", "-"}, strict_subnets_script(subnets));
  if (!ran) {
    return std::move(ran.error());
  }
  return base::ok();
}

base::Result<void> FirewallRules::put_on_kill_switch(std::string_view adapter,
                                                     const KillSwitchRanges& ranges) {
  if (!is_interface_name(adapter)) {
    return base::Error(fmt::format("{} is not the name of an interface", adapter),
                       base::ErrorKind::InvalidInput);
  }
  auto ran = nft({"-f", "-"}, kill_switch_script(adapter, ranges));
  if (!ran) {
    return std::move(ran.error());
  }
  return base::ok();
}

// Up to three separate runs of nft, not one transaction. Only the first and the last can make it
// fail: once the chains are gone, a listing that fails or cannot be read still counts as success.
base::Result<void> FirewallRules::remove_chain(FirewallChain chain) {
  auto removed = nft({"-f", "-"}, remove_chain_script(chain));
  if (!removed) {
    return std::move(removed.error());
  }
  // The table goes with its last chain; one that cannot be listed is left to the next removal.
  auto listed = nft({"-j", "list", "table", "inet", std::string(FIREWALL_TABLE)});
  if (!listed) {
    return base::ok();
  }
  nlohmann::json table = nlohmann::json::parse(*listed, nullptr, false);
  if (table.is_discarded() || !table.contains("nftables")) {
    return base::ok();
  }
  // A chain of any group keeps the table, so removing one group leaves the others in force. Sets
  // need no look, as each group's own are deleted with its chains.
  for (const auto& item : table["nftables"]) {
    if (item.contains("chain")) {
      return base::ok();
    }
  }
  auto deleted = nft({"delete", "table", "inet", std::string(FIREWALL_TABLE)});
  if (!deleted) {
    return std::move(deleted.error());
  }
  return base::ok();
}

// False covers both a missing table and an answer that cannot be read; only a missing nft program
// is returned as an error.
base::Result<bool> FirewallRules::chain_in_force(FirewallChain chain) {
  auto listed = nft({"-j", "list", "table", "inet", std::string(FIREWALL_TABLE)});
  if (!listed) {
    if (listed.error().is(base::ErrorKind::Unsupported)) {
      return std::move(listed.error());
    }
    // No table.
    return false;
  }
  nlohmann::json answer = nlohmann::json::parse(*listed, nullptr, false);
  if (answer.is_discarded() || !answer.contains("nftables") || !answer["nftables"].is_array()) {
    return false;
  }
  // The comments of the rules of each chain.
  std::map<std::string, std::set<std::string>> comments;
  for (const auto& item : answer["nftables"]) {
    // The types are checked before `get`, which would throw on a value that is not a string. Items
    // of other kinds, such as sets and chains, are passed over.
    if (item.contains("rule") && item["rule"].contains("comment") &&
        item["rule"]["comment"].is_string() && item["rule"].contains("chain") &&
        item["rule"]["chain"].is_string()) {
      comments[item["rule"]["chain"].get<std::string>()].insert(
          item["rule"]["comment"].get<std::string>());
    }
  }
  // Compares comments only, not what a rule matches or what its sets hold. The IPv4 and IPv6 rules
  // of a chain share a comment, so one of them is enough.
  const auto holds = [&](std::string_view in, std::string_view comment) {
    auto found = comments.find(std::string(in));
    return found != comments.end() && found->second.contains(std::string(comment));
  };
  switch (chain) {
  case FirewallChain::Input: {
    const ChainGroup group = group_of(chain);
    // The guards count too: each of the three chains must hold a rule with the comment, not just
    // `input`.
    return std::all_of(group.chains.begin(), group.chains.end(), [&](const BaseChain& base) {
      return holds(base.name, PRIVATE_NETWORK_RULE);
    });
  }
  case FirewallChain::Strict:
    return holds(chain_name(chain), STRICT_SUBNETS_RULE);
  case FirewallChain::Kill:
    // One missing name is enough for false, so a partly removed kill switch is not reported as in
    // force.
    return holds(chain_name(chain), KILL_SWITCH_OWN_RULE) &&
           std::all_of(KILL_SWITCH_RULES.begin(), KILL_SWITCH_RULES.end(),
                       [&](std::string_view name) { return holds(chain_name(chain), name); });
  }
  return false;
}

} // namespace quorvel::sys
