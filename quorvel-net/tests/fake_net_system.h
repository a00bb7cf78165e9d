/*
 * Replaces the computer's routes, adapter addresses and kill switch with plain members, so tests
 * run without touching the real ones. Calls that change something append a line to one shared
 * list, which lets a test compare the whole order of work, while the route table and the two
 * yes-or-no questions are read without leaving a line. Failures are set beforehand as optional
 * texts or as a list of refused addresses. The journal belongs to the caller and is edited in
 * place, so it shows afterwards which changes still stand.
 */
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

// The owner's tests start no pump, so nothing reads from it.
struct FakeAdapter final : AdapterHandle {
  base::Result<void> send_now(base::ByteView) override { return {}; }
  boost::asio::awaitable<base::Result<void>> send(base::ByteView) override { co_return base::ok(); }
  boost::asio::awaitable<base::Result<std::size_t>> receive(std::span<std::uint8_t>) override {
    co_return base::Error("the owner's tests read no packets");
  }
};

struct FakeNetSystem final : NetSystem {
  base::Result<std::shared_ptr<AdapterHandle>> create_adapter() override {
    // Noted before the failure check, so a refused attempt also appears in the list.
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
    // The table mixes both families; with one IPv4 and one IPv6 route, asking for IPv4 returns the
    // first alone. The order is kept.
    std::copy_if(routes.begin(), routes.end(), std::back_inserter(table),
                 [&](const TableRoute& r) { return r.network.address.family() == family; });
    return table;
  }
  base::Result<void> add_adapter_address(const AdapterAddress& address) override {
    calls.push_back("add " + describe(address));
    if (std::find(refused.begin(), refused.end(), address.address) != refused.end()) {
      return base::Error("adding " + address.address.to_string() + ": refused");
    }
    return {};
  }
  base::Result<void> remove_adapter_address(const AdapterAddress& address) override {
    calls.push_back("remove " + describe(address));
    return {};
  }
  base::Result<void> undo_system_changes(ChangeJournal& journal,
                                         bool take_off_kill_switch) override {
    calls.push_back(take_off_kill_switch ? "undo all" : "undo");
    // Without the flag, kill switch entries stay in the journal and the rest goes; with it, the
    // journal ends empty.
    std::erase_if(journal.changes, [&](const Change& change) {
      return take_off_kill_switch || change.kind() != ChangeKind::KillSwitch;
    });
    return {};
  }
  base::Result<void> put_on_kill_switch(ChangeJournal& journal,
                                        const KillSwitchSettings& settings) override {
    calls.push_back("kill switch on");
    // Returns before the journal is touched, so an earlier kill switch entry survives a failed
    // replacement.
    if (put_on_fails) {
      return base::Error(*put_on_fails);
    }
    // The old entry goes first, so putting the kill switch on twice leaves one entry, with the
    // newer settings.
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
  // Answers from the flag alone; putting the kill switch on or off does not change it.
  bool kill_switch_in_force(const KillSwitchSettings&) override { return kill_switch_rules; }
  bool network_service_installed() override { return service_installed; }

  static std::string describe(const AdapterAddress& a) {
    // An address with prefix 32 and no source ends in "/32 host"; with a source it ends in "/32".
    return a.address.to_string() + "/" + std::to_string(a.prefix) + (a.source ? "" : " host");
  }

  std::vector<std::string> calls;
  std::vector<TableRoute> routes;
  std::optional<std::string> routes_fail;
  std::vector<base::IpAddress> refused; // addresses the adapter does not take
  std::optional<std::string> create_fails;
  std::optional<std::string> put_on_fails;
  // Settings of each successful call, oldest first; taking the kill switch off removes nothing
  // here.
  std::vector<KillSwitchSettings> put_on;
  bool kill_switch_rules = true;
  bool service_installed = true;
};

} // namespace quorvel::net::testing
