#pragma once
// The computer as the owner of the system's settings changes it, for the tests of the owner
// and of the applier: every call is noted in order, and failures are chosen by the test.

#include "quorvel/net/owner/net_system.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::net::testing {

struct FakeAdapter final : AdapterHandle {
  base::Result<void> send_now(base::ByteView) override { return {}; }
};

struct FakeNetSystem final : NetSystem {
  base::Result<std::shared_ptr<AdapterHandle>> create_adapter() override {
    calls.push_back("create adapter");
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
    std::copy_if(routes.begin(), routes.end(), std::back_inserter(table),
                 [&](const TableRoute& r) { return r.network.address.family() == family; });
    return table;
  }
  base::Result<void> add_adapter_address(const AdapterAddress& address) override {
    calls.push_back("add " + describe(address));
    if (std::find(refused.begin(), refused.end(), address.address) != refused.end()) {
      return base::Error("adding " + address.address.to_string() + ": refused");
    }
    std::erase(on_adapter, address.address);
    on_adapter.push_back(address.address);
    return {};
  }
  base::Result<void> remove_adapter_address(const AdapterAddress& address) override {
    calls.push_back("remove " + describe(address));
    std::erase(on_adapter, address.address);
    return {};
  }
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
    std::erase_if(journal.changes, [&](const Change& change) {
      return take_off_kill_switch || change.kind() != ChangeKind::KillSwitch;
    });
    return {};
  }
  base::Result<void> put_on_kill_switch(ChangeJournal& journal,
                                        const KillSwitchSettings& settings) override {
    calls.push_back("kill switch on");
    if (put_on_fails) {
      return base::Error(*put_on_fails);
    }
    std::erase_if(journal.changes,
                  [](const Change& c) { return c.kind() == ChangeKind::KillSwitch; });
    journal.changes.push_back(Change{Change::KillSwitch{settings}});
    put_on.push_back(settings);
    return {};
  }
  base::Result<void> take_off_kill_switch(ChangeJournal& journal) override {
    calls.push_back("kill switch off");
    std::erase_if(journal.changes,
                  [](const Change& c) { return c.kind() == ChangeKind::KillSwitch; });
    return {};
  }
  bool kill_switch_in_force(const KillSwitchSettings&) override { return kill_switch_rules; }
  bool network_service_installed() override { return service_installed; }

  static std::string describe(const AdapterAddress& a) {
    return a.address.to_string() + "/" + std::to_string(a.prefix) + (a.source ? "" : " host");
  }

  std::vector<std::string> calls;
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
};

} // namespace quorvel::net::testing
