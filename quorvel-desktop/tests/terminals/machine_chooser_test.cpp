#include "quorvel/desktop/terminals/machine_chooser.h"

#include "quorvel/mesh/node/device_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

proto::Device shell_machine(std::string name, std::vector<std::string> tags = {}) {
  proto::Device device;
  device.id = mesh::DeviceKey::generate()->id();
  device.name = std::move(name);
  device.kind = proto::DeviceKind::Agent;
  device.online = true;
  device.access = "shell";
  device.tags = std::move(tags);
  return device;
}

std::vector<std::string> names(const std::vector<proto::Device>& devices) {
  std::vector<std::string> out;
  for (const proto::Device& device : devices) {
    out.push_back(device.name);
  }
  return out;
}

TEST(ShellMachines, OnlyOnlineAgentsWithTheShellAreOfferedInTheSessionsOrder) {
  proto::Device client = shell_machine("laptop");
  client.kind = proto::DeviceKind::Client;
  proto::Device pending = shell_machine("waiting");
  pending.status = proto::DeviceStatus::Pending;
  proto::Device bad_id = shell_machine("bad-id");
  // Not a canonical point encoding.
  bad_id.id = crypto::EndpointId(
      crypto::EndpointId::Array{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  proto::Device offline = shell_machine("offline");
  offline.online = false;
  proto::Device files_only = shell_machine("files-only");
  files_only.access = "read";
  proto::Device expired = shell_machine("expired");
  expired.status = proto::DeviceStatus::Expired;
  SessionState session;
  session.devices =
      SharedList<proto::Device>({shell_machine("db", {"Prod"}), client, pending, bad_id, offline,
                                 files_only, shell_machine("Build-Box", {"gpu"}), expired});

  EXPECT_EQ(names(shell_machines(session, "")),
            (std::vector<std::string>{"db", "Build-Box", "expired"}));
  EXPECT_TRUE(shell_machines(SessionState{}, "").empty());
}

TEST(ShellMachines, TheFilterIsTrimmedAndLowerCasedAndTagsAreComparedAsStored) {
  SessionState session;
  session.devices =
      SharedList<proto::Device>({shell_machine("db", {"Prod"}), shell_machine("Build-Box", {"gpu"}),
                                 shell_machine("ÉTÉ", {}), shell_machine("laptop-shell", {})});
  struct Case {
    const char* filter;
    std::vector<std::string> offered;
  };
  const Case cases[] = {
      {"   ", {"db", "Build-Box", "ÉTÉ", "laptop-shell"}},
      {"  BUILD \t", {"Build-Box"}},
      // The ideographic space is white space too.
      {"\u3000db\u3000", {"db"}},
      {"GPU", {"Build-Box"}},
      // The tag "Prod" holds the letters in capitals; the needle is lower case.
      {"PROD", {}},
      {"été", {"ÉTÉ"}},
      {"zz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(names(shell_machines(session, c.filter)), c.offered);
  }
}

} // namespace
} // namespace quorvel::desktop
