// The Names tab's load and changes against a running `quorvel_control run`: a name for an
// address, a server, an ending and a renamed domain saved by an admin's device and read back by
// a second device, also as the next version of signed rules; refusals of the newest settings; a
// server name this computer cannot find.

#include "mesh_devices_fixture.h"

#include "quorvel/desktop/admin_actions/people_actions.h"
#include "quorvel/desktop/names_tab/names_tab.h"

#include "quorvel/mesh/dns/dns_text.h"
#include "quorvel/mesh/rules/client/signed_rules_on.h"

#include "quorvel/proto/dns_server.h"

#include "quorvel/transport/testing/run.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

using desktop::PersonInvite;

class NamesTabActionsTest : public MeshDevicesTest {
protected:
  static std::string failure_of(const base::Result<proto::DnsState>& outcome) {
    return outcome ? std::string("saved") : outcome.error().chain_text();
  }

  proto::DnsState read(const MeshDevice& device) {
    auto state = run(desktop::load_dns_state(device.asker()));
    EXPECT_TRUE(state) << state.error().chain_text();
    return state.value_or(proto::DnsState{});
  }

  base::Result<proto::DnsState> change(const MeshDevice& device, mesh::DnsChange change) {
    return run(desktop::run_dns_change(device.asker(), std::move(change), base::unix_time_ms()));
  }
};

TEST_F(NamesTabActionsTest, ChangesOfAnAdminsDeviceAreWhatASecondDeviceReads) {
  MeshDevice* ada =
      join_device(command({"network", "create", "Lab Net", "--admin", "ada@example.com"}).value(),
                  device_info("laptop"));
  ASSERT_NE(ada, nullptr);
  auto invite =
      run(desktop::create_invite(ada->asker(), PersonInvite{std::nullopt, "bo@example.com", "Bo",
                                                            proto::MemberRole::Member, 3600}));
  ASSERT_TRUE(invite) << invite.error().chain_text();
  MeshDevice* bo = join_device(*invite, device_info("bo-laptop"));
  ASSERT_NE(bo, nullptr);

  // The control plane gives a new network a domain label of its own, made from its name.
  const proto::DnsState first = read(*ada);
  ASSERT_TRUE(first.settings.domain);
  const std::string label = *first.settings.domain;
  EXPECT_TRUE(label.starts_with("lab-net")) << label;
  EXPECT_EQ(desktop::shown_domain_label(first.settings, std::string("Lab Net")), label);

  desktop::NamesForm name = desktop::empty_names_form(desktop::NamesFormKind::Record);
  name.name = "wiki";
  name.target = static_cast<std::uint8_t>(desktop::RecordTarget::Address);
  name.address = "192.168.1.9";
  desktop::NamesForm server = desktop::empty_names_form(desktop::NamesFormKind::Server);
  server.address = "192.0.2.1";
  desktop::NamesForm ending = desktop::empty_names_form(desktop::NamesFormKind::SearchDomain);
  ending.name = "Office.Example";
  for (const desktop::NamesForm& form : {name, server, ending}) {
    const proto::DnsSettings shown = read(*ada).settings;
    desktop::AddFormOutcome confirmed =
        desktop::confirm_add_form(form, &shown, label, "Lab Net", base::unix_time_ms());
    ASSERT_TRUE(std::holds_alternative<mesh::DnsChange>(confirmed));
    auto saved = change(*ada, std::get<mesh::DnsChange>(confirmed));
    ASSERT_TRUE(saved) << saved.error().chain_text();
  }
  const proto::DnsState added = read(*bo);
  EXPECT_GT(added.revision, first.revision);
  ASSERT_EQ(added.settings.records.size(), 1u);
  EXPECT_EQ(added.settings.records[0].name, "wiki." + label + ".quorvel");
  ASSERT_EQ(added.settings.servers.size(), 1u);
  EXPECT_EQ(proto::format_dns_server(added.settings.servers[0]), "192.0.2.1");
  EXPECT_EQ(added.settings.search, std::vector<std::string>{"office.example"});

  // The rename keeps the old domain for 30 days; the name moves along.
  auto renamed = change(*ada, mesh::DnsChange{mesh::DnsChange::Rename{"office", "Lab Net"}});
  ASSERT_TRUE(renamed) << renamed.error().chain_text();
  const proto::DnsState after = read(*bo);
  EXPECT_EQ(after.settings.domain, std::optional<std::string>("office"));
  ASSERT_EQ(after.settings.old_domains.size(), 1u);
  EXPECT_EQ(after.settings.old_domains[0].label, label);
  EXPECT_EQ(
      desktop::old_domain_days_left(after.settings.old_domains[0].until_ms, base::unix_time_ms()),
      "30 days");
  ASSERT_EQ(after.settings.records.size(), 1u);
  EXPECT_EQ(after.settings.records[0].name, "wiki.office.quorvel");

  // Each change starts from the newest settings: what another admin removed a moment ago is not
  // there any more, whatever the tab still shows.
  ASSERT_TRUE(change(*ada, mesh::DnsChange{mesh::DnsChange::RemoveSearch{"office.example"}}));
  EXPECT_EQ(
      failure_of(change(*ada, mesh::DnsChange{mesh::DnsChange::RemoveSearch{"office.example"}})),
      "there is no office.example");
  EXPECT_EQ(failure_of(change(*ada, mesh::DnsChange{mesh::DnsChange::Rename{"office", "Lab Net"}})),
            "office.quorvel is the network's domain already");
  EXPECT_EQ(failure_of(change(*ada, mesh::DnsChange{mesh::DnsChange::ForgetOld{label}})), "saved");
  EXPECT_TRUE(read(*bo).settings.old_domains.empty());

  // A member's device reads the settings but may not change them.
  EXPECT_EQ(failure_of(change(*bo, mesh::DnsChange{mesh::DnsChange::AddSearch{"other.example"}})),
            "only admin devices can do this");
}

TEST_F(NamesTabActionsTest, AServerTypedByNameIsLookedUpOnThisComputerFirst) {
  MeshDevice* ada =
      join_device(command({"network", "create", "lookups", "--admin", "ada@example.com"}).value(),
                  device_info("laptop"));
  ASSERT_NE(ada, nullptr);
  // Names under .invalid never have an address.
  auto missing = run(
      desktop::server_lookup_run(desktop::ServerLookup{"dns.example.invalid", {}})(ada->asker()));
  ASSERT_FALSE(missing);
  const std::string said = missing.error().chain_text();
  EXPECT_TRUE(said.starts_with("this computer does not find dns.example.invalid") ||
              said == "this computer did not find dns.example.invalid in time")
      << said;
  auto bare = run(desktop::server_lookup_run(desktop::ServerLookup{"dnsserver", {}})(ada->asker()));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().chain_text(), "write the server's whole name, like dns.dnsserver.example");
  EXPECT_TRUE(read(*ada).settings.servers.empty());
}

// With signed rules the settings live in the rules document: a change becomes the next version
// that this admin's device signs, and a second admin's device reads it from the rules it keeps.
TEST_F(NamesTabActionsTest, WithSignedRulesAChangeIsTheNextSignedVersion) {
  MeshDevice* ada = join_device(
      command({"network", "create", "signed-names", "--admin", "ada@example.com"}).value(),
      device_info("laptop"));
  ASSERT_NE(ada, nullptr);
  // The second admin's device joins while the control plane still makes keys.
  const std::optional<std::string> admin_key =
      command({"key", "create", "signed-names", "--admin"});
  ASSERT_TRUE(admin_key);
  MeshDevice* desk = join_device(*admin_key, device_info("ada-desk"));
  ASSERT_NE(desk, nullptr);

  auto on = run(mesh::turn_on_signed_rules(ada->asker(), 20s, std::nullopt));
  ASSERT_TRUE(on) << on.error().chain_text();
  const std::uint64_t version = ada->keeper->known()->newest().header.number;
  auto saved = change(*ada, mesh::DnsChange{mesh::DnsChange::AddServer{
                                *mesh::parse_dns_server_list("192.0.2.1"), std::nullopt}});
  ASSERT_TRUE(saved) << saved.error().chain_text();
  EXPECT_GT(ada->keeper->known()->newest().header.number, version);
  const proto::DnsState read_back = read(*desk);
  ASSERT_EQ(read_back.settings.servers.size(), 1u);
  EXPECT_EQ(proto::format_dns_server(read_back.settings.servers[0]), "192.0.2.1");
  EXPECT_EQ(read_back.revision, saved->revision);
  // A removal starts from the newest signed version: once removed, the server is not there.
  EXPECT_EQ(failure_of(change(*ada, mesh::DnsChange{mesh::DnsChange::RemoveServer{
                                        read_back.settings.servers[0], std::nullopt}})),
            "saved");
  EXPECT_EQ(failure_of(change(*ada, mesh::DnsChange{mesh::DnsChange::RemoveServer{
                                        read_back.settings.servers[0], std::nullopt}})),
            "there is no 192.0.2.1");
}

} // namespace
} // namespace quorvel::control::e2e
