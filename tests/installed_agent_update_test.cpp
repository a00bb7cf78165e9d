// A real `quorveld run`, and a real app, that lie where an installer puts them update themselves
// when their admin's device asks: each fetches the newer build of its network's channel from the
// control plane and hands the installer to the update helper on
// /run/quorvel/protected/quorvel-helper. Each runs in a mount namespace of its own, whose /opt and
// /run are empty folders in memory, so that its copy in /opt/quorvel and the helper's pipe lie
// where the system's would while this machine's own folders stay untouched.

#include "release_tool.h"
#include "running_agent_fixture.h"

#include "quorvel/agent/command_line/command_line.h"
#include "quorvel/agent/control_link/control_peers_file.h"
#include "quorvel/agent/updates/helper_hand_off.h"
#include "quorvel/agent/updates/update_settings.h"

#include "quorvel/desktop/session/device_description.h"
#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/ip/pipes/pipes.h"

#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/testing/helper_server_double.h"
#include "quorvel/mesh/versions/device_updates.h"
#include "quorvel/mesh/versions/update_plan.h"
#include "quorvel/mesh/versions/version_client.h"

#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/helper_messages.h"
#include "quorvel/proto/protocol_ids.h"
#include "quorvel/proto/release_signature.h"
#include "quorvel/proto/upgrade_messages.h"

#include "quorvel/sys/install_folders.h"
#include "quorvel/sys/local_pipe.h"

#include "quorvel/crypto/sha256.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>

namespace quorvel::control::e2e {
namespace {

namespace fs = std::filesystem;
using mesh::testing::HelperServerDouble;
using mesh::testing::HelperStep;
using proto::UpgradeReply;
using proto::UpgradeRequest;

// Runs a program of this build (its second argument) from a copy of the same name in
// /opt/quorvel inside a private mount namespace (`unshare` makes every mount private first), with
// tmpfs over /run and /opt and the folder of the helper's pipe (its first argument) over
// /run/quorvel/protected. The shell, and then the copy, take the place of `unshare`: the copy
// keeps the process id.
constexpr std::string_view INSTALLED_COPY_SCRIPT = R"sh(set -e
mount -t tmpfs -o mode=0755 quorvel-test-run /run
mkdir -p /run/quorvel/protected
mount --bind "$1" /run/quorvel/protected
mount -t tmpfs -o mode=0755 quorvel-test-opt /opt
mkdir /opt/quorvel
copy="/opt/quorvel/$(basename "$2")"
cp "$2" "$copy"
shift 2
exec "$copy" "$@"
)sh";

std::vector<std::string> in_private_mounts(std::string_view script) {
  return {"/usr/bin/unshare", "--mount", "--propagation",    "private",
          "/bin/sh",          "-c",      std::string(script)};
}

class InstalledAgentUpdateTest : public RunningAgentTest {
protected:
  void SetUp() override {
    RunningAgentTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    Program probe(in_private_mounts("mount -t tmpfs quorvel-test-probe /opt"));
    const std::optional<int> status = probe.wait_at_most(PROGRAM_LIMIT);
    probe.err().wait_for_end();
    if (status != std::optional<int>(0)) {
      GTEST_SKIP() << "this machine refuses a private mount namespace (unshare --mount), which "
                      "the test needs to put the agent in /opt/quorvel: "
                   << probe.err().text();
    }
    ASSERT_EQ(::mkdir(helper_folder_.c_str(), 0700), 0);
  }

  void TearDown() override {
    if (helper_) {
      helper_->stop();
    }
    RunningAgentTest::TearDown();
  }

  void start_helper() {
    sys::PipeFolders folders;
    folders.administrators = helper_folder_;
    auto started =
        HelperServerDouble::start(io_.get_executor(), sys::pipe_path(ip::HELPER_PIPE, folders),
                                  {HelperStep{HelperStep::Kind::Take, {}, {}, {}}});
    ASSERT_TRUE(started) << started.error().chain_text();
    helper_.emplace(std::move(*started));
  }

  std::vector<std::string> installed_copy_launcher() const {
    std::vector<std::string> launcher = in_private_mounts(INSTALLED_COPY_SCRIPT);
    launcher.insert(launcher.end(), {"installed-copy", helper_folder_.string()});
    return launcher;
  }

  // Waits until `machine` lets `device` in by what its control plane allowed.
  static bool lets_in(const Machine& machine, const Member& device) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      const agent::ControlPeers peers = agent::read_control_peers_file(machine.state);
      if (peers.permissions.contains(device.node.endpoint.id())) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Lets the loop run until `done` holds; false when it did not within a hung program's limit.
  bool loop_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      run(pause(20ms));
    }
    return true;
  }

  // One question of `device` to `machine` about its update, as the app asks it; the connection
  // ends once the answer is read.
  base::Result<UpgradeReply> ask_upgrade(const Member& device, const Machine& machine,
                                         UpgradeRequest question) {
    auto asked = transport::testing::run(
        io_, ask_upgrade_on(device.node, device.key, machine.id, std::move(question)));
    return asked ? std::move(*asked) : base::Error("the question hung");
  }

  // An admin's laptop and a machine it reaches in the network `network`, whose update channel
  // offers a build newer than this one; a null machine when a step failed (the test has failed
  // then).
  struct Updating {
    Member* laptop = nullptr;
    Machine* machine = nullptr;
  };
  Updating updating_machine(const std::string& network) {
    Updating made;
    made.laptop = joined_network_with_admin_laptop(network);
    if (made.laptop == nullptr) {
      return made;
    }
    {
      Store store = open_store(db()).value();
      if (!set_update_channel(store, network_id(network), proto::UpdateChannel::Dev)) {
        ADD_FAILURE() << "setting the dev channel";
        return made;
      }
    }
    const std::optional<std::string> service = command({"key", "create", network, "--agent"});
    const ToolRan published =
        publish_release(write_installer(folder_.path() / "installer", installer_),
                        sys::INSTALL_TARGET, newer_build(), service.value_or(""));
    if (published.status != std::optional<int>(0)) {
      ADD_FAILURE() << "publishing: " << published.err;
      return made;
    }
    Machine* machine = serving_machine(network, "nas", installed_copy_launcher());
    if (machine == nullptr || !finds(*made.laptop, *machine)) {
      return made;
    }
    if (!lets_in(*machine, *made.laptop)) {
      ADD_FAILURE() << "the machine does not let the laptop in: " << machine->agent->log();
      return made;
    }
    made.machine = machine;
    return made;
  }

  static std::uint64_t running_build() { return agent::this_build().build; }
  static std::uint64_t newer_build() { return running_build() + 6; }

  // The machine's answer of this build in `status`.
  static UpgradeReply state_of(proto::UpdateStatus status) {
    return UpgradeReply{
        UpgradeReply::State{std::string(agent::AGENT_VERSION), running_build(), std::move(status)}};
  }

  const fs::path helper_folder_ = folder_.path() / "protected";
  const base::Bytes installer_ = testing::installer_bytes(77, 150 * 1024 + 7);
  std::optional<HelperServerDouble> helper_;

private:
  static asio::awaitable<base::Result<UpgradeReply>>
  ask_upgrade_on(mesh::MeshNode node, std::shared_ptr<const mesh::DeviceKey> key,
                 crypto::EndpointId machine, UpgradeRequest question) {
    std::vector<std::string> protocols{std::string(proto::UPGRADE_PROTOCOL)};
    auto connection = co_await node.endpoint.connect(machine, std::move(protocols));
    if (!connection) {
      co_return std::move(connection.error());
    }
    auto proved =
        co_await mesh::exchange_pq_proof(*connection, *key, base::SystemClock::instance());
    if (!proved) {
      co_return std::move(proved.error());
    }
    auto stream = co_await connection->open_bi();
    if (!stream) {
      co_return std::move(stream.error());
    }
    auto halves = std::move(*stream).split();
    if (auto sent = co_await proto::send_typed_message(halves.first, question); !sent) {
      co_return std::move(sent.error());
    }
    (void)co_await halves.first.finish();
    auto reply = co_await proto::receive_typed_message<UpgradeReply>(halves.second,
                                                                     proto::UPGRADE_FRAME_LIMIT);
    connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    co_return reply;
  }
};

TEST_F(InstalledAgentUpdateTest, ACopyInOptHandsTheNewerBuildOfItsChannelToTheUpdateHelper) {
  start_helper();
  const auto [laptop, machine] = updating_machine("depot");
  ASSERT_NE(machine, nullptr);

  // The copy in /opt/quorvel can be updated; nothing was handed to the helper yet.
  auto ready = ask_upgrade(*laptop, *machine, UpgradeRequest{UpgradeRequest::Status{}});
  ASSERT_TRUE(ready) << ready.error().chain_text() << machine->agent->log();
  EXPECT_EQ(*ready, state_of({proto::UpdateStatus::Ready{}}));
  EXPECT_TRUE(helper_->requests().empty());

  auto asked = ask_upgrade(*laptop, *machine, UpgradeRequest{UpgradeRequest::Update{}});
  ASSERT_TRUE(asked) << asked.error().chain_text();
  EXPECT_EQ(*asked, state_of({proto::UpdateStatus::Looking{}}));
  ASSERT_TRUE(loop_until([&] { return !helper_->taken().empty(); })) << machine->agent->log();

  // The helper got the release as the release key signed it, then exactly its installer.
  ASSERT_EQ(helper_->requests().size(), 1u);
  const auto* handed =
      std::get_if<proto::HelperRequest::InstallUpdate>(&helper_->requests()[0].value);
  ASSERT_NE(handed, nullptr);
  EXPECT_EQ(handed->release.build, newer_build());
  EXPECT_EQ(handed->release.target, sys::INSTALL_TARGET);
  EXPECT_EQ(handed->release.size, installer_.size());
  EXPECT_TRUE(proto::verify_signed_release(proto::built_in_release_key(), *handed));
  EXPECT_EQ(helper_->taken(), std::vector<crypto::Sha256Digest>{crypto::sha256(installer_)});
  std::ifstream downloaded(machine->state / agent::UPDATES_FOLDER / sys::INSTALLER_FILE_NAME,
                           std::ios::binary);
  EXPECT_EQ(base::Bytes(std::istreambuf_iterator<char>(downloaded), {}), installer_);

  // The installer runs now and replaces the program; until then the machine says so.
  auto installing = ask_upgrade(*laptop, *machine, UpgradeRequest{UpgradeRequest::Status{}});
  ASSERT_TRUE(installing) << installing.error().chain_text();
  EXPECT_EQ(*installing, state_of({proto::UpdateStatus::Installing{}}));
}

TEST_F(InstalledAgentUpdateTest, WithoutAHelperTheUpdateFailsNamingTheRemedyAndTheMachineServesOn) {
  const auto [laptop, machine] = updating_machine("outpost");
  ASSERT_NE(machine, nullptr);

  auto asked = ask_upgrade(*laptop, *machine, UpgradeRequest{UpgradeRequest::Update{}});
  ASSERT_TRUE(asked) << asked.error().chain_text();
  EXPECT_EQ(*asked, state_of({proto::UpdateStatus::Looking{}}));
  const UpgradeReply failed =
      state_of({proto::UpdateStatus::Failed{agent::no_right_to_install_text()}});
  std::optional<UpgradeReply> last;
  ASSERT_TRUE(loop_until([&] {
    auto status = ask_upgrade(*laptop, *machine, UpgradeRequest{UpgradeRequest::Status{}});
    last = status ? std::optional<UpgradeReply>(*status) : std::nullopt;
    return last == failed;
  })) << (last ? proto::debug_text(*last) : "no answer")
      << machine->agent->log();
  EXPECT_TRUE(machine->agent->logged(agent::no_right_to_install_text())) << machine->agent->log();
}

// The app, drawn on an Xvfb screen of the test's, on a device of the network that `laptop`'s
// admin belongs to.
class InstalledAppUpdateTest : public InstalledAgentUpdateTest {
protected:
  void SetUp() override {
    InstalledAgentUpdateTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    screen_ = desktop::testing::XvfbScreen::start();
    if (!screen_) {
      GTEST_SKIP() << "Xvfb does not start here";
    }
  }

  // The app of this build from its copy in /opt/quorvel, as the device `desk`.
  std::unique_ptr<Program> start_installed_app(const Member& desk) {
    std::vector<std::string> args = installed_copy_launcher();
    args.insert(args.end(), {built("quorvel-desktop/quorvel"), "--state-dir", desk.state.string()});
    std::vector<std::string> env{"NO_COLOR=1",
                                 "SPDLOG_LEVEL=", "XDG_RUNTIME_DIR=" + runtime_.string()};
    for (const auto& [name, value] : screen_->environment()) {
      env.push_back(name + "=" + value);
    }
    return std::make_unique<Program>(args, env, transport::testing::StandardOutput::WithErrors);
  }

  static std::string app_log(const Member& desk) {
    std::ifstream in(desk.state / "logs" / "app.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // What the app answers in `status`.
  static UpgradeReply app_state_of(proto::UpdateStatus status) {
    return UpgradeReply{
        UpgradeReply::State{"0.5.0-beta (build 314)", desktop::APP_BUILD, std::move(status)}};
  }

  void TearDown() override {
    InstalledAgentUpdateTest::TearDown();
    if (!runtime_.empty()) {
      fs::remove_all(runtime_);
    }
  }

  std::unique_ptr<desktop::testing::XvfbScreen> screen_;
  // The app's runtime folder, short enough for the name of its socket.
  fs::path runtime_ = [] {
    char name[] = "/tmp/qvXXXXXX";
    return fs::path(::mkdtemp(name));
  }();
};

TEST_F(InstalledAppUpdateTest, AnAppInOptDownloadsTheNewerBuildHandsItToTheHelperAndQuits) {
  start_helper();
  Member* laptop = joined_network_with_admin_laptop("desk");
  ASSERT_NE(laptop, nullptr);
  {
    Store store = open_store(db()).value();
    ASSERT_TRUE(set_update_channel(store, network_id("desk"), proto::UpdateChannel::Dev));
  }
  const std::uint64_t newer = desktop::APP_BUILD + 6;
  const std::optional<std::string> service = command({"key", "create", "desk", "--agent"});
  const ToolRan published =
      publish_release(write_installer(folder_.path() / "installer", installer_),
                      sys::INSTALL_TARGET, newer, service.value_or(""));
  ASSERT_EQ(published.status, std::optional<int>(0)) << published.err;

  // The device joins here; then the app takes its key and membership over.
  const std::optional<std::string> ticket = command({"key", "create", "desk"});
  ASSERT_TRUE(ticket);
  Member* desk = joined(*ticket, "desk", /*save_key=*/true);
  ASSERT_NE(desk, nullptr);
  run(mesh::close_mesh_endpoint(desk->node.endpoint, base::SystemClock::instance()));
  const Machine app{desk->state, {}, desk->key->id(), nullptr};
  std::unique_ptr<Program> program = start_installed_app(*desk);
  ASSERT_TRUE(finds(*laptop, app)) << app_log(*desk);

  // Until its session lists the admin's laptop, the app does not take its request.
  std::optional<UpgradeReply> asked;
  ASSERT_TRUE(loop_until([&] {
    auto reply = ask_upgrade(*laptop, app, UpgradeRequest{UpgradeRequest::Update{}});
    asked = reply ? std::optional<UpgradeReply>(*reply) : std::nullopt;
    return asked && asked != app_state_of({proto::UpdateStatus::Ready{}});
  })) << (asked ? proto::debug_text(*asked) : "no answer")
      << app_log(*desk);
  EXPECT_EQ(*asked, app_state_of({proto::UpdateStatus::Looking{}}));

  // It looks, downloads, hands the installer on and quits, answering on its way.
  std::vector<UpgradeReply> seen;
  ASSERT_TRUE(loop_until([&] {
    if (auto reply = ask_upgrade(*laptop, app, UpgradeRequest{UpgradeRequest::Status{}})) {
      seen.push_back(*reply);
    }
    return program->wait_at_most(0ms).has_value();
  })) << app_log(*desk);
  EXPECT_EQ(program->wait(), 0) << app_log(*desk);
  for (const UpgradeReply& reply : seen) {
    const proto::UpdateStatus& status = std::get<UpgradeReply::State>(reply.value).status;
    EXPECT_TRUE(std::holds_alternative<proto::UpdateStatus::Looking>(status.value) ||
                std::holds_alternative<proto::UpdateStatus::Downloading>(status.value) ||
                std::holds_alternative<proto::UpdateStatus::Installing>(status.value))
        << "on the way: " << proto::debug_text(reply);
  }
  ASSERT_EQ(helper_->requests().size(), 1u) << app_log(*desk);
  const auto* handed =
      std::get_if<proto::HelperRequest::InstallUpdate>(&helper_->requests()[0].value);
  ASSERT_NE(handed, nullptr);
  EXPECT_EQ(handed->release.build, newer);
  EXPECT_TRUE(proto::verify_signed_release(proto::built_in_release_key(), *handed));
  EXPECT_EQ(helper_->taken(), std::vector<crypto::Sha256Digest>{crypto::sha256(installer_)});
  std::ifstream downloaded(desk->state / "updates" / sys::INSTALLER_FILE_NAME, std::ios::binary);
  EXPECT_EQ(base::Bytes(std::istreambuf_iterator<char>(downloaded), {}), installer_);
  EXPECT_NE(app_log(*desk).find("an admin's device asks this app to update itself"),
            std::string::npos)
      << app_log(*desk);
}

// The agent of this build from its copy in /opt/quorvel beside the real update helper, both in
// one private mount namespace with fresh /run, /opt, /var/log and /var/lib, a copy of dpkg's
// database in it: $1 is the test's folder (the helper's pid and log go there), $2 the helper's
// program, $3 the agent's, then the agent's arguments.
constexpr std::string_view MACHINE_WITH_HELPER_SCRIPT = R"sh(set -e
rm -rf "$1/dpkg"
cp -a /var/lib/dpkg "$1/dpkg"
mount -t tmpfs -o mode=0755 quorvel-test-run /run
mount -t tmpfs -o mode=0755 quorvel-test-opt /opt
mount -t tmpfs quorvel-test-log /var/log
mount -t tmpfs quorvel-test-lib /var/lib
cp -a "$1/dpkg" /var/lib/dpkg
mkdir -m 0700 /var/lib/quorvel-helper
mkdir /opt/quorvel
cp "$3" /opt/quorvel/quorveld
"$2" helper run > "$1/helper.log" 2>&1 &
echo $! > "$1/helper.pid"
while [ ! -S /run/quorvel/protected/quorvel-helper ]; do sleep 0.05; done
shift 3
exec /opt/quorvel/quorveld "$@"
)sh";

// This app's own update, which the plan shows beside the machines.
class NoAppUpdate final : public mesh::OwnUpdates {
public:
  std::string version_text() const override { return "0.5.0-beta (build 314)"; }
  std::uint64_t build() const override { return 314; }
  proto::UpdateStatus status() const override {
    return proto::UpdateStatus{proto::UpdateStatus::Newest{}};
  }
  void request_update_now() override {}
};

// The website's Update of a machine, said yes to in its admin's app, carried out by the machine
// itself: its agent fetches the package of the next build and its update helper installs it.
class MachineUpdateFromAppTest : public InstalledAgentUpdateTest {
protected:
  void TearDown() override {
    InstalledAgentUpdateTest::TearDown();
    if (helper_pid_ > 0) {
      ::kill(helper_pid_, SIGTERM);
    }
  }

  // The package of this build's programs as build `build`; empty when one is not built.
  fs::path package_of_this_build(std::uint64_t build) {
    for (std::string_view program :
         {"quorvel-desktop/quorvel", "quorveld/quorveld", "quorvel-network/quorvel_network",
          "quorvel-net/quorvel_net"}) {
      if (!fs::exists(built(program))) {
        return {};
      }
    }
    // scripts/, where the window picture tool lies too.
    const fs::path script = fs::path(QUORVEL_WINDOW_PICTURE).parent_path() / "package.sh";
    const fs::path package = folder_.path() / "quorvel.deb";
    Program packaging(
        {script.string(), QUORVEL_BINARY_DIR, package.string(), "0.5.1", std::to_string(build)},
        {"DPKG_DEB_COMPRESSOR_TYPE=none"});
    if (packaging.wait_at_most(PROGRAM_LIMIT) != std::optional<int>(0)) {
      ADD_FAILURE() << "scripts/package.sh: " << packaging.err().text();
      return {};
    }
    return package;
  }

  std::vector<std::string> machine_launcher() const {
    std::vector<std::string> launcher = in_private_mounts(MACHINE_WITH_HELPER_SCRIPT);
    launcher.insert(launcher.end(), {"machine-with-helper", folder_.path().string(),
                                     built("quorvel-net/quorvel_net")});
    return launcher;
  }

  // A file of the machine's namespace, read through its helper's view of it.
  std::string machine_file(const fs::path& path) const {
    std::ifstream in(fs::path("/proc") / std::to_string(helper_pid_) / "root" /
                         path.relative_path(),
                     std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string helper_log() const {
    std::ifstream in(folder_.path() / "helper.log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The row of `machine` in a fresh plan of `client`; none while the plan does not list it.
  std::optional<mesh::DeviceUpdateRow> plan_row(std::shared_ptr<const mesh::VersionClient> client,
                                                const Machine& machine) {
    auto plan = transport::testing::run(io_, mesh::plan_device_updates(client, std::nullopt));
    if (!plan || !*plan) {
      return std::nullopt;
    }
    for (const mesh::DeviceUpdateRow& row : (*plan)->rows) {
      if (row.key == machine.id.to_string()) {
        return row;
      }
    }
    return std::nullopt;
  }

  pid_t helper_pid_ = -1;
};

TEST_F(MachineUpdateFromAppTest, TheNextBuildIsInstalledByTheMachinesHelperAndTheMachineServesOn) {
  const std::uint64_t next = running_build() + 1;
  const fs::path package = package_of_this_build(next);
  if (package.empty()) {
    GTEST_SKIP() << "the four programs of the package are not all built";
  }
  Member* laptop = joined_network_with_admin_laptop("plant");
  ASSERT_NE(laptop, nullptr);
  {
    Store store = open_store(db()).value();
    ASSERT_TRUE(set_update_channel(store, network_id("plant"), proto::UpdateChannel::Dev));
  }
  const std::optional<std::string> service = command({"key", "create", "plant", "--agent"});
  const ToolRan published =
      publish_release(package, sys::INSTALL_TARGET, next, service.value_or(""));
  ASSERT_EQ(published.status, std::optional<int>(0)) << published.err;

  Machine* machine = serving_machine("plant", "nas", machine_launcher());
  ASSERT_NE(machine, nullptr);
  {
    std::ifstream pid(folder_.path() / "helper.pid");
    pid >> helper_pid_;
  }
  ASSERT_GT(helper_pid_, 0);
  ASSERT_TRUE(finds(*laptop, *machine));
  ASSERT_TRUE(lets_in(*machine, *laptop)) << machine->agent->log();

  // A member's app is turned away before the machine is asked, which stays as it was.
  const std::optional<std::string> member_ticket = command({"key", "create", "plant"});
  ASSERT_TRUE(member_ticket);
  Member* phone = joined(*member_ticket, "phone");
  ASSERT_NE(phone, nullptr);
  ASSERT_TRUE(finds(*phone, *machine));
  mesh::VersionClientCache phone_cache;
  const std::shared_ptr<const mesh::VersionClient> phone_client =
      mesh::get_version_client(phone_cache, phone->asker(), std::make_shared<NoAppUpdate>());
  ASSERT_NE(phone_client, nullptr);
  auto refused = transport::testing::run(
      io_, mesh::update_devices(phone_client, std::vector<std::string>{machine->id.to_string()}));
  ASSERT_TRUE(refused && *refused) << (refused ? refused->error().chain_text() : "hung");
  EXPECT_EQ((*refused)->lines, std::vector<std::string>{"nas: only admin devices can do this"});
  auto unchanged = ask_upgrade(*laptop, *machine, UpgradeRequest{UpgradeRequest::Status{}});
  ASSERT_TRUE(unchanged) << unchanged.error().chain_text();
  EXPECT_EQ(*unchanged, state_of({proto::UpdateStatus::Ready{}}));

  // The admin's app plans the website's Update and, at the yes, asks the machine.
  mesh::VersionClientCache cache;
  const std::shared_ptr<const mesh::VersionClient> client =
      mesh::get_version_client(cache, laptop->asker(), std::make_shared<NoAppUpdate>());
  ASSERT_NE(client, nullptr);
  std::optional<mesh::DeviceUpdateRow> row;
  ASSERT_TRUE(loop_until([&] {
    row = plan_row(client, *machine);
    return row && !row->error && row->can_update;
  })) << (row ? row->version : "not in the plan");
  auto updated = transport::testing::run(
      io_, mesh::update_devices(client, std::vector<std::string>{machine->id.to_string()}));
  ASSERT_TRUE(updated && *updated) << (updated ? updated->error().chain_text() : "hung");

  // The machine looks, downloads and installs, answering on its way; its helper installs the
  // package into dpkg's database.
  std::vector<std::size_t> stages;
  const std::string installed = "Package: quorvel\nStatus: install ok installed";
  ASSERT_TRUE(loop_until([&] {
    if (auto reply = ask_upgrade(*laptop, *machine, UpgradeRequest{UpgradeRequest::Status{}})) {
      const std::size_t stage = std::get<UpgradeReply::State>(reply->value).status.value.index();
      if (stages.empty() || stages.back() != stage) {
        stages.push_back(stage);
      }
    }
    return machine_file("/var/lib/dpkg/status").find(installed) != std::string::npos;
  })) << machine->agent->log()
      << helper_log();
  const std::string status = machine_file("/var/lib/dpkg/status");
  const std::size_t entry = status.find(installed);
  EXPECT_NE(status.find("Version: 0.5.1+build" + std::to_string(next), entry), std::string::npos);
  // Each stage in its order, the last one Installing; polled, a short one may pass unseen.
  const std::vector<std::size_t> order{
      proto::UpdateStatus{proto::UpdateStatus::Looking{}}.value.index(),
      proto::UpdateStatus{proto::UpdateStatus::Downloading{}}.value.index(),
      proto::UpdateStatus{proto::UpdateStatus::Installing{}}.value.index()};
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.back(), order.back());
  auto next_allowed = order.begin();
  for (std::size_t stage : stages) {
    auto at = std::find(next_allowed, order.end(), stage);
    EXPECT_NE(at, order.end()) << "stage " << stage << " on the way, or out of its order";
    next_allowed = at == order.end() ? at : at + 1;
  }

  // /opt/quorvel/quorveld is the package's file now.
  const fs::path unpacked = folder_.path() / "unpacked";
  Program unpacking({"/usr/bin/dpkg-deb", "--extract", package.string(), unpacked.string()});
  ASSERT_EQ(unpacking.wait_at_most(PROGRAM_LIMIT), std::optional<int>(0));
  std::ifstream from_package(unpacked / "opt/quorvel/quorveld", std::ios::binary);
  const std::string packaged{std::istreambuf_iterator<char>(from_package), {}};
  EXPECT_FALSE(packaged.empty());
  EXPECT_TRUE(machine_file("/opt/quorvel/quorveld") == packaged);

  // Restarted from its new program as systemd would, the machine answers the next plan.
  EXPECT_EQ(machine->agent->stop(), std::optional<int>(0)) << machine->agent->log();
  machine->agent = std::make_unique<RunningAgent>(
      machine->state, machine->home,
      std::vector<std::string>{
          "/usr/bin/nsenter", "--mount=/proc/" + std::to_string(helper_pid_) + "/ns/mnt", "/bin/sh",
          "-c", "shift; exec /opt/quorvel/quorveld \"$@\"", "restarted"});
  ASSERT_TRUE(machine->agent->serving()) << machine->agent->printed();
  row.reset();
  ASSERT_TRUE(loop_until([&] {
    row = plan_row(client, *machine);
    return row && !row->error;
  })) << (row && row->error ? *row->error : "not in the plan");
  EXPECT_EQ(row->name, "nas");
}

} // namespace
} // namespace quorvel::control::e2e
