// `quorveld https` without a subcommand: what it shows of a machine outside a network, of one
// whose network has no signed rules or HTTPS off, and of a machine with a certificate, a trust
// choice and what the front reported.

#include "quorvel/agent/https/https_command.h"

#include "../absent_control.h"
#include "../saved_rules.h"
#include "https_network.h"

#include "quorvel/agent/https/https_choices.h"
#include "quorvel/agent/https/https_task.h"
#include "quorvel/agent/https/serve_file.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using testing::ABSENT_CONTROL;
using testing::write_text;

class HttpsStatusCommand : public ::testing::Test {
protected:
  std::vector<std::string> status(SystemFlag system = SystemFlag::Absent) {
    std::vector<std::string> lines;
    auto shown = run_https_command(folder(), system, HttpsCommands{},
                                   [&lines](std::string_view line) { lines.emplace_back(line); });
    if (!shown) {
      lines.push_back("failed: " + shown.error().chain_text());
    }
    return lines;
  }

  fs::path folder() const { return network_.state.path(); }
  fs::path https() const { return network_.https(); }

  void join() {
    std::ofstream(folder() / "control.toml")
        << mesh::membership_toml({std::string(ABSENT_CONTROL), "office", "nas", {}, {}, {}, false});
  }

  // Saves signed rules in which this machine is "nas" and HTTPS is `on`, with the test
  // authority held by the admin's device that signs.
  void save_rules(bool on) {
    const mesh::testing::DeviceKeys admin = mesh::testing::device_keys(1);
    const std::vector<const mesh::testing::DeviceKeys*> admins = {&admin};
    mesh::Document document = mesh::testing::network_of(admins, 0, true);
    document.dns.domain = "office";
    mesh::Member machine;
    machine.id = machine_id();
    machine.name = "nas";
    machine.place = proto::Place::Machine;
    machine.role = proto::MemberRole::Member;
    document.devices.push_back(machine);
    document.https = {on, true, {proto::Authority{admin.id(), network_.authority.der}}};
    mesh::testing::RulesChainBuilder chain;
    chain.add(document, admin, 1'700'000'000'000);
    testing::save_chain(folder(), ABSENT_CONTROL, chain);
  }

  proto::EndpointId machine_id() const {
    return mesh::load_or_create_device_key(folder()).value().id();
  }

  void install_certificate(std::time_t not_after) {
    fs::create_directories(https());
    write_text(https() / MACHINE_CERTIFICATE_FILE,
               crypto::testing::to_pem(network_.sign({"nas.office.quorvel"}, not_after)));
  }

  testing::HttpsNetwork network_;
};

TEST_F(HttpsStatusCommand, StopsEarlyOutsideANetworkAndWithoutSignedRules) {
  EXPECT_EQ(status(), std::vector<std::string>{"this machine is not in a network"});
  join();
  EXPECT_EQ(status(), std::vector<std::string>{
                          "HTTPS needs signed rules, so that only an admin's device can make a "
                          "certificate: turn them on with `qv network trust on` or in the app"});
}

TEST_F(HttpsStatusCommand, StopsEarlyWithHttpsOffInTheRules) {
  join();
  save_rules(false);
  EXPECT_EQ(status(), std::vector<std::string>{"HTTPS is off in this network: an admin turns it on "
                                               "with `qv https set on` or in the app"});
}

TEST_F(HttpsStatusCommand, ShowsNamesCertificateHostsAndWhatTheFrontReportedWithTheSystemFlag) {
  join();
  save_rules(true);
  install_certificate(2'000'000'000);
  ASSERT_TRUE(serve_https_name(folder(), proto::Front{std::nullopt, "3100", std::nullopt}));
  proto::Serving report;
  report.fronts = {
      {proto::Front{std::nullopt, "3100", std::nullopt}, false, std::nullopt},
      {proto::Front{"app.office.quorvel", "8080", "app"}, true, "waits for the administrator"}};
  report.problem = "port 443 on 10.0.0.1: Address already in use";
  ASSERT_TRUE(write_serving_file(folder(), SERVING_FILE, report));

  EXPECT_EQ(
      status(SystemFlag::Given),
      (std::vector<std::string>{
          "names: nas.office.quorvel",
          "this computer does not trust the network's authorities through the agent (`quorveld "
          "--system https trust on`)",
          "certificate: " + (https() / "machine.crt").string(),
          "key:         " + (https() / "machine.key").string(),
          "both:        " + (https() / "machine.pem").string(),
          "valid until 2033-05-18; renewed by itself from 30 days before",
          std::string(
              "programs that read the files only when they start need a restart after a renewal"),
          "for a host behind this machine: `quorveld --system https ask nas.office.quorvel --csr "
          "nas.csr`",
          "serves its own name -> 3100 on port 443",
          "serves app.office.quorvel -> 8080 (Host: app), chosen by an admin: waits for the "
          "administrator",
          "nothing answers over HTTPS: port 443 on 10.0.0.1: Address already in use",
          "only this machine's administrator chooses what it serves (`quorveld --system https "
          "admins on` lets admins)"}));
}

TEST_F(HttpsStatusCommand, AnEndedCertificateAnEmptyReportAndHostsBehind) {
  join();
  save_rules(true);
  install_certificate(1'700'000'000);
  ASSERT_TRUE(set_https_trust_choice(folder(), HttpsTrust::On));
  ASSERT_TRUE(set_serve_admins(folder(), ServeAdmins::On));
  ASSERT_TRUE(
      serve_https_name(folder(), proto::Front{"wiki.office.quorvel", "3100", std::nullopt}));
  ASSERT_TRUE(write_serving_file(folder(), SERVING_FILE, proto::Serving{}));
  fs::create_directories(https() / HTTPS_BEHIND_FOLDER);
  const crypto::P256Key host_key = *crypto::P256Key::generate();
  write_text(https() / HTTPS_BEHIND_FOLDER / "printer.office.quorvel.csr",
             crypto::testing::certificate_request_pem(host_key.native_handle(),
                                                      {"printer.office.quorvel"}));

  const std::vector<std::string> lines = status();
  ASSERT_EQ(lines.size(), 10U) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(lines[1], "this computer trusts the network's authorities while the agent runs "
                      "(`quorveld https trust off`)");
  EXPECT_EQ(lines[5], "not trusted by the network any more until 2023-11-14; renewed by itself "
                      "from 30 days before");
  EXPECT_EQ(lines[7], "behind this machine: printer.office.quorvel, waiting");
  EXPECT_EQ(lines[8], "serves wiki.office.quorvel -> 3100 (once the agent runs)");
  EXPECT_EQ(lines[9], "admins may choose what this machine serves (`quorveld https admins off`)");
}

TEST(UtcDate, IsYearMonthDay) {
  EXPECT_EQ(format_utc_date(std::chrono::system_clock::from_time_t(0)), "1970-01-01");
  EXPECT_EQ(format_utc_date(std::chrono::system_clock::from_time_t(1'709'251'199)), "2024-02-29");
}

} // namespace
} // namespace quorvel::agent
