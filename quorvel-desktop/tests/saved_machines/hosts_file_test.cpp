#include "quorvel/desktop/saved_machines/hosts_file.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

constexpr std::string_view VALID_ID =
    "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

TEST(ParseHostsToml, ReadsTheEntriesAsTheyStandAndRefusesAWrongShape) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<Host>> hosts;
  };
  const Case cases[] = {
      {"empty", "", std::vector<Host>{}},
      {"an empty list", "host = []\n", std::vector<Host>{}},
      {"two alike, one not an id, an extra key",
       "[[host]]\nname = \"nas\"\nendpoint = \"x\"\nport = 22\n[[host]]\nname = \"nas\"\n"
       "endpoint = \" y \"\n",
       std::vector<Host>{{"nas", "x"}, {"nas", " y "}}},
      {"other top-level keys", "theme = \"dark\"\n", std::vector<Host>{}},
      {"no endpoint", "[[host]]\nname = \"nas\"\n", std::nullopt},
      {"no name", "[[host]]\nendpoint = \"x\"\n", std::nullopt},
      {"a number for a name", "[[host]]\nname = 7\nendpoint = \"x\"\n", std::nullopt},
      {"host not an array", "host = \"nas\"\n", std::nullopt},
      {"a repeated key", "[[host]]\nname = \"a\"\nname = \"b\"\nendpoint = \"x\"\n", std::nullopt},
      {"broken TOML", "[[host]\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hosts = parse_hosts_toml(c.text);
    ASSERT_EQ(hosts.has_value(), c.hosts.has_value());
    if (hosts) {
      EXPECT_EQ(*hosts, *c.hosts);
    }
  }
}

TEST(HostsFile, WhatIsWrittenReadsBackUnchanged) {
  base::testing::TempFolder folder;
  const std::filesystem::path state = folder.path() / "not-yet";
  EXPECT_EQ(read_hosts_file(state), base::Result<std::vector<Host>>(std::vector<Host>{}));
  const std::vector<Host> hosts{{"Büro \"A\" \\ ÿ", std::string(VALID_ID)}, {"", "not an id"}};
  ASSERT_TRUE(write_hosts_file(state, hosts));
  EXPECT_EQ(read_hosts_file(state), base::Result<std::vector<Host>>(hosts));
  ASSERT_TRUE(write_hosts_file(state, {}));
  EXPECT_EQ(base::testing::read_text(state / HOSTS_FILE), "host = []\n");
  EXPECT_EQ(read_hosts_file(state), base::Result<std::vector<Host>>(std::vector<Host>{}));
  EXPECT_FALSE(std::filesystem::exists(state / "hosts.toml.tmp"));

  const auto valid = collect_valid_endpoint_ids(hosts);
  ASSERT_EQ(valid.size(), 1u);
  EXPECT_EQ(valid[0].first.to_string(), VALID_ID);
  EXPECT_EQ(valid[0].second, hosts[0].name);
}

TEST(HostsFile, AFileThatDoesNotReadIsKeptBesideTheFirstSave) {
  base::testing::TempFolder folder;
  const std::string damaged = "[[host]]\nname = \"nas\"\n";
  base::testing::write_text(folder.path() / HOSTS_FILE, damaged);
  auto read = read_hosts_file(folder.path());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().chain_text().starts_with("parsing " +
                                                    (folder.path() / HOSTS_FILE).string() + ": "))
      << read.error().chain_text();

  const std::vector<Host> added{{"mini", std::string(VALID_ID)}};
  ASSERT_TRUE(write_hosts_file(folder.path(), added));
  EXPECT_EQ(base::testing::read_text(folder.path() / DAMAGED_HOSTS_FILE), damaged);
  EXPECT_EQ(read_hosts_file(folder.path()), base::Result<std::vector<Host>>(added));

  // A file that reads is replaced without a copy.
  std::filesystem::remove(folder.path() / DAMAGED_HOSTS_FILE);
  ASSERT_TRUE(write_hosts_file(folder.path(), {}));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / DAMAGED_HOSTS_FILE));

  base::testing::write_text(folder.path() / HOSTS_FILE, "\xff\xfe");
  read = read_hosts_file(folder.path());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().chain_text().starts_with("reading ")) << read.error().chain_text();
}

} // namespace
} // namespace quorvel::desktop
