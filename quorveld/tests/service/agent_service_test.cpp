#include "quorvel/agent/service/agent_service.h"

#include "quorvel/agent/program/agent_main.h"

#include "quorvel/transport/testing/program.h"

#include "quorvel/base/testing/outcome.h"
#include "quorvel/base/testing/temp_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using base::testing::outcome_of;
using sys::ServiceScope;

// Records each call and answers from a script; unscripted calls succeed silently.
class FakeServiceControl final : public sys::ServiceControl {
public:
  base::Result<sys::CommandOutcome> systemctl(ServiceScope scope,
                                              const std::vector<std::string>& arguments) override {
    std::string call = scope == ServiceScope::User ? "--user" : "--system";
    for (const std::string& argument : arguments) {
      call += " " + argument;
    }
    calls.push_back(call);
    if (auto answer = answers.find(call); answer != answers.end()) {
      return answer->second;
    }
    return sys::CommandOutcome{};
  }

  std::vector<std::string> calls;
  std::map<std::string, sys::CommandOutcome> answers;
};

std::string unit_file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AgentServiceTest : public ::testing::Test {
protected:
  base::testing::TempFolder scratch_;
  FakeServiceControl control_;
  ServiceHost host_{scratch_.path() / "units", control_};
};

TEST_F(AgentServiceTest, InstallWritesANotifyingUnitThatServesTheFolder) {
  auto text = create_agent_service("/usr/bin/quorveld", "/var/lib/quorveld", 300,
                                   ServiceScope::System, host_);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "installed and started quorveld\nlog: /var/lib/quorveld/logs/agent.log");
  EXPECT_EQ(unit_file_text(host_.unit_folder / "quorveld.service"),
            "[Unit]\n"
            "Description=Quorvel agent: shells, commands, files and the screen for your network\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/usr/bin/quorveld\" \"--state-dir\" \"/var/lib/quorveld\" "
            "\"service-run\" \"--detach-grace\" \"300\"\n"
            "Restart=on-failure\n"
            "RestartSec=1\n"
            "Delegate=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(control_.calls, (std::vector<std::string>{"--system daemon-reload",
                                                      "--system enable --now quorveld.service"}));
}

TEST_F(AgentServiceTest, WordsThatSystemdWouldExpandAreWrittenAsThemselves) {
  sys::ServiceDefinition service =
      agent_service_definition("/opt/quorvel/quor veld", "/home/a \"b\"/100%$HOME", 5);
  EXPECT_NE(sys::service_unit_text(service, ServiceScope::User)
                .find("ExecStart=\"/opt/quorvel/quor veld\" \"--state-dir\" "
                      "\"/home/a \\\"b\\\"/100%%$$HOME\""),
            std::string::npos);
}

TEST_F(AgentServiceTest, AFailedStartSaysWhatSystemctlSaid) {
  control_.answers["--user enable --now quorveld.service"] = {1, "", "Failed to connect to bus\n"};
  EXPECT_EQ(outcome_of(create_agent_service("/usr/bin/quorveld", "/home/a/agent", 300,
                                            ServiceScope::User, host_)),
            std::unexpected(std::string("starting the service: Failed to connect to bus")));
}

TEST_F(AgentServiceTest, StatusAndUninstallFollowTheUnit) {
  EXPECT_EQ(outcome_of(query_agent_service(ServiceScope::System, host_)),
            std::string("quorveld: not installed"));
  EXPECT_EQ(outcome_of(uninstall_agent_service(ServiceScope::System, host_))
                .error()
                .find("quorveld is not installed or not accessible: "),
            0u);
  EXPECT_TRUE(control_.calls.empty());

  ASSERT_TRUE(create_agent_service("/usr/bin/quorveld", "/var/lib/quorveld", 300,
                                   ServiceScope::System, host_));
  control_.calls.clear();
  control_.answers["--system is-active quorveld.service"] = {0, "active\n", ""};
  EXPECT_EQ(outcome_of(query_agent_service(ServiceScope::System, host_)),
            std::string("quorveld: Running"));
  control_.answers["--system is-active quorveld.service"] = {3, "inactive\n", ""};
  EXPECT_EQ(outcome_of(query_agent_service(ServiceScope::System, host_)),
            std::string("quorveld: Stopped"));

  EXPECT_EQ(outcome_of(uninstall_agent_service(ServiceScope::System, host_)),
            std::string("stopped and removed quorveld"));
  EXPECT_FALSE(fs::exists(host_.unit_folder / "quorveld.service"));
  EXPECT_EQ(control_.calls, (std::vector<std::string>{"--system is-active quorveld.service",
                                                      "--system is-active quorveld.service",
                                                      "--system disable --now quorveld.service",
                                                      "--system daemon-reload"}));
}

} // namespace
} // namespace quorvel::agent

namespace quorvel::agent {
namespace {

TEST(NetworkHelper, OnlyAHelperThatFailsLeavesANoteWithItsErrors) {
  struct Case {
    const char* name;
    // The helper's script; none: no helper beside the program.
    std::optional<std::string> script;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {"no helper", std::nullopt, std::nullopt},
      {"a helper that works", "#!/bin/sh\n[ \"$1 $2\" = \"update --or-install\" ] || exit 3\n",
       std::nullopt},
      {"a helper that fails", "#!/bin/sh\necho ' busy ' >&2\nexit 1\n",
       fmt::format("note: this machine's private address does not answer, because its network "
                   "adapter was not set up: {}",
                   "busy")},
      {"a helper that is not a program", "not a script", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempFolder folder;
    const fs::path program = folder.path() / "quorveld";
    const fs::path helper = folder.path() / NETWORK_HELPER_PROGRAM;
    if (c.script) {
      std::ofstream(helper) << *c.script;
      fs::permissions(helper, c.name == std::string("a helper that is not a program")
                                  ? fs::perms::owner_read
                                  : fs::perms::owner_all);
    }
    const std::optional<std::string> note = ensure_network_helper(program);
    if (c.name == std::string("a helper that is not a program")) {
      // It cannot be started: the note says why.
      ASSERT_TRUE(note);
      EXPECT_TRUE(
          note->starts_with(fmt::format("note: this machine's private address does not answer, "
                                        "because its network adapter was not set up: {}",
                                        "")))
          << *note;
    } else {
      EXPECT_EQ(note, c.note);
    }
  }
}

} // namespace
} // namespace quorvel::agent

namespace quorvel::agent {
namespace {

// `quorveld service install` as a person runs it, with a systemctl that only records its calls.
TEST(AgentServiceProgram, InstallOutsideANetworkNotesHowToJoinOnStandardError) {
  struct Case {
    std::vector<std::string> words;
    std::string note;
  };
  const Case cases[] = {
      {{"service", "install"},
       fmt::format("note: this agent is not in a network yet: `quorveld {}join <control> <key>`",
                   "")},
      {{"--system", "service", "install", "--without-network"},
       fmt::format("note: this agent is not in a network yet: `quorveld {}join <control> <key>`",
                   "--system ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    base::testing::TempFolder folder;
    const fs::path bin = folder.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "systemctl") << "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\n";
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
    const fs::path state = folder.path() / "state";
    std::vector<std::string> args{QUORVELD, "--state-dir", state.string()};
    args.insert(args.end(), c.words.begin(), c.words.end());
    transport::testing::Program install(args,
                                        {"PATH=" + bin.string() + ":" + std::getenv("PATH"),
                                         "QUORVEL_UNIT_DIR=" + (folder.path() / "units").string()});
    ASSERT_EQ(install.wait(), 0) << install.err().text();
    install.out().wait_for_end();
    install.err().wait_for_end();
    EXPECT_EQ(install.out().text(), fmt::format("installed and started quorveld\nlog: {}\n",
                                                agent_log_file(state).string()));
    EXPECT_NE(install.err().text().find(c.note + "\n"), std::string::npos) << install.err().text();
    EXPECT_TRUE(fs::exists(folder.path() / "units" / "quorveld.service"));
    EXPECT_NE(unit_file_text(bin / "systemctl.calls").find("enable --now quorveld.service"),
              std::string::npos);
  }
}

} // namespace
} // namespace quorvel::agent
