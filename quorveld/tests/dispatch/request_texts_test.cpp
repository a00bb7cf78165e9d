// The texts that stand for requests in the audit log, and the log files offered to peers.

#include "quorvel/agent/dispatch/offered_logs.h"
#include "quorvel/agent/dispatch/request_description.h"
#include "quorvel/agent/dispatch/request_stream.h"

#include "quorvel/agent/dispatch/agent.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

using proto::AgentCommand;
using C = proto::AgentCommand;
using Change = proto::ChangeRequest;

TEST(RequestDescription, DescribesEachCommandWithShellStyleQuoting) {
  proto::ShellSessionId session{0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
  struct Case {
    std::string name;
    AgentCommand command;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"info", C{C::Info{}}, "info"},
      {"quoted arguments", C{C::Exec{{"echo", "it's", ""}, {}, 0, 0}}, "exec echo 'it'\\''s' ''"},
      {"nothing to quote", C{C::Exec{{"ls", "-la", "/tmp/x_y,z"}, {}, 0, 0}},
       "exec ls -la /tmp/x_y,z"},
      {"default shell", C{C::Shell{80, 24, std::nullopt, std::nullopt}}, "shell"},
      {"shell with a command",
       C{C::Shell{80, 24, std::vector<std::string>{"pwsh", "-NoLogo"}, std::nullopt}},
       "shell pwsh -NoLogo"},
      {"shell resume", C{C::ShellAttach{session, 0, 80, 24}}, "shell resume [0a1b2c3d]"},
      {"paths unquoted", C{proto::StatRequest{"/a b"}}, "stat /a b"},
      {"download", C{proto::DownloadRequest{"/x", 5}}, "download /x"},
      {"admin move", C{C::Admin{"pw", proto::AdminFileRequest{Change{Change::Move{"a", "b"}}}}},
       "move a b as administrator"},
      {"admin upload", C{C::Admin{"pw", proto::AdminFileRequest{proto::UploadRequest{"/u"}}}},
       "upload /u as administrator"},
      {"keep awake on", C{C::KeepAwake{true}}, "quorvel awake on"},
      {"keep awake query", C{C::KeepAwake{}}, "quorvel awake"},
      {"run as sent", C{C::Run{"make 'all'", {}}}, "run make 'all'"},
      {"screen view-only", C{C::Screen{true, {}}}, "screen view-only"},
      {"move with a space", C{Change{Change::Move{"a.txt", "new name.txt"}}},
       "move a.txt 'new name.txt'"},
      {"save without contents", C{Change{Change::Save{"/f", {1, 2, 3}, {}}}}, "save /f"},
      {"clear logs", C{C::ClearLogs{}}, "logs --clear"},
      {"as account", C{C::AsAccount{"svc", proto::Boxed<C>(C{C::Exec{{"id"}, {}, 0, 0}})}},
       "exec id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_request(c.command), c.want);
  }
}

TEST(RequestStream, NeededPermissionsAndLabelsFollowTheCommand) {
  using proto::Permission;
  struct Case {
    std::string name;
    AgentCommand command;
    std::optional<Permission> first;
    std::optional<Permission> second;
    std::string_view label;
  };
  const std::vector<Case> cases = {
      {"info", C{C::Info{}}, std::nullopt, std::nullopt, "info"},
      {"admin list", C{C::Admin{"", proto::AdminFileRequest{proto::ListRequest{"/"}}}},
       Permission::Read, Permission::Shell, "administrator"},
      {"admin change", C{C::Admin{"", proto::AdminFileRequest{Change{Change::Delete{"/x"}}}}},
       Permission::Write, Permission::Shell, "administrator"},
      {"clear logs", C{C::ClearLogs{}}, Permission::Write, std::nullopt, "clear logs"},
      {"screen", C{C::Screen{}}, Permission::Screen, std::nullopt, "screen"},
      {"as account run", C{C::AsAccount{"a", proto::Boxed<C>(C{C::Run{"x", {}}})}},
       Permission::Exec, std::nullopt, "run"},
      {"attach", C{C::ShellAttach{}}, Permission::Shell, std::nullopt, "shell resume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto needed = needed_permissions(c.command);
    EXPECT_EQ(needed[0], c.first);
    EXPECT_EQ(needed[1], c.second);
    EXPECT_EQ(command_label(c.command), c.label);
  }
}

TEST(OfferedLogs, TheAgentsLogsComeFirstThenEachPersonsAppLogsByName) {
  base::testing::TempFolder temp;
  const auto users = temp.path() / "home";
  for (const char* name : {"anna", "Public"}) {
    std::filesystem::create_directories(users / name);
  }
  std::ofstream(users / "not-a-folder") << "x";
  const LogFolders folders{temp.path() / "state", temp.path() / "network", temp.path() / "net",
                           users};
  std::vector<std::string> names;
  for (const sys::LogFile& file : machine_log_files(folders)) {
    names.push_back(file.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"agent", "agent (older)", "agent output", "network",
                                             "net", "app of Public", "app of Public (older)",
                                             "app of anna", "app of anna (older)"}));
  EXPECT_EQ(machine_log_files(folders)[0].path, temp.path() / "state" / "logs" / "agent.log");
  EXPECT_EQ(machine_log_files(folders)[7].path,
            users / "anna" / ".local" / "share" / "Quorvel" / "desktop" / "logs" / "app.log");

  auto missing = folders;
  missing.users = temp.path() / "nobody";
  EXPECT_EQ(machine_log_files(missing).size(), 5u);

  Agent agent;
  EXPECT_TRUE(list_readable_log_files(agent).empty());
  agent.state_dir = temp.path() / "state";
  agent.other_logs = false;
  const auto own = list_readable_log_files(agent);
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[2].path, temp.path() / "state" / "logs" / "output.log");
}

} // namespace
} // namespace quorvel::agent
