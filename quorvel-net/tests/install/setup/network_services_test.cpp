/*
 * Tests setting up and removing the network service and the update helper on a made-up machine:
 * temporary folders, a fake systemd and fake accounts that useradd and userdel change. A set-up
 * copies the programs, creates the service account, writes the units and records, and starts the
 * services; the tests read each of these back. The records of owner and member decide whether a
 * later set-up keeps the device key or drops it. Both kinds of service share the program folder,
 * so removing one depends on whether the other is there. The fixture needs root because a folder
 * changes owner.
 */
#include "quorvel/net/install/setup/helper_service.h"
#include "quorvel/net/install/setup/network_services.h"

#include "quorvel/net/testing/fake_systemd.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

namespace quorvel::net {
namespace {
namespace fs = std::filesystem;
using base::testing::read_text;

// The uid that the fake useradd gives to the new account. It lies below first_person_uid, so it
// can't be taken for a person, and it comes back in the adapter's unit and as the owner of the
// network state folder.
constexpr AccountId SERVICE_UID = 998;

// The machine's accounts, and useradd and userdel acting on them.
class FakeAccounts final : public AccountBook, public sys::CommandRunner {
public:
  std::string caller_text() const override { return caller; }
  AccountId first_person_uid() const override { return 1000; }
  base::Result<bool> in_administrators_group(AccountId uid) const override {
    return administrators.contains(uid);
  }
  std::optional<AccountId> uid_of(std::string_view name) const override {
    auto found = accounts.find(std::string(name));
    if (found == accounts.end()) {
      return std::nullopt;
    }
    return found->second;
  }
  // Records the command first, then changes the accounts map that uid_of reads, so an account made
  // by useradd is found by the code that asks for it next. Both programs take the account name as
  // their last argument. Other programs are only recorded, and every run succeeds with empty
  // output.
  base::Result<std::string> run(const sys::SystemCommand& command) override {
    commands.push_back(sys::command_line_text(command));
    if (command.program == USERADD_PROGRAM) {
      accounts[command.arguments.back()] = SERVICE_UID;
    } else if (command.program == USERDEL_PROGRAM) {
      accounts.erase(command.arguments.back());
    }
    return std::string();
  }

  // Root by default, which is not a person: a set-up without an owner then records none. A test
  // that sets a person's uid here makes that person the owner instead.
  std::string caller = "0";
  // Empty at first, so uid 1000 is a person but no administrator until a test adds it.
  std::set<AccountId> administrators;
  std::map<std::string, AccountId> accounts;
  std::vector<std::string> commands;
};

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class NetworkServices : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test gets as far as a chown
    // that would fail.
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the service's folder is handed to its account, which needs root";
    }
    fs::create_directories(built_);
    // The two texts differ, so a copied file shows which program it came from.
    write_file(built_ / "quorvel_net", "net program");
    write_file(built_ / "quorvel_network", "network program");
  }

  std::string unit(std::string_view name) {
    return read_text(places_.unit_folder / fmt::format("{}.service", name));
  }
  // Returns the calls made since the last time and clears them, so each comparison covers just one
  // step. Calling it without using the result discards the calls of the preparation.
  std::string calls() {
    std::string all = fmt::format("{}", fmt::join(systemd_.calls, "\n"));
    systemd_.calls.clear();
    return all;
  }
  std::optional<std::string> record(std::string_view name) {
    return read_record(places_.net_state, name);
  }

  base::testing::TempFolder folder_;
  // Built from folder_, as places_ is, so folder_ has to stay the first member. In turn host_ uses
  // places_, systemd_ and accounts_, and comes last.
  fs::path built_ = folder_.path() / "build";
  // The program folder is the only installed folder. The program in built_ lies outside it, which
  // is what makes a set-up copy the programs.
  MachinePlaces places_{.net_state = folder_.path() / "net",
                        .network_state = folder_.path() / "network",
                        .helper_state = folder_.path() / "helper",
                        .program_folder = folder_.path() / "opt",
                        .installed_folders = {folder_.path() / "opt"},
                        .unit_folder = folder_.path() / "units"};
  testing::FakeSystemd systemd_;
  FakeAccounts accounts_;
  std::vector<std::string> restored_;
  std::vector<std::string> warnings_;
  // accounts_ serves as both account book and command runner, so that commands and lookups work on
  // the same map. Restoring the system and warning only append to lists here, which lets a test
  // count how often each happened.
  InstallerHost host_{.places = places_,
                      .units = {places_.unit_folder, systemd_,
                                [this](std::chrono::milliseconds pause) {
                                  systemd_.sleep(pause);
                                }},
                      .accounts = accounts_,
                      .runner = accounts_,
                      .own_program = built_ / "quorvel_net",
                      .restore_system = [this](const fs::path& state) -> base::Result<void> {
                        restored_.push_back(state.string());
                        return {};
                      },
                      .warn =
                          [this](std::string_view line) {
                            warnings_.emplace_back(line);
                          }};
};

TEST_F(NetworkServices, ASetUpForAnOwnerWritesBothUnitsStartsThemAndKeepsTheRecords) {
  auto answer = install_network_service("1000", host_);
  ASSERT_TRUE(answer) << answer.error().chain_text();
  EXPECT_EQ(*answer, "the network service is set up; turn it on in Quorvel's settings or with "
                     "`qv network on`");
  const fs::path opt = places_.program_folder;
  // The adapter lets in uid 998, the account of the network service, and not the owner 1000. The
  // owner appears only in the other unit, so the person talks to the network service and that
  // service to the adapter.
  EXPECT_EQ(unit("quorvel-net"),
            fmt::format("[Unit]\n"
                        "Description=Quorvel network adapter\n"
                        "StartLimitIntervalSec=3600\n"
                        "\n"
                        "[Service]\n"
                        "Type=notify\n"
                        "ExecStart=\"{}/quorvel_net\" \"run\" \"--service\" \"--log-file\" "
                        "\"--allow\" \"998\" \"--service-user\" \"998\"\n"
                        "Restart=on-failure\n"
                        "RestartSec=1\n"
                        "\n"
                        "[Install]\n"
                        "WantedBy=multi-user.target\n",
                        opt.string()));
  // Requires pulls the adapter in, and After makes systemd wait for it; Requires alone would set
  // no order. This service runs under its own account, so the right to bind low ports has to be
  // granted as an ambient capability.
  EXPECT_EQ(unit("quorvel-network"),
            fmt::format("[Unit]\n"
                        "Description=Quorvel network service\n"
                        "Requires=quorvel-net.service\n"
                        "After=quorvel-net.service\n"
                        "StartLimitIntervalSec=3600\n"
                        "\n"
                        "[Service]\n"
                        "Type=notify\n"
                        "ExecStart=\"{}/quorvel_network\" \"--service\" \"--log-file\" "
                        "\"--state-dir\" \"{}\" \"--allow\" \"1000\"\n"
                        "Restart=on-failure\n"
                        "RestartSec=1\n"
                        "User=quorvel-network\n"
                        "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
                        "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
                        "NoNewPrivileges=yes\n"
                        "LimitNOFILE=16384\n"
                        "\n"
                        "[Install]\n"
                        "WantedBy=multi-user.target\n",
                        opt.string(), places_.network_state.string()));
  // Both units are written and enabled before either is started, and the adapter starts first
  // because the other service requires it.
  EXPECT_EQ(calls(), "daemon-reload\n"
                     "enable quorvel-net.service\n"
                     "daemon-reload\n"
                     "enable quorvel-network.service\n"
                     "start quorvel-net.service\n"
                     "start quorvel-network.service");
  EXPECT_EQ(accounts_.commands,
            (std::vector<std::string>{"/usr/sbin/useradd --system --no-create-home --shell "
                                      "/usr/sbin/nologin quorvel-network"}));
  // Two records with different lifetimes: a plain uninstall drops the owner, while member-of stays
  // until a purge or a new owner.
  EXPECT_EQ(record("owner"), "1000");
  EXPECT_EQ(record("member-of"), "1000");
  // Copied from the build folder, which lies outside the package's folders.
  EXPECT_EQ(read_text(opt / "quorvel_network"), "network program");
  // No file with the added .new ending may remain beside the finished program.
  EXPECT_FALSE(fs::exists(opt / "quorvel_net.new"));
  struct stat info{};
  // The folder holds the device key, so it belongs to the service account and nobody else has any
  // access: mode 0700.
  ASSERT_EQ(::stat(places_.network_state.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, SERVICE_UID);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(network_service_status(host_), "quorvel-net: Running\nquorvel-network: Running");
}

TEST_F(NetworkServices, OnlyADifferentOwnerTakesTheMembershipOver) {
  ASSERT_TRUE(install_network_service("1000", host_));
  // Stands for the membership: whether this file survives shows if a set-up kept the old state.
  write_file(places_.network_state / "device-key", "key");
  calls();

  // The same owner again: reconfigured and restarted, the state kept.
  auto again = install_network_service("1000", host_);
  ASSERT_TRUE(again);
  // The notice about a forgotten network would be a second line, so an answer without a line break
  // means that nothing was forgotten.
  EXPECT_EQ(again->find('\n'), std::string::npos);
  EXPECT_TRUE(fs::exists(places_.network_state / "device-key"));
  // Running services are stopped in the reverse of the start order, the dependent one first,
  // before their units are rewritten.
  EXPECT_EQ(calls(), "stop quorvel-network.service\n"
                     "stop quorvel-net.service\n"
                     "daemon-reload\n"
                     "enable quorvel-net.service\n"
                     "daemon-reload\n"
                     "enable quorvel-network.service\n"
                     "start quorvel-net.service\n"
                     "start quorvel-network.service");

  // After a plain uninstall, a set-up without an owner (the agent's `update --or-install` as
  // root) keeps the membership and the device key.
  ASSERT_TRUE(uninstall_network_service(false, host_));
  EXPECT_EQ(record("owner"), std::nullopt);
  // The caller is root here, so there is nobody to record as owner; the unit then has no --allow,
  // and member-of still names 1000.
  auto ownerless = install_network_service(std::nullopt, host_);
  ASSERT_TRUE(ownerless) << ownerless.error().chain_text();
  EXPECT_EQ(*ownerless, NETWORK_SET_UP);
  EXPECT_TRUE(fs::exists(places_.network_state / "device-key"));
  EXPECT_EQ(record("member-of"), "1000");
  EXPECT_EQ(record("owner"), std::nullopt);
  EXPECT_EQ(unit("quorvel-network").find("--allow"), std::string::npos);

  // Another person: the services go, the device key with them, the membership is theirs.
  accounts_.caller = "1001";
  calls();
  auto other = install_network_service(std::nullopt, host_);
  ASSERT_TRUE(other) << other.error().chain_text();
  EXPECT_EQ(*other, "the network service is set up; turn it on in Quorvel's settings or with "
                    "`qv network on`\n"
                    "it forgot the network of the person who had it before; their device can "
                    "be removed there");
  EXPECT_FALSE(fs::exists(places_.network_state / "device-key"));
  EXPECT_EQ(record("member-of"), "1001");
  EXPECT_EQ(record("owner"), "1001");
  // The two reloads in a row belong to different steps: the first ends the removal of the old
  // services, the second follows the writing of the new adapter unit.
  EXPECT_EQ(calls(), "stop quorvel-network.service\n"
                     "stop quorvel-net.service\n"
                     "disable quorvel-network.service\n"
                     "disable quorvel-net.service\n"
                     "daemon-reload\n"
                     "daemon-reload\n"
                     "enable quorvel-net.service\n"
                     "daemon-reload\n"
                     "enable quorvel-network.service\n"
                     "start quorvel-net.service\n"
                     "start quorvel-network.service");
}

TEST_F(NetworkServices, AnOwnerThatIsNoPersonChangesNothing) {
  // One value for each way to fail: no number, below the first person's uid 1000, the usual uid of
  // nobody, negative, one past the largest 32-bit number (2^32), and empty.
  for (std::string_view owner : {"alice", "999", "65534", "-1", "4294967296", ""}) {
    auto answer = install_network_service(std::string(owner), host_);
    ASSERT_FALSE(answer) << owner;
    EXPECT_EQ(answer.error().chain_text(), fmt::format("{} is not the ID of a user", owner));
  }
  // The owner is checked before anything else happens: no service was stopped and no folder was
  // made.
  EXPECT_TRUE(systemd_.calls.empty());
  EXPECT_FALSE(fs::exists(places_.net_state));
  EXPECT_FALSE(fs::exists(places_.program_folder));
}

TEST_F(NetworkServices, UninstallSaysWhatItRemoved) {
  // With nothing set up this is still a success, only with another answer, and the system is not
  // restored.
  auto nothing = uninstall_network_service(false, host_);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, "the network service is not set up");
  EXPECT_TRUE(restored_.empty());

  ASSERT_TRUE(install_network_service("1000", host_));
  // Only the unit of the helper is needed, as its presence alone keeps the program folder from
  // being deleted.
  ASSERT_TRUE(create_or_update_service(host_.units, helper_service_definition("/usr/bin/x")));
  auto removed = uninstall_network_service(false, host_);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "the network service is removed");
  EXPECT_EQ(restored_, (std::vector<std::string>{places_.net_state.string()}));
  // The helper still runs the copied program.
  EXPECT_TRUE(fs::exists(places_.program_folder / "quorvel_net"));
  // Without a purge the state stays, so a later set-up can go on with the same membership.
  EXPECT_TRUE(fs::exists(places_.network_state));

  // Again with the services gone: the purge still runs to its end.
  auto purged = uninstall_network_service(true, host_);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, "the network service, its folder and its account are removed");
  EXPECT_FALSE(fs::exists(places_.network_state));
  EXPECT_EQ(record("member-of"), std::nullopt);
  EXPECT_EQ(accounts_.commands.back(), "/usr/sbin/userdel quorvel-network");
  // One restore for each of the last two uninstalls. The purge restores again although the
  // services were already gone; the very first call added none.
  EXPECT_EQ(restored_.size(), 2u);
}

TEST_F(NetworkServices, WithoutTheHelperUninstallDeletesTheCopiedPrograms) {
  ASSERT_TRUE(install_network_service("1000", host_));
  ASSERT_TRUE(uninstall_network_service(false, host_));
  // No helper unit exists in this test, so nothing needs the copies any more and the whole folder
  // goes.
  EXPECT_FALSE(fs::exists(places_.program_folder));
}

TEST_F(NetworkServices, TheHelperSetsUpOnlyForAnAdministratorNobodyElseHasItFor) {
  struct Case {
    std::string_view account;
    std::optional<std::string_view> owner;
    std::string_view failure;
  };
  // No administrator exists during these cases. Caller 1001 is still told about the other person
  // and not about missing rights, so the recorded member is checked before the administrators
  // group.
  const Case cases[] = {
      {"1000", std::nullopt,
       "only an administrator of this computer can set up the network "
       "service"},
      {"1001", "1000", "another person set up the network service of this computer"},
      {"bob", std::nullopt, "bob is not the ID of a user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    // Clears the record of the round before; a member-of left over from the second case would
    // change the answer of the next one.
    fs::remove_all(places_.net_state);
    if (c.owner) {
      fs::create_directories(places_.net_state);
      write_file(places_.net_state / "member-of", *c.owner);
    }
    auto set_up = set_up_for_caller(c.account, host_);
    ASSERT_FALSE(set_up);
    EXPECT_EQ(set_up.error().chain_text(), c.failure);
    EXPECT_TRUE(systemd_.calls.empty());
  }
  // With the record gone and 1000 made an administrator, the same call succeeds, and the caller
  // becomes the owner.
  fs::remove_all(places_.net_state);
  accounts_.administrators.insert(1000);
  ASSERT_TRUE(set_up_for_caller("1000", host_));
  EXPECT_EQ(record("owner"), "1000");
}

TEST_F(NetworkServices, TheHelperServiceIsStartedOnlyWhenItIsStopped) {
  auto answer = install_helper_service(host_);
  ASSERT_TRUE(answer) << answer.error().chain_text();
  EXPECT_EQ(*answer, "updates of Quorvel install without asking for an administrator");
  EXPECT_EQ(unit("quorvel-helper"),
            fmt::format("[Unit]\n"
                        "Description=Quorvel updates\n"
                        "StartLimitIntervalSec=3600\n"
                        "\n"
                        "[Service]\n"
                        "Type=notify\n"
                        "ExecStart=\"{}/quorvel_net\" \"helper\" \"run\" \"--service\"\n"
                        "Restart=on-failure\n"
                        "RestartSec=1\n"
                        "\n"
                        "[Install]\n"
                        "WantedBy=multi-user.target\n",
                        places_.program_folder.string()));
  EXPECT_EQ(calls(), "daemon-reload\nenable quorvel-helper.service\nstart quorvel-helper.service");
  // The helper is active by now, so installing again rewrites and enables the unit but gives no
  // start.
  ASSERT_TRUE(install_helper_service(host_));
  EXPECT_EQ(calls(), "daemon-reload\nenable quorvel-helper.service");

  auto removed = uninstall_helper_service(host_);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "the helper is removed");
  // No network service was set up here, so the helper was the last user of the copied programs.
  EXPECT_FALSE(fs::exists(places_.program_folder));
  auto again = uninstall_helper_service(host_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "the helper is not set up");
}

TEST_F(NetworkServices, AUserOwnedStateFolderIsMovedAsideWithAWarning) {
  fs::create_directories(places_.net_state);
  // Gives the folder to an ordinary person before the set-up, which must not go on using it.
  ASSERT_EQ(::chown(places_.net_state.c_str(), 1000, 1000), 0);
  ASSERT_TRUE(install_network_service("1000", host_));
  ASSERT_EQ(warnings_.size(), 1u);
  // Only the beginning is compared, because the name of the moved folder goes on after the dash.
  // The set-up itself succeeds and gives exactly one warning.
  EXPECT_TRUE(warnings_[0].starts_with(
      fmt::format("{} was not safe to use (it belongs to uid 1000); moved it to {}.untrusted-",
                  places_.net_state.string(), places_.net_state.string())))
      << warnings_[0];
}

} // namespace
} // namespace quorvel::net
