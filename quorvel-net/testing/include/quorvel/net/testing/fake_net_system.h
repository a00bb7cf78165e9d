/*
 * Stands in for the system's settings with plain fields in memory. Changing methods write a line
 * to `calls`, then consult the failure text for that step and update the journal or the flags; the
 * methods that only read or check leave no line. A test prepares the fields, runs the code under
 * test, and compares `calls`, the journal and the flags. How much a failed step leaves behind
 * differs from method to method.
 */
#pragma once
// The computer as the owner of the system's settings changes it, for the tests of the owner
// and of the applier: every call is noted in order, and failures are chosen by the test.

#include "quorvel/net/network/owner/net_system.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::net::testing {

// The owner's tests start no pump, so nothing reads from it.
struct FakeAdapter final : AdapterHandle {
  base::Result<std::size_t> send_now(std::span<const base::ByteView> packets) override {
    // Reports the whole batch as taken.
    return packets.size();
  }
  boost::asio::awaitable<base::Result<void>> send(std::span<const base::ByteView>) override {
    co_return base::ok();
  }
  boost::asio::awaitable<base::Result<std::size_t>> receive(std::span<std::uint8_t>) override {
    co_return base::Error("the owner's tests read no packets");
  }
};

// An optional string whose name ends in `fail` or `fails` is the error text of its step. While it
// is empty the step succeeds; once set, the step keeps failing until the test clears it.
struct FakeNetSystem final : NetSystem {
  base::Result<std::shared_ptr<AdapterHandle>> create_adapter() override {
    calls.push_back("create adapter");
    // Attempts that fail are in `calls` too, because the line is written before the failure is
    // looked at.
    if (create_fails) {
      return base::Error(*create_fails);
    }
    return std::shared_ptr<AdapterHandle>(std::make_shared<FakeAdapter>());
  }
  base::Result<std::vector<TableRoute>> read_route_table(base::IpFamily family) override {
    if (routes_fail) {
      return base::Error(*routes_fail);
    }
    std::vector<TableRoute> table;
    // Returns the routes of one family, in the order in which the test listed them.
    std::copy_if(routes.begin(), routes.end(), std::back_inserter(table),
                 [&](const TableRoute& r) { return r.network.address.family() == family; });
    return table;
  }
  base::Result<void> add_adapter_address(const AdapterAddress& address) override {
    calls.push_back("add " + describe(address));
    // Fails for single addresses, so a test can have one refused while the others are added.
    if (std::find(refused.begin(), refused.end(), address.address) != refused.end()) {
      return base::Error("adding " + address.address.to_string() + ": refused");
    }
    // Adding an address again leaves one entry, moved to the end, instead of two.
    std::erase(on_adapter, address.address);
    on_adapter.push_back(address.address);
    return {};
  }
  base::Result<void> remove_adapter_address(const AdapterAddress& address) override {
    calls.push_back("remove " + describe(address));
    // Removing an address that is not there succeeds as well.
    std::erase(on_adapter, address.address);
    return {};
  }
  base::Result<void> add_network_route(const proto::Subnet& network,
                                       const base::IpAddress& via) override {
    calls.push_back("route " + proto::to_string(network) + " via " + via.to_string());
    // The route is noted but not put into `routes`, so a later read of the table does not show it.
    return outcome_of(route_fails);
  }
  base::Result<void> remove_network_route(const proto::Subnet& network) override {
    calls.push_back("route " + proto::to_string(network) + " off");
    return outcome_of(route_removal_fails);
  }
  base::Result<std::vector<base::IpAddress>> read_dns_servers() override {
    if (dns_servers_fail) {
      return base::Error(*dns_servers_fail);
    }
    return dns_servers;
  }
  base::Result<void> set_strict_subnets(const std::vector<proto::Subnet>& subnets) override {
    std::string call = "strict";
    for (const proto::Subnet& subnet : subnets) {
      call += " " + proto::to_string(subnet);
    }
    calls.push_back(subnets.empty() ? "strict off" : call);
    return outcome_of(strict_fails);
  }

  ExitRoutesMade make_exit_routes(ChangeJournal& journal, const RouteSources& sources,
                                  const std::vector<base::IpAddress>& bypass) override {
    std::string call = "exit from " + text_of(sources.ipv4) + " " + text_of(sources.ipv6) + " past";
    for (const base::IpAddress& address : bypass) {
      call += " " + address.to_string();
    }
    calls.push_back(call);
    // Recorded even when `exit_fails` is set, so a failed attempt leaves routes to be undone. It
    // does not go through `note`: making the routes twice records two changes, and the removal
    // below erases both.
    journal.changes.push_back(Change{Change::ExitRoutes{bypass}});
    exit_routes = true;
    return {ways, outcome_of(exit_fails)};
  }
  base::Result<void> remove_exit_routes(ChangeJournal& journal) override {
    calls.push_back("exit off");
    // A failed removal changes neither the journal nor the flag, so it can be tried again.
    if (exit_removal_fails) {
      return base::Error(*exit_removal_fails);
    }
    std::erase_if(journal.changes,
                  [](const Change& c) { return c.kind() == ChangeKind::ExitRoutes; });
    exit_routes = false;
    return {};
  }
  bool exit_routes_intact(const std::optional<ExitWays>& made_with,
                          const std::vector<base::IpAddress>&) override {
    // A test can break the exit in two ways: by clearing `exit_routes`, or by changing `ways`
    // after the routes were made.
    return exit_routes && made_with == ways;
  }

  base::Result<void>
  set_private_network_rule(ChangeJournal& journal,
                           const std::vector<PrivateNetwork>& networks) override {
    std::string call = "firewall";
    // Only the first address of each range is written, not its end.
    for (const sys::AddressRange& range : private_network_ranges(networks)) {
      call += " " + range.first.to_string();
    }
    calls.push_back(call);
    // A failure here comes before the journal entry, so nothing is left to undo. `set_name_rules`
    // does it the other way round.
    if (firewall_fails) {
      return base::Error(*firewall_fails);
    }
    note(journal, Change{Change::Firewall{}});
    firewall_rule = true;
    return {};
  }
  base::Result<void> remove_private_network_rule(ChangeJournal& journal) override {
    // Without an entry in the journal there is nothing to remove: the method succeeds and leaves
    // no line in `calls`.
    if (std::erase(journal.changes, Change{Change::Firewall{}}) == 0) {
      return {};
    }
    calls.push_back("firewall off");
    if (firewall_removal_fails) {
      // The check above has already erased the entry, so a failure has to put it back; otherwise
      // the journal would forget a rule that is still in place.
      journal.changes.push_back(Change{Change::Firewall{}});
      return base::Error(*firewall_removal_fails);
    }
    firewall_rule = false;
    return {};
  }
  bool private_network_rule_present() override { return firewall_rule; }

  base::Result<void> set_name_rules(ChangeJournal& journal,
                                    const sys::NameRuleSettings& settings) override {
    std::string call = "names at " + settings.server.to_string();
    for (const std::string& name : settings.names) {
      call += " " + name;
    }
    calls.push_back(call);
    // Entered before the failure is looked at, so after a failed attempt the journal still tells
    // that name rules may need removing.
    note(journal, Change{Change::NameRule{}});
    if (names_fail) {
      return base::Error(*names_fail);
    }
    name_rules = true;
    return {};
  }
  base::Result<void> remove_name_rules(ChangeJournal& journal) override {
    calls.push_back("names off");
    // On failure the entry and the flag stay as they were.
    if (names_removal_fails) {
      return base::Error(*names_removal_fails);
    }
    std::erase(journal.changes, Change{Change::NameRule{}});
    name_rules = false;
    return {};
  }
  bool name_rules_present(const ChangeJournal&, const sys::NameRuleSettings&) override {
    // Answers from the flag alone, whatever journal and settings are passed.
    return name_rules;
  }
  bool names_by_domain() override { return resolver_by_domain; }
  base::Result<std::vector<base::IpAddress>> read_adapter_addresses() override {
    if (addresses_fail) {
      return base::Error(*addresses_fail);
    }
    return on_adapter;
  }
  base::Result<void> undo_system_changes(ChangeJournal& journal,
                                         bool take_off_kill_switch) override {
    calls.push_back(take_off_kill_switch ? "undo all" : "undo");
    if (undo_fails) {
      return base::Error(*undo_fails);
    }
    // The kill switch stays in the journal unless the caller asks for it to go. Only the journal
    // is changed: `exit_routes`, `firewall_rule` and `name_rules` keep their values.
    std::erase_if(journal.changes, [&](const Change& change) {
      return take_off_kill_switch || change.kind() != ChangeKind::KillSwitch;
    });
    return {};
  }
  base::Result<void> put_on_kill_switch(ChangeJournal& journal,
                                        const KillSwitchSettings& settings) override {
    calls.push_back("kill switch on");
    // Returns before the journal is touched, so an earlier kill switch stays recorded with its old
    // settings.
    if (put_on_fails) {
      return base::Error(*put_on_fails);
    }
    // The earlier entry is replaced, so the journal holds only the latest settings, while `put_on`
    // keeps those of each successful call in order.
    std::erase_if(journal.changes,
                  [](const Change& c) { return c.kind() == ChangeKind::KillSwitch; });
    journal.changes.push_back(Change{Change::KillSwitch{settings}});
    put_on.push_back(settings);
    return {};
  }
  base::Result<void> take_off_kill_switch(ChangeJournal& journal) override {
    calls.push_back("kill switch off");
    // Has no failure to choose, and succeeds even if no kill switch was recorded.
    std::erase_if(journal.changes,
                  [](const Change& c) { return c.kind() == ChangeKind::KillSwitch; });
    return {};
  }
  // Set by the test alone: putting the kill switch on or taking it off does not change this
  // answer.
  bool kill_switch_in_force(const KillSwitchSettings&) override { return kill_switch_rules; }
  bool network_service_installed() override { return service_installed; }

  // In memory only: the tests' journals have no file.
  static void note(ChangeJournal& journal, const Change& change) {
    // A change equal to one already there is not added, so repeating a step leaves a single entry
    // to undo.
    if (std::find(journal.changes.begin(), journal.changes.end(), change) ==
        journal.changes.end()) {
      journal.changes.push_back(change);
    }
  }
  static base::Result<void> outcome_of(const std::optional<std::string>& failure) {
    if (failure) {
      return base::Error(*failure);
    }
    return {};
  }
  static std::string text_of(const std::optional<base::IpAddress>& address) {
    return address ? address->to_string() : "none";
  }
  static std::string describe(const AdapterAddress& a) {
    return a.address.to_string() + "/" + std::to_string(a.prefix_length) +
           (a.use == sys::AddressUse::Source ? "" : " host");
  }

  std::vector<std::string> calls;
  // Filled by the test; the methods here only read it.
  std::vector<TableRoute> routes;
  std::optional<std::string> routes_fail;
  std::vector<base::IpAddress> refused;    // addresses the adapter does not take
  std::vector<base::IpAddress> on_adapter; // what the adapter carries now
  std::optional<std::string> addresses_fail;
  std::optional<std::string> create_fails;
  std::optional<std::string> undo_fails;
  std::optional<std::string> put_on_fails;
  std::vector<KillSwitchSettings> put_on;
  bool kill_switch_rules = true;
  bool service_installed = true;
  bool resolver_by_domain = true;

  std::optional<std::string> route_fails;
  std::optional<std::string> route_removal_fails;
  std::vector<base::IpAddress> dns_servers;
  std::optional<std::string> dns_servers_fail;
  std::optional<std::string> strict_fails;
  // What the computer's ways out read as; the exit counts as intact while they stay.
  std::optional<ExitWays> ways = ExitWays{{"via 192.0.2.1 dev eth0"}, {}};
  // Goes back together with `ways`, after the routes have been recorded as made.
  std::optional<std::string> exit_fails;
  std::optional<std::string> exit_removal_fails;
  std::optional<std::string> firewall_fails;
  std::optional<std::string> firewall_removal_fails;
  std::optional<std::string> names_fail;
  std::optional<std::string> names_removal_fails;
  // What is in place now; a test takes it away as somebody else would.
  bool exit_routes = false;
  // Also cleared by a successful removal, but not by `undo_system_changes`.
  bool firewall_rule = false;
  bool name_rules = false;
};

} // namespace quorvel::net::testing
