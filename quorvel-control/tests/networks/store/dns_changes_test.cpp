/*
 * Checks three pure functions over a network's DNS settings: the label its domain goes by, the
 * lines of text that tell what a change did, and the check of records being added. The helpers at
 * the top build servers and records in one line, and stored_settings gives a starting point that
 * the description tests copy and alter. Both the description and the record check compare stored
 * settings with updated ones, so what matters in a test is the difference between the two and not
 * either one alone.
 */
#include "quorvel/control/networks/store/dns_changes.h"

#include "quorvel/base/testing/outcome.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {
namespace {

using proto::DnsRecord;
using proto::DnsSettings;
using proto::DnsTarget;

// An address that does not parse fails the test and is replaced by an empty one, so the table
// under test is still built and the failure names the bad text.
proto::SocketAddress at(std::string_view ip, std::uint16_t port) {
  auto address = proto::IpAddress::parse(ip);
  EXPECT_TRUE(address) << ip;
  return {address.value_or(proto::IpAddress{}), port};
}
proto::DnsServer plain(std::string_view ip, std::uint16_t port = 53) {
  return {proto::DnsServer::Plain{at(ip, port)}};
}
// A record holds an address without a port, so the 0 given here is dropped again.
DnsRecord to_address(std::string name, std::string_view ip) {
  return {std::move(name), {DnsTarget::Address{at(ip, 0).ip}}};
}
DnsRecord to_machine(std::string name, std::string machine) {
  return {std::move(name), {DnsTarget::Machine{std::move(machine)}}};
}
DnsRecord behind_record(std::string name, std::string machine, std::string host) {
  return {std::move(name), {DnsTarget::Behind{std::move(machine), std::move(host)}}};
}

// A label that is set is taken as it stands, whatever the network is called. Otherwise the name is
// lowered and its space becomes a hyphen, and of a name like an e-mail address the part before the
// at sign is used. A name that leaves nothing to use gives the fixed word network.
TEST(CurrentDomainLabel, IsTheSettingsLabelElseTheLabelOfTheName) {
  struct Case {
    std::optional<std::string> domain;
    std::string network;
    std::string want;
  };
  const Case cases[] = {
      {"lab", "Office", "lab"},
      {std::nullopt, "Sales Team", "sales-team"},
      {std::nullopt, "ann@example.com", "ann"},
      {std::nullopt, "!!!", "network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    DnsSettings settings;
    settings.domain = c.domain;
    EXPECT_EQ(current_domain_label(settings, c.network), c.want);
  }
}

// Stored settings with something in every list.
DnsSettings stored_settings() {
  DnsSettings settings;
  settings.servers = {plain("192.0.2.1"), plain("192.0.2.2")};
  settings.domains = {{"corp.example", {plain("10.1.0.1")}}};
  settings.search = {"corp.example"};
  settings.records = {to_address("wiki.office.quorvel", "10.0.0.5")};
  settings.lists = {"https://lists.example/ads.txt"};
  settings.allowed = {"ok.example"};
  settings.domain = "office";
  settings.old_domains = {{"old", 100}};
  return settings;
}

TEST(DescribeDnsSettingsChange, ListsEveryGroupInItsOrderAdditionsBeforeRemovals) {
  const DnsSettings stored = stored_settings();
  DnsSettings updated;
  updated.servers = {plain("192.0.2.2"),
                     plain("192.0.2.9", 5353),
                     {proto::DnsServer::Tls{"dns.example", at("192.0.2.3", 853)}}};
  updated.domains = {
      {"corp.example", {plain("10.1.0.1"), plain("10.1.0.2")}},
      {"lab.example", {{proto::DnsServer::Https{"doh.example", "/q", at("2001:db8::1", 8443)}}}}};
  updated.search = {"lab.example"};
  updated.records = {behind_record("files.office.quorvel", "nas", "files.lan"),
                     to_machine("nas.lab.quorvel", "nas")};
  updated.encrypted = true;
  updated.lists = {"https://lists.example/malware.txt"};
  updated.allowed = {"fine.example"};
  updated.only_listed = true;
  updated.old_domains = {{"older", 100}};

  EXPECT_EQ(describe_dns_settings_change(stored, updated),
            (std::vector<std::string>{
                "added DNS server 192.0.2.9:5353",
                "added DNS server tls://dns.example@192.0.2.3",
                "removed DNS server 192.0.2.1",
                "added DNS server 10.1.0.2 for corp.example",
                "added DNS server https://doh.example/q@[2001:db8::1]:8443 for lab.example",
                "added search domain lab.example",
                "removed search domain corp.example",
                "added DNS record files.office.quorvel -> files.lan via nas",
                "added DNS record nas.lab.quorvel -> nas",
                "removed DNS record wiki.office.quorvel -> 10.0.0.5",
                "added block list https://lists.example/malware.txt",
                "removed block list https://lists.example/ads.txt",
                "added name that is never blocked fine.example",
                "removed name that is never blocked ok.example",
                "required encrypted DNS",
                "let computers keep their own DNS servers for names that the network does not list",
                "let the network's domain follow its name again",
                "added earlier domain that keeps working older.quorvel",
                "removed earlier domain that keeps working old.quorvel",
            }));

  // And back: each switch the other way, the domain named again.
  const std::vector<std::string> back = describe_dns_settings_change(updated, stored);
  // The last two lines are about the earlier domains, one added and one removed, so the three
  // before them are the two switches and the domain's name.
  const std::vector<std::string> switches(back.end() - 5, back.end() - 2);
  EXPECT_EQ(switches, (std::vector<std::string>{
                          "no longer required encrypted DNS",
                          "let the network's DNS servers replace those of the computers",
                          "renamed the network's domain to office.quorvel",
                      }));
}

TEST(DescribeDnsSettingsChange, OrderAndTimesAloneAreOneTextAndNothingIsNone) {
  const DnsSettings stored = stored_settings();
  struct Case {
    std::string name;
    DnsSettings updated;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({"equal", stored, {}});
  DnsSettings older = stored;
  // This flag tells how the settings were read, not what they say, so a difference in it alone
  // counts as no change.
  older.older = true;
  cases.push_back({"read from an older form", older, {}});
  DnsSettings reordered = stored;
  std::swap(reordered.servers[0], reordered.servers[1]);
  cases.push_back({"servers reordered", reordered, {std::string(ORDER_CHANGED)}});
  DnsSettings reordered_and_added = reordered;
  reordered_and_added.servers.push_back(plain("192.0.2.7"));
  cases.push_back(
      {"servers reordered and one added", reordered_and_added, {"added DNS server 192.0.2.7"}});
  DnsSettings later = stored;
  // An earlier domain is described by its name without its time, so moving 100 to 200 adds and
  // removes nothing and falls back to the general text.
  later.old_domains[0].until_ms = 200;
  cases.push_back({"an earlier domain kept longer", later, {std::string(ORDER_CHANGED)}});
  DnsSettings twice = stored;
  // The repeated domain is found in the stored list as well, so it does not count as added, yet
  // the two lists are not equal.
  twice.search.push_back("corp.example");
  cases.push_back({"a search domain twice", twice, {std::string(ORDER_CHANGED)}});
  DnsSettings renamed = stored;
  renamed.domain = "lab";
  cases.push_back({"renamed", renamed, {"renamed the network's domain to lab.quorvel"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_dns_settings_change(stored, c.updated), c.want);
  }

  // From following the name to a label and back.
  DnsSettings following = stored;
  following.domain.reset();
  EXPECT_EQ(describe_dns_settings_change(following, stored),
            (std::vector<std::string>{"renamed the network's domain to office.quorvel"}));
  EXPECT_EQ(describe_dns_settings_change(stored, following),
            (std::vector<std::string>{"let the network's domain follow its name again"}));
}

proto::Device device_named(std::string name, proto::DeviceKind kind) {
  proto::Device d;
  d.name = std::move(name);
  d.kind = kind;
  return d;
}

// The check covers what is new in the updated settings. A new record may not take a device's name
// under the quorvel word, and one that leads to or behind a machine needs a device of the Agent
// kind with exactly that name. The client laptop therefore blocks a record name but cannot serve
// as a machine.
TEST(CheckAddedDnsRecords, KeepsDeviceNamesAndLeadsOnlyToMachines) {
  const std::vector<proto::Device> devices = {device_named("nas", proto::DeviceKind::Agent),
                                              device_named("laptop", proto::DeviceKind::Client)};
  DnsSettings stored;
  // Both stored records would be refused if they were added now: nas is a device's name and there
  // is no machine called gone. As each case starts from them, an accepted case also shows that
  // records already stored are not checked again.
  stored.records = {to_address("nas.office.quorvel", "10.0.0.1"),
                    to_machine("files.office.quorvel", "gone")};
  struct Case {
    std::string name;
    DnsRecord record;
    std::expected<void, std::string> want;
  };
  const Case cases[] = {
      {"a device's name under the private word", to_address("nas.a.b.quorvel", "10.0.0.2"),
       std::unexpected("nas.a.b.quorvel is already the name of a device")},
      {"a client's name", to_address("laptop.quorvel", "10.0.0.2"),
       std::unexpected("laptop.quorvel is already the name of a device")},
      {"a device's name outside", to_address("nas.example", "10.0.0.2"), {}},
      {"another case", to_address("NAS.office.quorvel", "10.0.0.2"), {}},
      {"stored unchanged", to_address("nas.office.quorvel", "10.0.0.1"), {}},
      {"stored with another target", to_address("nas.office.quorvel", "10.0.0.3"),
       std::unexpected("nas.office.quorvel is already the name of a device")},
      {"stored unchanged to a machine that is gone",
       to_machine("files.office.quorvel", "gone"),
       {}},
      {"to a machine", to_machine("files.office.quorvel", "nas"), {}},
      {"behind a machine", behind_record("wiki.office.quorvel", "nas", "wiki.lan"), {}},
      {"to a machine in another case", to_machine("files.office.quorvel", "NAS"),
       std::unexpected("there is no machine called NAS")},
      {"to an app's device", to_machine("files.office.quorvel", "laptop"),
       std::unexpected("there is no machine called laptop")},
      {"behind nobody", behind_record("wiki.office.quorvel", "ghost", "wiki.lan"),
       std::unexpected("there is no machine called ghost")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DnsSettings updated = stored;
    updated.records.push_back(c.record);
    EXPECT_EQ(base::testing::outcome_of(check_added_dns_records(updated, stored, devices)), c.want);
  }

  DnsSettings updated;
  // Two of these records are wrong and the first in list order gives the error: b leads to the
  // missing machine x and comes before nas.quorvel, which takes a device's name. With no devices
  // at all the very first record already fails, because nas is then missing as a machine.
  updated.records = {to_machine("a.office.quorvel", "nas"), to_machine("b.office.quorvel", "x"),
                     to_address("nas.quorvel", "10.0.0.2")};
  using Outcome = std::expected<void, std::string>;
  EXPECT_EQ(base::testing::outcome_of(check_added_dns_records(updated, stored, devices)),
            Outcome(std::unexpected("there is no machine called x")));
  EXPECT_EQ(base::testing::outcome_of(check_added_dns_records(updated, stored, {})),
            Outcome(std::unexpected("there is no machine called nas")));
}

} // namespace
} // namespace quorvel::control
