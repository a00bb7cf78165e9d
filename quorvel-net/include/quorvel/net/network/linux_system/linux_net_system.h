#pragma once
// The owner's system layer on this platform, in the calling thread's network namespace:
//
//   adapter            the TUN device "quorvel" (MTU 1280, up, no duplicate-address detection)
//   addresses, routes  the kernel's routing socket; every route made carries our protocol number
//   kill switch        the `kill` chain of our nftables table, journalled before it is made
//   names              systemd-resolved's link settings, or a resolv.conf marked "# Quorvel"
//
// The undo goes by the journal's entries and, beside them, by our marks, so that a damaged
// journal leaves nothing behind: the routes of our protocol number, our `input` and `strict`
// chains by name (`kill` only when asked), and a resolv.conf that starts with the mark.

#include "quorvel/net/network/journal/change_journal.h"
#include "quorvel/net/network/journal/changes.h"
#include "quorvel/net/network/names/name_rules.h"
#include "quorvel/net/network/owner/net_system.h"

#include "quorvel/sys/firewall_rules.h"
#include "quorvel/sys/system_commands.h"
#include "quorvel/sys/tun_adapter.h"

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::net {

inline constexpr std::string_view SYSTEM_LOG_TARGET = "quorvel_net::system";
inline constexpr std::string_view SYSTEM_IMP_LOG_TARGET = "quorvel_net::system::imp";

struct LinuxSystemPlaces {
  // The server's state folder: the journal and RESOLVER_COPY_FILE.
  std::filesystem::path state_dir;
  std::filesystem::path resolver_file;
  // The network service's state folder; it is installed when the folder is there.
  std::filesystem::path network_service_state_dir;

  // `/etc/resolv.conf` and `/var/lib/quorvel-network`.
  static LinuxSystemPlaces standard(std::filesystem::path state_dir);
};

class LinuxNetSystem final : public NetSystem {
public:
  // The adapter's reads complete on `executor`; `runner` runs nft and resolvectl. Both outlive
  // the system layer.
  LinuxNetSystem(boost::asio::any_io_executor executor, sys::CommandRunner& runner,
                 LinuxSystemPlaces places);

  // Fails as `sys::TunAdapter::open`; duplicate-address detection that stays on is a warning.
  base::Result<std::shared_ptr<AdapterHandle>> create_adapter() override;

  // The main table's routes, marked as ours when they leave through the adapter.
  base::Result<std::vector<TableRoute>> read_route_table(base::IpFamily family) override;
  base::Result<void> add_adapter_address(const AdapterAddress& address) override;
  base::Result<void> remove_adapter_address(const AdapterAddress& address) override;
  base::Result<std::vector<base::IpAddress>> read_adapter_addresses() override;

  base::Result<void> add_network_route(const proto::Subnet& network,
                                       const base::IpAddress& via) override;
  base::Result<void> remove_network_route(const proto::Subnet& network) override;
  base::Result<std::vector<base::IpAddress>> read_dns_servers() override;
  base::Result<void> set_strict_subnets(const std::vector<proto::Subnet>& subnets) override;

  ExitRoutesMade make_exit_routes(ChangeJournal& journal, const RouteSources& sources,
                                  const std::vector<base::IpAddress>& bypass) override;
  base::Result<void> remove_exit_routes(ChangeJournal& journal) override;
  bool exit_routes_intact(const std::optional<ExitWays>& made_with,
                          const std::vector<base::IpAddress>& bypass) override;

  base::Result<void> set_private_network_rule(ChangeJournal& journal,
                                              const std::vector<PrivateNetwork>& networks) override;
  base::Result<void> remove_private_network_rule(ChangeJournal& journal) override;
  bool private_network_rule_present() override;

  base::Result<void> set_name_rules(ChangeJournal& journal,
                                    const sys::NameRuleSettings& settings) override;
  // With systemd-resolved running.
  bool names_by_domain() override;
  base::Result<void> remove_name_rules(ChangeJournal& journal) override;
  bool name_rules_present(const ChangeJournal& journal,
                          const sys::NameRuleSettings& settings) override;

  // Every step runs whatever the earlier ones gave; the first failure among the names, the
  // inbound rule, the exit's routes and the kill switch is returned. The strict chain's
  // removal never fails the undo.
  base::Result<void> undo_system_changes(ChangeJournal& journal,
                                         bool take_off_kill_switch) override;

  base::Result<void> put_on_kill_switch(ChangeJournal& journal,
                                        const KillSwitchSettings& settings) override;
  base::Result<void> take_off_kill_switch(ChangeJournal& journal) override;
  // Whether the `kill` chain holds its rules, made for the networks on the links the computer
  // has now (when this layer made it and the route tables can be read).
  bool kill_switch_in_force(const KillSwitchSettings& settings) override;

  bool network_service_installed() override;

private:
  base::Result<void> undo_names(ChangeJournal& journal);
  base::Result<void> undo_private_network_rule(ChangeJournal& journal);
  base::Result<void> undo_exit_routes(ChangeJournal& journal);
  // The adapter of this layer's last creation; none when there is none.
  unsigned adapter_index() const;
  // The networks on the computer's links; none when the route tables cannot be read.
  std::optional<std::vector<proto::Subnet>> read_link_networks();

  boost::asio::any_io_executor executor_;
  sys::CommandRunner& runner_;
  sys::FirewallRules firewall_;
  LinuxSystemPlaces places_;
  NameRulesPlace names_place_;
  // The device while the owner holds it; the packet path may hold it a moment longer.
  std::weak_ptr<sys::TunAdapter> adapter_;
  // The links' networks the kill chain was last made for by this layer, when they were read.
  std::optional<std::vector<proto::Subnet>> kill_switch_links_;
};

} // namespace quorvel::net
