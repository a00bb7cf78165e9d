/*
 * Carries out network changes on a Linux system: adapter, routes, firewall chains and name
 * resolution, mostly by passing the current adapter index or its own firewall and resolver objects
 * to free functions. create_adapter has to come first for calls that need the adapter, as until
 * then they work with NO_ADAPTER. put_on_kill_switch remembers the link networks its chain was
 * made for, and kill_switch_in_force compares them with the present ones. Undoing follows the
 * journal, but also looks for traces that a lost journal would not name, and an entry is dropped
 * only after its undo has succeeded.
 */
#include "quorvel/net/network/linux_system/linux_net_system.h"

#include "quorvel/net/network/firewall/private_network_rule.h"
#include "quorvel/net/network/linux_system/kill_switch_ranges.h"
#include "quorvel/net/network/packets/tun_adapter_handle.h"
#include "quorvel/net/network/routes/adapter_routes.h"
#include "quorvel/net/network/routes/exit_routes.h"
#include "quorvel/net/network/routes/journalled_exit.h"
#include "quorvel/net/network/routes/route_tables.h"

#include "quorvel/sys/adapter_addresses.h"
#include "quorvel/sys/adapters.h"
#include "quorvel/sys/name_rules.h"
#include "quorvel/sys/resolver_config.h"
#include "quorvel/sys/route_table.h"
#include "quorvel/sys/state_folder.h"

#include "quorvel/base/log.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace quorvel::net {
namespace {

// An index no interface has, so that nothing counts as the adapter's while there is none.
constexpr unsigned NO_ADAPTER = std::numeric_limits<unsigned>::max();

bool holds_kind(const ChangeJournal& journal, ChangeKind kind) {
  return std::any_of(journal.changes.begin(), journal.changes.end(),
                     [kind](const Change& change) { return change.kind() == kind; });
}

// Keeps the first failure of the steps.
void keep_first(base::Result<void>& first, base::Result<void> outcome) {
  // Later failures are dropped without being logged here, so the caller hears only of the
  // earliest.
  if (first && !outcome) {
    first = std::move(outcome);
  }
}

// Whether the system still has the adapter's link, whose resolver settings go with it.
bool adapter_link_exists() {
  base::Result<std::vector<sys::Adapter>> adapters = sys::list_adapters();
  // If the adapters cannot be listed, the link is taken to exist, so undo_names tries to revert
  // its settings rather than merely forgetting them.
  return !adapters ||
         std::any_of(adapters->begin(), adapters->end(),
                     [](const sys::Adapter& adapter) { return adapter.name == sys::ADAPTER_NAME; });
}

} // namespace

LinuxSystemPlaces LinuxSystemPlaces::standard(std::filesystem::path state_dir) {
  // A service folder that cannot be determined becomes an empty path, which
  // network_service_installed takes as not installed.
  return {std::move(state_dir), sys::resolver_config_file(),
          sys::service_folder(sys::Program::Network).value_or("")};
}

// The parameter places is moved from, so names_place_ reads the member places_ and relies on it
// being declared earlier in the class. Whether systemd-resolved runs is asked once here and kept;
// names_by_domain gives that answer even if the service starts or stops later.
LinuxNetSystem::LinuxNetSystem(boost::asio::any_io_executor executor, sys::CommandRunner& runner,
                               LinuxSystemPlaces places)
    : executor_(std::move(executor)), runner_(runner), firewall_(runner),
      places_(std::move(places)),
      names_place_{runner, sys::systemd_resolved_runs(), std::string(sys::ADAPTER_NAME),
                   places_.resolver_file, places_.state_dir / RESOLVER_COPY_FILE} {}

unsigned LinuxNetSystem::adapter_index() const {
  // This object does not keep the adapter open. The lock holds it while the index is read, and
  // fails once its owners have let it go.
  std::shared_ptr<sys::TunAdapter> adapter = adapter_.lock();
  return adapter ? adapter->interface_index() : NO_ADAPTER;
}

base::Result<std::shared_ptr<AdapterHandle>> LinuxNetSystem::create_adapter() {
  base::Result<sys::OpenedTunAdapter> opened = sys::TunAdapter::open(executor_);
  if (!opened) {
    return std::move(opened.error());
  }
  // The adapter is usable without this, so a failure is only logged.
  if (!opened->duplicate_detection_off) {
    base::log::write(base::log::Level::Warn, SYSTEM_IMP_LOG_TARGET,
                     opened->duplicate_detection_off.error().chain_text());
  }
  // The weak reference must be taken before the next line moves the shared pointer into the handle
  // and leaves opened->adapter empty.
  adapter_ = opened->adapter;
  return tun_adapter_handle(std::move(opened->adapter));
}

base::Result<std::vector<TableRoute>> LinuxNetSystem::read_route_table(base::IpFamily family) {
  base::Result<std::vector<sys::SystemRoute>> routes = sys::read_routes(family);
  if (!routes) {
    return std::move(routes.error());
  }
  return table_routes_of(*routes, adapter_index());
}

base::Result<void> LinuxNetSystem::add_adapter_address(const AdapterAddress& address) {
  return sys::add_adapter_address(adapter_index(), address);
}

base::Result<void> LinuxNetSystem::remove_adapter_address(const AdapterAddress& address) {
  return sys::remove_adapter_address(adapter_index(), address.address);
}

base::Result<std::vector<base::IpAddress>> LinuxNetSystem::read_adapter_addresses() {
  base::Result<std::vector<sys::AdapterAddress>> present =
      sys::read_adapter_addresses(adapter_index());
  if (!present) {
    return std::move(present.error());
  }
  std::vector<base::IpAddress> addresses;
  for (const sys::AdapterAddress& address : *present) {
    addresses.push_back(address.address);
  }
  return addresses;
}

base::Result<void> LinuxNetSystem::add_network_route(const proto::Subnet& network,
                                                     const base::IpAddress& via) {
  // The net:: prefix is needed here and in the similar calls: the member function of the same name
  // hides the free one.
  return net::add_network_route(adapter_index(), network, via);
}

base::Result<void> LinuxNetSystem::remove_network_route(const proto::Subnet& network) {
  return net::remove_network_route(adapter_index(), network);
}

base::Result<std::vector<base::IpAddress>> LinuxNetSystem::read_dns_servers() {
  return sys::read_dns_servers();
}

base::Result<void> LinuxNetSystem::set_strict_subnets(const std::vector<proto::Subnet>& subnets) {
  return net::set_strict_subnets(firewall_, subnets);
}

ExitRoutesMade LinuxNetSystem::make_exit_routes(ChangeJournal& journal, const RouteSources& sources,
                                                const std::vector<base::IpAddress>& bypass) {
  return make_journalled_exit_routes(journal, adapter_index(), sources, bypass);
}

base::Result<void> LinuxNetSystem::remove_exit_routes(ChangeJournal& journal) {
  return take_back_exit_routes(journal, adapter_index());
}

bool LinuxNetSystem::exit_routes_intact(const std::optional<ExitWays>& made_with,
                                        const std::vector<base::IpAddress>& bypass) {
  return net::exit_routes_intact(adapter_index(), made_with, bypass);
}

base::Result<void>
LinuxNetSystem::set_private_network_rule(ChangeJournal& journal,
                                         const std::vector<PrivateNetwork>& networks) {
  return net::set_private_network_rule(journal, firewall_, networks);
}

base::Result<void> LinuxNetSystem::remove_private_network_rule(ChangeJournal& journal) {
  return net::remove_private_network_rule(journal, firewall_);
}

bool LinuxNetSystem::private_network_rule_present() {
  return net::private_network_rule_present(firewall_);
}

bool LinuxNetSystem::names_by_domain() {
  return names_place_.resolved;
}

base::Result<void> LinuxNetSystem::set_name_rules(ChangeJournal& journal,
                                                  const sys::NameRuleSettings& settings) {
  return net::set_name_rules(journal, names_place_, settings);
}

base::Result<void> LinuxNetSystem::remove_name_rules(ChangeJournal& journal) {
  return net::remove_name_rules(journal, names_place_);
}

bool LinuxNetSystem::name_rules_present(const ChangeJournal& journal,
                                        const sys::NameRuleSettings& settings) {
  return net::name_rules_present(journal, names_place_, settings);
}

base::Result<void> LinuxNetSystem::undo_system_changes(ChangeJournal& journal,
                                                       bool take_off_kill_switch) {
  // Each step runs even if an earlier one failed, as keep_first gets its outcome as an argument.
  // The kill switch comes off last, so it still holds while names and routes are being undone;
  // when it is to stay on, its entry stays too.
  base::Result<void> first;
  keep_first(first, undo_names(journal));
  keep_first(first, undo_private_network_rule(journal));
  keep_first(first, undo_exit_routes(journal));
  if (take_off_kill_switch) {
    // The parameter has the same name as the member function, so the call needs this->.
    keep_first(first, this->take_off_kill_switch(journal));
  }
  // Strict subnets are never journalled: the chain goes whether or not it is there.
  (void)firewall_.remove_chain(sys::FirewallChain::Strict);
  return first;
}

base::Result<void> LinuxNetSystem::undo_names(ChangeJournal& journal) {
  base::Result<void> first;
  // Without systemd-resolved, or once the link is gone, there is nothing to revert and the entry
  // is simply dropped.
  if (holds_kind(journal, ChangeKind::NameRule)) {
    // The link's settings go with the link; while it is there they are reverted.
    if (sys::systemd_resolved_runs() && adapter_link_exists()) {
      sys::ResolvedLink link(runner_, std::string(sys::ADAPTER_NAME));
      keep_first(first, link.revert());
    }
    // After a failed revert the entry stays, so a later undo can try again.
    if (first) {
      keep_first(first, forget_change(journal, Change{Change::NameRule{}}));
    }
  }
  // The entries are copied out because forget_change erases from journal.changes, which would
  // invalidate a loop running over it directly.
  std::vector<Change> files;
  for (const Change& change : journal.changes) {
    if (change.kind() == ChangeKind::File) {
      files.push_back(change);
    }
  }
  for (const Change& change : files) {
    const auto& file = std::get<Change::File>(change.value);
    // A file that somebody else changed since is theirs now, and left as it is.
    base::Result<bool> undone =
        sys::undo_file_edit({file.path, file.before.value_or(""), file.after});
    if (!undone) {
      // The entry of a file that could not be restored is kept, and the remaining files still get
      // their turn.
      keep_first(first, std::move(undone.error()));
      continue;
    }
    keep_first(first, forget_change(journal, change));
  }
  // Runs whatever the journal holds, so a resolver file changed before a journal was lost or
  // damaged can still be found by its mark.
  base::Result<bool> by_mark = sys::undo_marked_resolver_config(
      places_.resolver_file, places_.state_dir / RESOLVER_COPY_FILE);
  if (!by_mark) {
    keep_first(first, std::move(by_mark.error()));
  }
  return first;
}

base::Result<void> LinuxNetSystem::undo_private_network_rule(ChangeJournal& journal) {
  // Removed by its name whatever the journal says; without an entry a failure (no nft, for
  // one) only means there was nothing of ours to find.
  base::Result<void> removed = firewall_.remove_chain(sys::FirewallChain::Input);
  // With an entry, a failed removal is returned and the entry kept for another attempt.
  if (!holds_kind(journal, ChangeKind::Firewall)) {
    return base::ok();
  }
  if (!removed) {
    return removed;
  }
  return forget_change(journal, Change{Change::Firewall{}});
}

base::Result<void> LinuxNetSystem::undo_exit_routes(ChangeJournal& journal) {
  // The journalled bypass routes go first; the sweep by protocol number runs even if that step
  // failed.
  base::Result<void> first = remove_exit_bypass_routes(journal);
  // Every route we make carries our protocol number, so none outlives a lost journal.
  base::Result<std::size_t> swept = sys::remove_routes_of_our_protocol();
  if (!swept) {
    keep_first(first, std::move(swept.error()));
  }
  return first;
}

base::Result<void> LinuxNetSystem::put_on_kill_switch(ChangeJournal& journal,
                                                      const KillSwitchSettings& settings) {
  // The entry is saved before the chain is put on, so a stop in between still leaves a record to
  // undo by. If it cannot be saved, the firewall is left as it was.
  if (auto recorded = replace_change_of_kind(journal, ChangeKind::KillSwitch,
                                             Change{Change::KillSwitch{settings}});
      !recorded) {
    return recorded;
  }
  // The LAN's DHCP server is on one of the computer's links; without the tables DHCP still
  // reaches the link's broadcast and multicast addresses.
  std::optional<std::vector<proto::Subnet>> links = read_link_networks();
  base::Result<void> put = firewall_.put_on_kill_switch(
      sys::ADAPTER_NAME,
      kill_switch_ranges(settings, links.value_or(std::vector<proto::Subnet>{})));
  // Remembered only when the chain was really put on, so after a failure the earlier links still
  // stand for the earlier chain. Unreadable tables store no links, and kill_switch_in_force then
  // makes no comparison.
  if (put) {
    kill_switch_links_ = std::move(links);
  }
  return put;
}

std::optional<std::vector<proto::Subnet>> LinuxNetSystem::read_link_networks() {
  base::Result<RouteTables> tables = read_route_tables();
  if (!tables) {
    return std::nullopt;
  }
  // IPv4 links come first, then IPv6. The order matters, as kill_switch_in_force compares the
  // lists element by element and takes the same links in another order for a change.
  std::vector<proto::Subnet> links = link_networks_of(tables->ipv4, adapter_index());
  std::vector<proto::Subnet> links6 = link_networks_of(tables->ipv6, adapter_index());
  links.insert(links.end(), links6.begin(), links6.end());
  return links;
}

base::Result<void> LinuxNetSystem::take_off_kill_switch(ChangeJournal& journal) {
  // The chain goes before the entry, so a failure leaves the entry behind for another attempt.
  base::Result<void> removed = firewall_.remove_chain(sys::FirewallChain::Kill);
  if (!removed) {
    // Without an entry, a system without nftables holds no kill switch of ours.
    if (holds_kind(journal, ChangeKind::KillSwitch) ||
        !removed.error().is(base::ErrorKind::Unsupported)) {
      return removed;
    }
  }
  // Removed by kind, as the settings held in the entry are not known here and forget_change would
  // need an equal one.
  return replace_change_of_kind(journal, ChangeKind::KillSwitch, std::nullopt);
}

bool LinuxNetSystem::kill_switch_in_force(const KillSwitchSettings&) {
  // A computer that moved to another LAN asks another DHCP server: the chain made for the old
  // links is put on again.
  if (kill_switch_links_) {
    // Tables that cannot be read now do not count as a move to another LAN; the answer then rests
    // on the chain alone.
    if (std::optional<std::vector<proto::Subnet>> links = read_link_networks();
        links && *links != *kill_switch_links_) {
      return false;
    }
  }
  // A query that fails counts as not in force.
  return firewall_.chain_in_force(sys::FirewallChain::Kill).value_or(false);
}

bool LinuxNetSystem::network_service_installed() {
  std::error_code failed;
  // The empty path is ruled out first, and failed is read only after exists has set it. A folder
  // that cannot be examined counts as not installed.
  return !places_.network_service_state_dir.empty() &&
         std::filesystem::exists(places_.network_service_state_dir, failed) && !failed;
}

} // namespace quorvel::net
