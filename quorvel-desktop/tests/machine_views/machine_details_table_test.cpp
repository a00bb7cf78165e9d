/*
 * Checks what a machine's details show: labelled rows, a private network status and commands to
 * paste, then the notes about other VPNs on the way to it. The table is computed first from a
 * machine, an optional peer map and the local network state, and drawing takes the finished table.
 * A shared scene supplies a machine that is reachable in full, and each test changes the part it
 * is about before building the table. The VPN notes come from a separate connection report and
 * share no state with the table.
 */
#include "quorvel/desktop/machine_views/machine_details_table.h"
#include "quorvel/desktop/machine_views/other_vpn_warnings.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

proto::Ipv4Address address_v4(const char* text) {
  return *proto::IpAddress::parse(text).value().v4();
}

// Keeps the order of the rows, so a comparison checks their sequence as well as their presence.
// The views own no text, so use them while the table still exists.
std::vector<std::string_view> detail_labels(const MachineDetailsTable& table) {
  std::vector<std::string_view> out;
  for (const MachineDetailRow& row : table.rows) {
    out.push_back(row.label);
  }
  return out;
}

// Gives the first row with this label. "(none)" stands for a missing row, which lets a test tell
// it from a row with an empty value.
std::string detail_value(const MachineDetailsTable& table, std::string_view label) {
  for (const MachineDetailRow& row : table.rows) {
    if (row.label == label) {
      return row.value;
    }
  }
  return "(none)";
}

struct DetailsScene {
  proto::Device machine;
  proto::PeerMap names;
  DetailsScene() {
    // The two leading bytes return in the private IPv6: the range gives fd51:7a00:0001 and the id
    // continues with abcd, hence fd51:7a00:1:abcd::.
    machine.id = proto::EndpointId(proto::EndpointId::Array{0xab, 0xcd});
    machine.name = "db";
    machine.online = true;
    machine.info = {"db", "linux", "x86_64", "0.5.0-beta (build 312)"};
    machine.addrs.direct = {"10.0.0.4:4000", "8.8.4.4:4000", "[2a00:1450::9]:4000",
                            "[2a00:1450::a]:4000"};
    machine.user = "ann@example.com";
    machine.tags = {"prod", "eu"};
    names.label = "acme";
    names.ranges.v4 = address_v4("100.80.0.0");
    names.ranges.v6.octets = {0xfd, 0x51, 0x7a, 0x00, 0x00, 0x01};
    names.me.id = proto::EndpointId(proto::EndpointId::Array{1});
    proto::Peer peer;
    // The peer carries the machine's id, which ties the entry in the map to this machine.
    peer.id = machine.id;
    peer.name = "db";
    peer.v4 = address_v4("100.80.3.9");
    peer.service = true;
    peer.ports = {proto::PortRange{22, 22}};
    names.peers.push_back(peer);
  }
  // The result points into this scene, so the scene must outlive it. With listed false the peer
  // map is null, as for a machine without an entry in the network.
  MachineDetailsInput input(bool listed = true) const {
    return {.machine = &machine,
            .names = listed ? &names : nullptr,
            .here = {},
            .takes_no_connections = false,
            .may_exec = true,
            .may_shell = true,
            .may_read = true};
  }
};

TEST(MachineDetailsTable, AListedMachineHasItsNamesAddressesAndCommands) {
  const DetailsScene s;
  const MachineDetailsTable table = machine_details_table(s.input());
  // There is no "Host name" row here because the host name equals the machine's name, "db".
  EXPECT_EQ(detail_labels(table),
            (std::vector<std::string_view>{"Name", "DNS name", "Private IPv4", "Private IPv6",
                                           "Public address", "Public IPv6", "Machine ID", "System",
                                           "Quorvel build", "Belongs to", "Tags"}));
  // Made of the peer's name, the network's label and the fixed ending: db, acme, quorvel.
  EXPECT_EQ(detail_value(table, "DNS name"), "db.acme.quorvel");
  EXPECT_EQ(detail_value(table, "Private IPv4"), "100.80.3.9");
  EXPECT_EQ(detail_value(table, "Private IPv6"), "fd51:7a00:1:abcd::");
  EXPECT_EQ(detail_value(table, "Public address"), "8.8.4.4");
  EXPECT_EQ(detail_value(table, "Public IPv6"), "2a00:1450::9");
  EXPECT_EQ(detail_value(table, "Machine ID"),
            "abcd000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(detail_value(table, "System"), "Linux x86_64");
  EXPECT_EQ(detail_value(table, "Tags"), "prod, eu");
  EXPECT_EQ(table.status, PrivateNetworkStatus::Reachable);
  // The order counts, and the commands mix two kinds of target: the qv ones take the machine's
  // name, ssh takes the DNS name and ping takes the private IPv4.
  EXPECT_EQ(table.commands,
            (std::vector<PasteCommand>{
                {"A terminal on it, with Quorvel's command line", "qv shell db"},
                {"Run one command on it", "qv exec db -- hostname"},
                {"Its files", "qv ls db"},
                {"SSH, for a machine with an SSH server (write your user there before the @)",
                 "ssh user@db.acme.quorvel"},
                {"Whether the private network reaches it", "ping 100.80.3.9"}}));
}

TEST(MachineDetailsTable, ANameWithADotIsUsedAsItStands) {
  DetailsScene s;
  // The dot makes it a full name already, so neither the label nor the ending is added.
  s.names.peers[0].name = "db.example.org";
  EXPECT_EQ(detail_value(machine_details_table(s.input()), "DNS name"), "db.example.org");
}

TEST(MachineDetailsTable, AnUnlistedMachineShowsNoPrivateRowsAndOnlyItsPermittedCommands) {
  DetailsScene s;
  // Now that it differs from the name "db", the host name gets a row of its own.
  s.machine.info.hostname = "db-host";
  // A system name without a display form is shown unchanged, while "linux" becomes "Linux".
  s.machine.info.os = "plan9";
  MachineDetailsInput input = s.input(false);
  input.may_exec = false;
  input.may_shell = false;
  const MachineDetailsTable table = machine_details_table(input);
  EXPECT_EQ(detail_value(table, "DNS name"), "(none)");
  EXPECT_EQ(detail_value(table, "Private IPv4"), "(none)");
  EXPECT_EQ(detail_value(table, "Host name"), "db-host");
  EXPECT_EQ(detail_value(table, "System"), "plan9 x86_64");
  // Without an entry in the peer map there is nothing to judge, so the status is unset rather than
  // a failure.
  EXPECT_EQ(table.status, std::nullopt);
  EXPECT_EQ(table.commands, (std::vector<PasteCommand>{{"Its files", "qv ls db"}}));

  // With the last permission gone the command list is empty, and its heading must then not be
  // drawn either. In place of the private addresses a text says that they come later.
  input.may_read = false;
  testing::HeadlessUi ui({900, 900});
  const MachineDetailsTable none = machine_details_table(input);
  ui.frame([&] { show_machine_details_table(none, {}); });
  EXPECT_TRUE(ui.find_text(std::string(ADDRESSES_LATER)));
  EXPECT_FALSE(ui.find_text("Commands to paste"));
}

TEST(MachineDetailsTable, TheStatusFollowsConnectionsPresenceSetUpAndPorts) {
  struct Case {
    const char* name;
    bool no_connections;
    bool online;
    bool service;
    bool ports;
    PrivateNetworkStatus status;
  };
  // The rows above the last differ from it in one field each, so each status is traced to a single
  // cause.
  const Case cases[] = {
      {"takes none", true, true, true, true, PrivateNetworkStatus::NoConnections},
      {"offline", false, false, true, true, PrivateNetworkStatus::MachineOffline},
      {"not set up", false, true, false, true, PrivateNetworkStatus::NotSetUp},
      {"no ports", false, true, true, false, PrivateNetworkStatus::NoPorts},
      {"reachable", false, true, true, true, PrivateNetworkStatus::Reachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DetailsScene s;
    s.machine.online = c.online;
    s.names.peers[0].service = c.service;
    if (!c.ports) {
      s.names.peers[0].ports.clear();
    }
    MachineDetailsInput input = s.input();
    input.takes_no_connections = c.no_connections;
    EXPECT_EQ(machine_details_table(input).status, c.status);
  }
}

TEST(MachineDetailsTable, ARangeOfItsOwnHereMovesTheAddressAndThePing) {
  DetailsScene s;
  MachineDetailsInput input = s.input();
  input.here = PrivateNetworkHere{true, s.names.ranges.v6, address_v4("100.80.0.0"),
                                  address_v4("100.90.16.0")};
  const MachineDetailsTable table = machine_details_table(input);
  EXPECT_EQ(detail_value(table, "Private IPv4 (only here)"), "100.90.19.9");
  // The row is renamed and not added, so the address that does not work here is not shown beside
  // the one that does.
  EXPECT_EQ(detail_value(table, "Private IPv4"), "(none)");
  EXPECT_EQ(table.commands.back().command, "ping 100.90.19.9");
}

TEST(MachineDetailsTable, CopyingARowToastsItsLabel) {
  const DetailsScene s;
  const MachineDetailsTable table = machine_details_table(s.input());
  std::vector<std::string> toasts;
  // Collects the texts in order; colour and duration are not looked at.
  const kit::PushToast toast = [&](std::string text, kit::Colour, std::chrono::seconds) {
    toasts.push_back(std::move(text));
  };
  testing::HeadlessUi ui({900, 900});
  const auto draw = [&] {
    show_machine_details_table(table, toast);
  };
  ui.frame(draw);
  ASSERT_TRUE(
      ui.click_text("abcd000000000000000000000000000000000000000000000000000000000000", draw));
  // A command's toast says "Command" and does not repeat the command, unlike a row's, which names
  // its label.
  ASSERT_TRUE(ui.click_text("qv ls db", draw));
  EXPECT_EQ(toasts, (std::vector<std::string>{"Machine ID copied", "Command copied"}));
}

proto::Adapter other_vpn(const char* name) {
  return {name, proto::AdapterKind::OtherVpn};
}

// One way to the machine; leaves_by is the adapter its packets leave this computer through, unset
// when that is not known or not given.
mesh::ConnectionWay vpn_way(bool relay, bool in_use, std::optional<proto::Adapter> leaves = {}) {
  mesh::ConnectionWay made;
  made.relay = relay;
  made.in_use = in_use;
  made.leaves_by = std::move(leaves);
  return made;
}

TEST(OtherVpnRoute, EachCaseGivesItsNotesInOrder) {
  struct Case {
    const char* name;
    mesh::ConnectionCheckReport report;
    std::vector<std::string> notes;
  };
  const std::string here = "This computer's internet traffic goes through another VPN (wg0), and "
                           "Quorvel's connections go through it too.";
  const std::string there = "The machine's internet traffic goes through another VPN (tun1), and "
                            "Quorvel's connections to it go through it too.";
  const std::string direct_vpn = "The direct way leaves this computer through another VPN (wg0).";
  // A report holds the ways, then the adapter that carries this computer's internet traffic, then
  // the machine's. Notes about this computer come before those about the machine.
  const std::vector<Case> cases = {
      {"no way in use",
       {{vpn_way(false, false, other_vpn("wg0"))}, other_vpn("wg0"), other_vpn("tun1")},
       {here, there}},
      {"direct through a VPN",
       {{vpn_way(false, true, other_vpn("wg0"))}, std::nullopt, std::nullopt},
       {direct_vpn}},
      {"direct through a VPN that carries everything",
       {{vpn_way(false, true, other_vpn("wg0"))}, other_vpn("wg0"), std::nullopt},
       {here}},
      {"relay while a direct way is open",
       {{vpn_way(false, false), vpn_way(true, true)}, std::nullopt, std::nullopt},
       {"A direct way is open, but the relay is used now."}},
      {"only relays",
       {{vpn_way(true, false), vpn_way(true, true)}, std::nullopt, std::nullopt},
       {"No direct way was found, so everything goes through the relay. See docs/OTHER-VPNS.md "
        "for why that can be."}},
      {"the network's own exit",
       {{vpn_way(false, true, proto::Adapter{"quorvel", proto::AdapterKind::Quorvel})},
        proto::Adapter{"quorvel", proto::AdapterKind::Quorvel},
        std::nullopt},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_other_vpn_route(c.report), c.notes);
  }
}

} // namespace
} // namespace quorvel::desktop
