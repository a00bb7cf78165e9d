// The Network page's Names tab in the app's real window as an admin's device uses it against a
// running `quorvel_control run`: a name for a machine, a server typed by name that this computer
// cannot find and one typed by address, and the network's domain renamed. A second admin's
// device reads the same settings. Beside the network of a computer and a machine, a name and a
// renamed domain made in the window are answered by dig at the computer's resolver and at the
// machine's, the old domain too.

#include "admin_window_fixture.h"
#include "computer_app_window_fixture.h"

#include "quorvel/desktop/names_tab/names_tab.h"

#include "quorvel/proto/dns_server.h"
#include "quorvel/proto/private_tld.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::control::e2e {
namespace {

class NetworkNamesWindow : public MachinesPeopleWindow {
protected:
  void SetUp() override {
    MachinesPeopleWindow::SetUp();
    ada_.name_pictures_after("network-pages");
  }
};

TEST_F(NetworkNamesWindow, NamesServersAndTheDomainChangedInTheWindowAreTheNetworks) {
  const std::string network = "window-names";
  ASSERT_TRUE(admin_app_on_new_network(network, desktop::Page::Names, [&](Member&) {
    return serving_machine(network, "nas") != nullptr;
  }));
  const std::optional<std::string> admin_key = command({"key", "create", network, "--admin"});
  ASSERT_TRUE(admin_key);
  Member* desk = joined(*admin_key, "ada-desk");
  ASSERT_NE(desk, nullptr);

  // The control plane gave the network a domain label of its own.
  auto before = run(desktop::load_dns_state(desk->asker()));
  ASSERT_TRUE(before && before->settings.domain);
  const std::string label = *before->settings.domain;

  // The Names page is the Network page at its Names tab, drawn whole. Until the session says
  // that this device is an admin's the page offers two tabs and shows This computer; the tab
  // bar brings the Names tab back.
  ASSERT_TRUE(ada_.shows("Who decides")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Names")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("The network\u2019s domain")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows(
      fmt::format("Every device is called by its name under it, such as mini.{}.quorvel.", label)))
      << ada_.texts_text();
  EXPECT_EQ(ada_.texts_text().find("is not in this build yet"), std::string::npos)
      << ada_.texts_text();

  // A name for the machine, confirmed with Enter in its field.
  ASSERT_TRUE(ada_.click("Add name")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("Add a name"));
  ASSERT_TRUE(ada_.click_text("wiki"));
  ASSERT_TRUE(ada_.type("files"));
  ASSERT_TRUE(ada_.shows(fmt::format("Computers find it as files.{}.quorvel", label)))
      << ada_.texts_text();
  ASSERT_TRUE(ada_.click_text("Choose a machine"));
  ASSERT_TRUE(ada_.click_text("nas")) << ada_.texts_text();
  ada_.save_picture("dialog-add-dns");
  ASSERT_TRUE(ada_.click_text("files"));
  ASSERT_TRUE(ada_.press("Return"));
  ASSERT_TRUE(ada_.shows("Saved. Computers hear about it right away")) << ada_.texts_text();
  ASSERT_TRUE(ada_.stops_showing("Add a name"));
  ASSERT_TRUE(ada_.shows("The machine nas, for those who may use it")) << ada_.texts_text();

  // A server typed by name is looked up on this computer first: this one has no address, and
  // the dialog says so and stays.
  ASSERT_TRUE(ada_.click("Add server"));
  ASSERT_TRUE(ada_.shows("Add a DNS server"));
  ASSERT_TRUE(ada_.click_text("192.0.2.1"));
  ASSERT_TRUE(ada_.type("dns.example.invalid"));
  ASSERT_TRUE(ada_.press("Return"));
  ASSERT_TRUE(ada_.shows_one_of({"This computer does not find dns.example.invalid",
                                 "This computer did not find dns.example.invalid in time"}))
      << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("Add a DNS server"));
  ASSERT_TRUE(ada_.click("Cancel"));
  ASSERT_TRUE(ada_.stops_showing("Add a DNS server"));
  ASSERT_TRUE(ada_.click("Add server"));
  ASSERT_TRUE(ada_.click_text("192.0.2.1"));
  ASSERT_TRUE(ada_.type("192.0.2.53"));
  ASSERT_TRUE(ada_.press("Return"));
  ASSERT_TRUE(ada_.stops_showing("Add a DNS server")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("Replace each computer\u2019s own DNS servers")) << ada_.texts_text();

  // The domain renamed: the note follows the typed label, the old domain keeps working.
  ASSERT_TRUE(ada_.click("Rename"));
  ASSERT_TRUE(ada_.shows("Rename the network\u2019s domain"));
  ASSERT_TRUE(ada_.click_text("office"));
  ASSERT_TRUE(ada_.type("home"));
  ASSERT_TRUE(ada_.shows("Devices will be called like mini.home.quorvel")) << ada_.texts_text();
  ASSERT_TRUE(ada_.press("Return"));
  ASSERT_TRUE(ada_.stops_showing("Rename the network\u2019s domain")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("The domain before. Its names still work for 30 days"))
      << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("files.home.quorvel")) << ada_.texts_text();
  ada_.save_picture("names");

  // Stopping the old domain asks first.
  ASSERT_TRUE(ada_.click_icon_noted(fmt::format("Remove {}.quorvel", label)));
  ASSERT_TRUE(ada_.shows(fmt::format("Stop {}.quorvel now?", label))) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("Programs and scripts that still use names under it stop finding them."));
  ada_.save_picture("dialog-remove-dns");
  ASSERT_TRUE(ada_.click("Cancel"));
  ASSERT_TRUE(ada_.stops_showing(fmt::format("Stop {}.quorvel now?", label)));

  // The second admin's device reads what the window saved.
  auto read = run(desktop::load_dns_state(desk->asker()));
  ASSERT_TRUE(read) << read.error().chain_text();
  const proto::DnsSettings& settings = read->settings;
  EXPECT_EQ(settings.domain, std::optional<std::string>("home"));
  ASSERT_EQ(settings.old_domains.size(), 1u);
  EXPECT_EQ(settings.old_domains[0].label, label);
  ASSERT_EQ(settings.records.size(), 1u);
  EXPECT_EQ(settings.records[0].name, "files.home.quorvel");
  EXPECT_EQ(settings.records[0].to, proto::DnsTarget{proto::DnsTarget::Machine{"nas"}});
  ASSERT_EQ(settings.servers.size(), 1u);
  EXPECT_EQ(proto::format_dns_server(settings.servers[0]), "192.0.2.53");
}

// The Names tab beside the network of a computer and a machine: what the window saves is what
// their resolvers answer.
class NetworkNamesAtResolvers : public ComputerAppWindowTest {};

// What dig gets for the A records of `name` at `resolver` from the namespace `netns`, once it is
// `want` within a hung program's limit (the settings reach a resolver a moment after they are
// saved); the last answer.
std::vector<std::string> a_records_when(const std::string& resolver, const std::string& name,
                                        const std::string& netns,
                                        const std::vector<std::string>& want) {
  std::vector<std::string> answers;
  const auto until = std::chrono::steady_clock::now() + 2 * PROGRAM_LIMIT;
  while ((answers = dig_answers(dig(resolver, name, "A", false, netns))) != want &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
  }
  return answers;
}

TEST_F(NetworkNamesAtResolvers, ANameAndARenamedDomainMadeInTheWindowAnswerAtBothResolvers) {
  Joined network;
  Member* desk = join_with_app_device("window-names-dig", network);
  if (desk == nullptr) {
    return;
  }
  const std::string old_domain = network.own;
  const std::string domain = "home." + std::string(proto::PRIVATE_TLD);
  // The computer's resolver is where its resolver file points; the machine's is the last but
  // one address of the network's /20 on the machine.
  const std::optional<base::Ipv4Address> computer_v4 = resolver_ipv4();
  ASSERT_TRUE(computer_v4) << base::testing::read_text(resolver_);
  const std::string computer_resolver = base::IpAddress(*computer_v4).to_string();
  base::Ipv4Address machine_v4 = network.machine_private;
  machine_v4.octets[2] = static_cast<std::uint8_t>(machine_v4.octets[2] | 0x0F);
  machine_v4.octets[3] = 254;
  const std::string machine_resolver = base::IpAddress(machine_v4).to_string();
  const std::vector<std::string> machine_here = {
      "A " + base::IpAddress(network.machine_private).to_string()};
  // The computer sees the machine in its adapter's range, which may be its own.
  std::vector<std::string> machine_at_computer;
  for (const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
       machine_at_computer.size() != 1 && std::chrono::steady_clock::now() < until;) {
    machine_at_computer =
        dig_answers(dig(computer_resolver, "m." + old_domain, "A", false, computer_ns_));
  }
  ASSERT_EQ(machine_at_computer.size(), 1u) << network.service->err().text();
  EXPECT_EQ(a_records_when(machine_resolver, "m." + old_domain, machine_ns_, machine_here),
            machine_here)
      << network.machine->agent->log();

  ASSERT_TRUE(start_app(*desk, desktop::Page::Names));
  ASSERT_TRUE(ada_.shows("Who decides")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Names")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("The network\u2019s domain")) << ada_.texts_text();

  // A name for the machine.
  ASSERT_TRUE(ada_.click("Add name")) << ada_.labels_text();
  ASSERT_TRUE(ada_.click_text("wiki"));
  ASSERT_TRUE(ada_.type("files"));
  ASSERT_TRUE(ada_.shows("Computers find it as files." + old_domain)) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_text("Choose a machine"));
  ASSERT_TRUE(ada_.click_last_text("m")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_text("files"));
  ASSERT_TRUE(ada_.press("Return"));
  ASSERT_TRUE(ada_.stops_showing("Add a name")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("The machine m, for those who may use it")) << ada_.texts_text();
  EXPECT_EQ(
      a_records_when(computer_resolver, "files." + old_domain, computer_ns_, machine_at_computer),
      machine_at_computer)
      << network.service->err().text();

  // The domain renamed: names answer under the new domain and, for the days the old one keeps
  // working, under the old one.
  ASSERT_TRUE(ada_.click("Rename"));
  ASSERT_TRUE(ada_.click_text("office"));
  ASSERT_TRUE(ada_.type("home"));
  ASSERT_TRUE(ada_.shows("Devices will be called like mini." + domain)) << ada_.texts_text();
  ASSERT_TRUE(ada_.press("Return"));
  ASSERT_TRUE(ada_.stops_showing("Rename the network\u2019s domain")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("The domain before. Its names still work for 30 days"))
      << ada_.texts_text();
  ada_.save_picture("names-renamed");
  for (const std::string& name :
       {"files." + domain, "m." + domain, "files." + old_domain, "m." + old_domain}) {
    SCOPED_TRACE("the computer's resolver: " + name);
    EXPECT_EQ(a_records_when(computer_resolver, name, computer_ns_, machine_at_computer),
              machine_at_computer)
        << network.service->err().text();
  }
  for (const std::string& name : {"m." + domain, "m." + old_domain}) {
    SCOPED_TRACE("the machine's resolver: " + name);
    EXPECT_EQ(a_records_when(machine_resolver, name, machine_ns_, machine_here), machine_here)
        << network.machine->agent->log();
  }
}

} // namespace
} // namespace quorvel::control::e2e
