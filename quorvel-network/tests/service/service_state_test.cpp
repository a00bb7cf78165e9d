// The settings a run starts from, as the state folder's markers and `exit` file give them.

#include "quorvel/network/service/service_state.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace quorvel::network {
namespace {

namespace fs = std::filesystem;

// The defaults are what an empty folder must give, so a case names just the fields its files
// change. Field order matters too: the `every marker` case and `read` fill the fields by position.
struct StartSettings {
  bool wanted_on = true;
  bool own_names = true;
  SubnetsChoice subnets = SubnetsChoice::NotChosen;
  ExitSettings exit;
  bool trust_https = false;
  bool strict_subnets = false;
  friend bool operator==(const StartSettings&, const StartSettings&) = default;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of `StartSettings`;
// a failed comparison then shows readable fields.
void PrintTo(const StartSettings& s, std::ostream* out) {
  *out << "{on " << s.wanted_on << ", names " << s.own_names << ", subnets "
       << static_cast<int>(s.subnets) << ", exit " << exit_choice_text(s.exit.choice) << " lan "
       << s.exit.lan << " on " << s.exit.exit_on << ", https " << s.trust_https << ", strict "
       << s.strict_subnets << "}";
}

ExitSettings exit_of(ExitChoice choice, bool lan, bool exit_on = false) {
  return ExitSettings{std::move(choice), lan, exit_on};
}

TEST(ServiceStateAtStart, ReadsEachSettingFromItsFile) {
  const ExitChoice off{ExitChoice::Off{}};
  const ExitChoice any{ExitChoice::Any{}};
  // Some markers switch a setting off by being there: `off` and `own-names` give false,
  // `trust-https` gives true. With both subnet markers, `no-subnets` wins. In `exit`, the second
  // line counts even if the first is refused: `my nas` with `lan` reads as off with LAN allowed. A
  // byte that is not valid text discards the whole file, including its good `any` line.
  const struct {
    const char* name;
    // File name to content; a marker's content is empty.
    std::map<std::string, std::string> files;
    StartSettings expected;
  } cases[] = {
      {"an empty folder", {}, {}},
      {"every marker",
       {{"off", ""},
        {"own-names", ""},
        {"subnets", ""},
        {"trust-https", ""},
        {"strict-subnets", ""},
        {"exit-on", ""}},
       {false, false, SubnetsChoice::On, exit_of(off, false, true), true, true}},
      {"both subnet markers",
       {{"subnets", ""}, {"no-subnets", ""}},
       {.subnets = SubnetsChoice::Off}},
      {"exit with CR LF", {{"exit", "any\r\nlan\r\n"}}, {.exit = exit_of(any, true)}},
      {"LAN in capitals", {{"exit", "any\nLAN\n"}}, {.exit = exit_of(any, false)}},
      {"no last line end",
       {{"exit", "device:nas\nlan"}},
       {.exit = exit_of(ExitChoice{ExitChoice::Named{"nas"}}, true)}},
      {"a first line that names no machine",
       {{"exit", "my nas\nlan\n"}},
       {.exit = exit_of(off, true)}},
      {"an exit that is not text", {{"exit", "any\n\xff\n"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempFolder folder;
    for (const auto& [name, content] : c.files) {
      // Binary mode keeps CR LF as given. The temporary stream closes at the end of the statement,
      // so the content is on disk before the state is read; empty content still creates the
      // marker.
      std::ofstream(folder.path() / name, std::ios::binary) << content;
    }
    RunOptions options;
    options.state_dir = folder.path();
    // The runtime has no executor, pool or clock here: reading the settings has to work without
    // them.
    const ServiceState state = read_service_state(options, ServiceRuntime{});
    const StartSettings read{state.wanted_on,
                             state.own_names->current().value,
                             state.subnets->current().value,
                             state.exit->current().value,
                             state.trust_https->current().value,
                             state.strict_subnets->current().value};
    EXPECT_EQ(read, c.expected);
  }
}

} // namespace
} // namespace quorvel::network
