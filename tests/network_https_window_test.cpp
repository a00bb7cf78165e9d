// The Names tab's HTTPS card in the app's real window as an admin's device uses it: HTTPS turned
// on and a web app of a machine served through the serve dialog. The machine asks for its
// certificate, the app's admin duties sign it, the machine reports that it serves, and curl on
// another computer of the network, which finds the machine's name at its own resolver, takes the
// page on the network's authority alone.
//
// The machine's adapter is made in the hub, where its agent runs, so that its front listens on
// its private address.

#include "agent_program.h"
#include "computer_app_window_fixture.h"

#include "quorvel/agent/https/https_files.h"
#include "quorvel/agent/https/serve_file.h"

#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/keeper/network_https_authorities.h"
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/crypto/testing/certificates.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace quorvel::control::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view SERVED_PAGE = "the machine's page, served over HTTPS\n";
// How long a certificate may take from an ask to the front: the app's duties look for asks
// again five minutes after a pass that found none (as the pass when the app started did), then
// the agent's next look at what was given and the front's next look at its certificate.
constexpr std::chrono::seconds CERTIFICATE_LIMIT{600};

class NetworkHttpsWindow : public ComputerAppWindowTest {
protected:
  // What curl in the computer's namespace printed for `url`, its standard error included, and
  // its exit code after "exit=": names are found at the computer's resolver, and `authority` (a
  // PEM file) is the only one trusted.
  std::string curl_from_computer(const std::string& url, const fs::path& authority) const {
    return shell_output(fmt::format(
        "/usr/bin/unshare --mount /bin/sh -c 'mount --bind {} /etc/resolv.conf && exec "
        "/usr/bin/nsenter --net=/run/netns/{} /usr/bin/curl -sS --max-time 10 --cacert {} {}' "
        "2>&1; echo \"exit=$?\"",
        resolver_.string(), computer_ns_, authority.string(), url));
  }

  // Writes the first authority of the rules that `device` brings up to date to `file` as PEM;
  // false while they hold none.
  bool write_authority(const Member& device, const fs::path& file) {
    auto known = run(mesh::ensure_rules_current(device.asker(), 20s));
    if (!known || !*known || (*known)->document.https.authorities.empty()) {
      return false;
    }
    std::ofstream(file) << crypto::testing::to_pem((*known)->document.https.authorities[0].cert);
    return true;
  }
};

TEST_F(NetworkHttpsWindow, HttpsTurnedOnAndAFrontServedInTheWindowIsTheMachinesPage) {
  const std::string name = "window-https";
  TestDevice* admin = network_with_admin_laptop(name);
  ASSERT_NE(admin, nullptr);
  Machine* machine = serving_machine(
      name, "m", agent_with_helper(hub_, HELPER_PROGRAM, folder_.path() / "helper-machine"));
  ASSERT_NE(machine, nullptr);
  // The app's device, an admin's, and a member's device that reads the rules the way any device
  // keeps them.
  const Reply key = ask(
      *admin, Request{Request::CreateJoinKey{proto::DeviceKind::Client, proto::MemberRole::Admin,
                                             false, 600, "ada@example.com"}});
  const auto* desk_key = std::get_if<Reply::JoinKey>(&key.value);
  ASSERT_TRUE(desk_key && desk_key->ticket) << describe(key);
  Member* desk = joined(*desk_key->ticket, "desk", /*save_key=*/true);
  ASSERT_NE(desk, nullptr);
  const std::optional<std::string> reader_key = command({"key", "create", name});
  ASSERT_TRUE(reader_key);
  Member* reader = joined(*reader_key, "reader");
  ASSERT_NE(reader, nullptr);

  // The computer joins with a ticket; its helper and network service run.
  Joined joined{.admin = admin};
  join_computer(name, joined, [this] { return start_computer_helper(); });
  if (HasFatalFailure()) {
    return;
  }
  const std::string& computer = joined.computer;
  const std::unique_ptr<Program>& service = joined.service;

  // Signed rules with every device, as HTTPS needs, that open the machine's HTTPS port to the
  // computer.
  const std::uint64_t now = base::unix_time_ms();
  auto first = admin->sign_first_rules(
      testing::network_state_in_store(db(), name, admin->id(), now).value(), now, false);
  ASSERT_TRUE(first) << first.error().chain_text();
  auto given = run(admin->give_rules(*first, now));
  ASSERT_TRUE(given && std::holds_alternative<proto::TrustReply::Done>(given->value));
  ASSERT_TRUE(sign_and_give(*admin, [&](mesh::RulesDraft& draft) -> base::Result<void> {
    auto added =
        mesh::add_port_rule_to_draft(draft, {{proto::Selector::Device{computer}},
                                             {proto::Selector::Device{"m"}},
                                             {{agent::HTTPS_FRONT_PORT, agent::HTTPS_FRONT_PORT}}});
    if (!added) {
      return std::move(added.error());
    }
    return base::ok();
  }));
  auto current = run(mesh::ensure_rules_current(reader->asker(), 20s));
  ASSERT_TRUE(current && *current) << (current ? "not signed" : current.error().chain_text());
  const std::string domain = mesh::collect_network_https_domains((*current)->document).at(0);

  // The machine's administrator lets admins choose; its web app answers on the machine.
  const AgentRan admins = run_agent_command(machine->state, {"https", "admins", "on"}, "m");
  ASSERT_EQ(admins.status, std::optional<int>(0)) << admins.err;
  const fs::path site = folder_.path() / "site";
  fs::create_directories(site);
  std::ofstream(site / "index.html") << SERVED_PAGE;
  const Program web_server(std::vector<std::string>{"/usr/bin/python3", "-m", "http.server",
                                                    "--bind", "127.0.0.1", "--directory",
                                                    site.string(), std::to_string(WEB_PORT)});
  for (const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
       connect_from(hub_, base::Ipv4Address{{127, 0, 0, 1}}, WEB_PORT) != 0 &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
  }

  ASSERT_TRUE(start_app(*desk, desktop::Page::Names));
  ASSERT_TRUE(ada_.shows("Who decides")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Names")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("HTTPS for machines")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_text("HTTPS for machines"));
  ASSERT_TRUE(ada_.shows("HTTPS is on: machines get certificates within minutes"))
      << ada_.texts_text() << ada_.output();

  // The front: the machine's own name to its web app's port.
  ASSERT_TRUE(ada_.scrolls_to("Serve over HTTPS\u2026", "HTTPS for machines")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Serve over HTTPS\u2026")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("m (its own name)")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_text("A port on the machine, such as 3100, or 10.79.110.10:3100"));
  ASSERT_TRUE(ada_.type(std::to_string(WEB_PORT)));
  ada_.save_picture("dialog-serve-https");
  ASSERT_TRUE(ada_.click("Serve")) << ada_.labels_text();
  ASSERT_TRUE(ada_.stops_showing("A port on the machine, such as 3100")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows(fmt::format("https://m.{} \u2192 {}", domain, WEB_PORT)))
      << ada_.texts_text();

  // The machine asks for its certificate, the app's duties sign it, and the machine reports
  // that it serves the front.
  const fs::path authority = folder_.path() / "authority.pem";
  std::string page;
  const auto until = std::chrono::steady_clock::now() + CERTIFICATE_LIMIT;
  while (std::chrono::steady_clock::now() < until) {
    if (write_authority(*reader, authority)) {
      page = curl_from_computer(fmt::format("https://m.{}/", domain), authority);
      if (page.ends_with("exit=0\n")) {
        break;
      }
    }
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(page, std::string(SERVED_PAGE) + "exit=0\n")
      << machine->agent->log() << service->err().text();
  EXPECT_TRUE(fs::exists(agent::https_folder(machine->state) / agent::MACHINE_CERTIFICATE_FILE));
  ASSERT_TRUE(ada_.shows("Serving")) << ada_.texts_text();
  ada_.save_picture("https");
}

} // namespace
} // namespace quorvel::control::e2e
