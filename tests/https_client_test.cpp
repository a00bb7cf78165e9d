// HTTPS of a network from an admin's app to a browser on another computer of the network: the
// admin's device (a device of this process, as the app is one) turns HTTPS on and chooses what
// the machine serves; its admin duties sign the machine's certificate ask; curl in the
// computer's namespace finds the machine's name at the computer's own resolver (the network
// service's) and takes the page from the machine's HTTPS front on the network's authority
// alone. Starting over gives the machine a certificate of a new authority, which the old one no
// longer vouches for; trusting here has the computer's network service put the authority into
// the computer's root store.
//
// The machine's adapter is made in the hub, where its agent runs, so that its front listens on
// its private address; the computer's helper runs with a root store of the test's own.

#include "computer_machine_fixture.h"

#include "quorvel/agent/https/https_files.h"
#include "quorvel/agent/https/serve_file.h"

#include "quorvel/desktop/network_service/trust_https_here.h"
#include "quorvel/desktop/session/admin_duties.h"

#include "quorvel/mesh/https/https_actions.h"
#include "quorvel/mesh/https/https_ask_check.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/client/signed_rules_on.h"
#include "quorvel/mesh/rules/keeper/network_https_authorities.h"

#include "quorvel/sys/root_store.h"

#include "quorvel/crypto/testing/certificates.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view MACHINES_PAGE = "the machine's own page, served over HTTPS\n";
// How long a certificate may take from an ask to the front: the duty's next pass, the agent's
// next look at what was given and the front's next look at its certificate.
constexpr std::chrono::seconds CERTIFICATE_ROUND_LIMIT{240};

// What curl printed, its standard error included, and how it ended.
struct CurlRun {
  std::string out;
  int exit = -1;
};

class HttpsClientTest : public ComputerMachineTest {
protected:
  void TearDown() override {
    stop_duties();
    ComputerMachineTest::TearDown();
  }

  // The machine's agent with its helper, whose adapter is made in the hub, where the agent runs.
  std::vector<std::string> machine_in_hub() {
    return agent_with_helper(hub_, HELPER_PROGRAM, folder_.path() / "helper-machine");
  }

  // The computer's helper as `start_computer_helper` starts it, with copies of this system's
  // folders of authorities and its root store in their places: the network's authorities go
  // into these copies.
  std::unique_ptr<Program> start_helper_with_own_store() {
    fs::create_directories(net_pipe_.parent_path());
    std::ofstream(resolver_).flush();
    fs::create_directories(trust_);
    EXPECT_TRUE(quietly(
        fmt::format("cp -a /usr/local/share/ca-certificates {}", (trust_ / "local").string())));
    EXPECT_TRUE(quietly(fmt::format("cp -a /etc/ssl/certs {}", store_.string())));
    return std::make_unique<Program>(std::vector<std::string>{
        "/usr/bin/unshare", "--mount", "/usr/bin/nsenter", "--net=/run/netns/" + computer_ns_,
        "/bin/sh", "-c",
        "mount -t tmpfs none /run && mount --bind \"$0\" /etc/resolv.conf && "
        "mount --bind \"$1\" /usr/local/share/ca-certificates && "
        "mount --bind \"$2\" /etc/ssl/certs && shift 2 && exec \"$@\"",
        resolver_.string(), (trust_ / "local").string(), store_.string(), HELPER_PROGRAM,
        "--state-dir", (computer_.path() / "helper").string(), "run", "--pipe",
        net_pipe_.string()});
  }

  // curl in the computer's namespace, whose programs find names at the computer's resolver,
  // trusting `authority` (a PEM file) alone, or with none the computer's root store.
  CurlRun curl_from_computer(const std::string& url, const fs::path& authority = {}) const {
    const std::string trusted =
        authority.empty() ? fmt::format("mount --bind {} /etc/ssl/certs && ", store_.string())
                          : std::string();
    const std::string cacert =
        authority.empty() ? std::string() : fmt::format("--cacert {} ", authority.string());
    const std::string printed = shell_output(fmt::format(
        "/usr/bin/unshare --mount /bin/sh -c 'mount --bind {} /etc/resolv.conf && {}exec "
        "/usr/bin/nsenter --net=/run/netns/{} /usr/bin/curl -sS --max-time 10 {}{}' 2>&1; "
        "echo \"exit=$?\"",
        resolver_.string(), trusted, computer_ns_, cacert, url));
    CurlRun ran;
    const std::size_t end = printed.rfind("exit=");
    if (end != std::string::npos) {
      ran.out = printed.substr(0, end);
      ran.exit = std::atoi(printed.c_str() + end + 5);
    }
    return ran;
  }

  // Runs the io_context, and with it the admin's duties, until `holds` says yes, within
  // `limit`; in steps well within the limit of one run.
  bool holds_within(const std::function<bool()>& holds, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto step = [&holds, until]() -> asio::awaitable<bool> {
      const auto step_end = std::min(until, std::chrono::steady_clock::now() + 20s);
      while (!holds()) {
        if (std::chrono::steady_clock::now() >= step_end) {
          co_return false;
        }
        (void)co_await base::SystemClock::instance().wait_for(200ms);
      }
      co_return true;
    };
    while (std::chrono::steady_clock::now() < until) {
      if (run(step())) {
        return true;
      }
    }
    return false;
  }

  void start_duties(desktop::AdminDutiesSetup setup) {
    asio::co_spawn(io_, desktop::run_admin_duties(std::move(setup)),
                   asio::bind_cancellation_slot(duties_stop_.slot(),
                                                [this](std::exception_ptr) { duties_ = false; }));
    duties_ = true;
  }

  void stop_duties() {
    if (duties_) {
      duties_stop_.emit(asio::cancellation_type::terminal);
      EXPECT_TRUE(holds_within([this] { return !duties_; }, 60s));
    }
  }

  // The certificate of `admin`'s authority in its rules, written as PEM to `file`; empty when
  // the rules hold none.
  static base::Bytes authority_of(const Member& admin, const fs::path& file) {
    const std::shared_ptr<const mesh::Known> known = admin.keeper->known();
    if (!known) {
      return {};
    }
    for (const proto::Authority& authority : known->document.https.authorities) {
      if (authority.by == admin.key->id()) {
        std::ofstream(file) << crypto::testing::to_pem(authority.cert);
        return authority.cert;
      }
    }
    return {};
  }

  // The machine's records as the control plane lists them to `ask`; empty when that failed.
  std::vector<proto::Entry> records(const mesh::HttpsAsker& ask) {
    auto listed = run(mesh::list_https_records(ask, 20s));
    return listed ? *listed : std::vector<proto::Entry>{};
  }

  // Whether the control plane holds an ask of `machine` within a hung program's limit.
  bool asks_within(const mesh::HttpsAsker& ask, const crypto::EndpointId& machine) {
    const auto until = std::chrono::steady_clock::now() + 4 * PROGRAM_LIMIT;
    while (std::chrono::steady_clock::now() < until) {
      for (const proto::Entry& entry : records(ask)) {
        if (entry.machine == machine && entry.ask) {
          return true;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  fs::path trust_ = computer_.path() / "trust";
  // The computer's root store: its bundle is ca-certificates.crt in it.
  fs::path store_ = trust_ / "certs";
  asio::cancellation_signal duties_stop_;
  bool duties_ = false;
};

TEST_F(HttpsClientTest, TheAdminsDutySignsTheMachinesAskAndTheComputersCurlTakesItsPage) {
  const std::string name = "https-client";
  Member* admin = joined_network_with_admin_laptop(name);
  ASSERT_NE(admin, nullptr);
  Machine* machine = serving_machine(name, "m", machine_in_hub());
  ASSERT_NE(machine, nullptr);

  // The computer joins with a ticket; its helper and network service run.
  Joined joined;
  join_computer(name, joined, [this] { return start_helper_with_own_store(); });
  if (HasFatalFailure()) {
    return;
  }
  const std::string& computer = joined.computer;
  const std::unique_ptr<Program>& service = joined.service;

  // The admin's device signs the rules, and opens the machine's HTTPS port to the computer.
  auto signed_on = run(mesh::turn_on_signed_rules(admin->asker(), 20s, std::nullopt));
  ASSERT_TRUE(signed_on) << signed_on.error().chain_text();
  auto opened = run(mesh::run_signed_draft_change(
      admin->asker(), 20s, [&](mesh::RulesDraft& draft) -> base::Result<void> {
        auto added = mesh::add_port_rule_to_draft(
            draft, {{proto::Selector::Device{computer}},
                    {proto::Selector::Device{"m"}},
                    {{agent::HTTPS_FRONT_PORT, agent::HTTPS_FRONT_PORT}}});
        if (!added) {
          return std::move(added.error());
        }
        return base::ok();
      }));
  ASSERT_TRUE(opened) << opened.error().chain_text();
  const std::string domain =
      mesh::collect_network_https_domains(admin->keeper->known()->document).at(0);
  const std::string url = fmt::format("https://m.{}/", domain);

  // What the computer asks its network service for goes to the pipe of the test's service.
  const desktop::AskNetworkService ask_service = [this](ip::NetworkPipeRequest request)
      -> asio::awaitable<base::Result<std::optional<ip::NetworkPipeReply>>> {
    co_return PipeClient(pipe_).ask(request);
  };
  const mesh::HttpsSession session{admin->asker(),
                                   mesh::https_asker_of(admin->node, admin->control), admin->state,
                                   [asker = admin->asker(), ask_service](bool on) {
                                     return desktop::trust_network_authorities_here(
                                         desktop::current_rules_of(asker), ask_service, on);
                                   }};

  // HTTPS on; the machine's administrator lets admins choose, and they choose its web server.
  auto turned_on = run(mesh::run_https_action(session, {mesh::HttpsAction::On{true}}));
  ASSERT_TRUE(turned_on) << turned_on.error().chain_text();
  EXPECT_EQ(*turned_on, "HTTPS is on: machines get certificates within minutes");
  const AgentRan admins = run_agent_command(machine->state, {"https", "admins", "on"}, "m");
  ASSERT_EQ(admins.status, std::optional<int>(0)) << admins.err;
  const fs::path site = folder_.path() / "site";
  fs::create_directories(site);
  std::ofstream(site / "index.html") << MACHINES_PAGE;
  const Program web_server(std::vector<std::string>{"/usr/bin/python3", "-m", "http.server",
                                                    "--bind", "127.0.0.1", "--directory",
                                                    site.string(), std::to_string(WEB_PORT)});
  ASSERT_TRUE(holds_within(
      [] { return connect_from(hub_, base::Ipv4Address{{127, 0, 0, 1}}, WEB_PORT) == 0; }, 60s));
  auto served = run(mesh::run_https_action(
      session, {mesh::HttpsAction::Serve{"m", proto::Front{std::nullopt, "8080", std::nullopt}}}));
  ASSERT_TRUE(served) << served.error().chain_text();
  EXPECT_EQ(*served, "Saved: the machine serves it once its administrator lets admins choose");

  // The machine asks for its certificate; the admin's duties, as its session runs them, sign it.
  ASSERT_TRUE(asks_within(session.ask_https, machine->id)) << machine->agent->log();
  start_duties({admin->asker(), {}, nullptr, admin->state, session.ask_https});
  const fs::path first_pem = computer_.path() / "first-authority.pem";
  // Its first pass makes this device an authority in the rules.
  base::Bytes first;
  ASSERT_TRUE(holds_within(
      [&] {
        first = authority_of(*admin, first_pem);
        return !first.empty();
      },
      CERTIFICATE_ROUND_LIMIT));

  CurlRun page;
  EXPECT_TRUE(holds_within(
      [&] {
        page = curl_from_computer(url, first_pem);
        return page.exit == 0;
      },
      CERTIFICATE_ROUND_LIMIT))
      << page.out << machine->agent->log() << service->err().text();
  EXPECT_EQ(page.out, MACHINES_PAGE);
  const fs::path certificate =
      agent::https_folder(machine->state) / agent::MACHINE_CERTIFICATE_FILE;
  const std::string verified = shell_output(fmt::format(
      "openssl verify -x509_strict -CAfile {} {} 2>&1", first_pem.string(), certificate.string()));
  EXPECT_EQ(verified, certificate.string() + ": OK\n");
  const fs::path screenshots = fs::path(QUORVEL_BINARY_DIR) / "screenshots";
  fs::create_directories(screenshots);
  std::ofstream(screenshots / "network-client-curl.txt") << page.out;
  std::ofstream(screenshots / "network-client-verify.txt") << verified;

  // Starting over: the machine gets a certificate of the new authority, which the old one does
  // not vouch for.
  auto started_over = run(mesh::run_https_action(session, {mesh::HttpsAction::StartOver{}}));
  ASSERT_TRUE(started_over) << started_over.error().chain_text();
  EXPECT_EQ(*started_over,
            "This device has a new authority; machines get new certificates within minutes");
  const fs::path second_pem = computer_.path() / "second-authority.pem";
  const base::Bytes second = authority_of(*admin, second_pem);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_TRUE(holds_within(
      [&] {
        page = curl_from_computer(url, second_pem);
        return page.exit == 0;
      },
      CERTIFICATE_ROUND_LIMIT))
      << page.out << machine->agent->log();
  EXPECT_EQ(page.out, MACHINES_PAGE);
  // A time-out (28) says nothing about the certificate.
  CurlRun old;
  EXPECT_TRUE(holds_within(
      [&] {
        old = curl_from_computer(url, first_pem);
        return old.exit != 28;
      },
      CERTIFICATE_ROUND_LIMIT));
  EXPECT_NE(old.exit, 0) << old.out;
  EXPECT_NE(old.out.find("certificate"), std::string::npos) << old.out;
  EXPECT_EQ(shell_output(fmt::format("openssl verify -x509_strict -CAfile {} {} 2>&1",
                                     second_pem.string(), certificate.string())),
            certificate.string() + ": OK\n");

  // Trusting here: the network service puts the authority in force into the computer's root
  // store, where curl finds it with no authority of its own.
  auto trusted = run(mesh::run_https_action(session, {mesh::HttpsAction::TrustHere{true}}));
  ASSERT_TRUE(trusted) << trusted.error().chain_text();
  EXPECT_EQ(*trusted, "This computer trusts the network\u2019s authorities for HTTPS");
  const sys::RootStore store = sys::RootStore::at(store_ / "ca-certificates.crt");
  const auto holds_authority = [&store](const base::Bytes& authority) {
    const auto held = store.certificates();
    return held && std::ranges::find(*held, authority) != held->end();
  };
  EXPECT_TRUE(holds_within([&] { return holds_authority(second); }, CERTIFICATE_ROUND_LIMIT))
      << service->err().text() << joined.helper->err().text();
  EXPECT_FALSE(holds_authority(first));
  CurlRun by_store;
  EXPECT_TRUE(holds_within(
      [&] {
        by_store = curl_from_computer(url);
        return by_store.exit == 0;
      },
      CERTIFICATE_ROUND_LIMIT))
      << by_store.out;
  EXPECT_EQ(by_store.out, MACHINES_PAGE);
  stop_duties();
}

} // namespace
} // namespace quorvel::control::e2e
