#include "quorvel/desktop/ports/ports_file.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quorvel::desktop::ports {
namespace {

const std::string ID = std::string(64, 'a');

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct PortsFileTest : ::testing::Test {
  base::testing::TempFolder folder;
  void write(const std::string& text) { std::ofstream(folder.path() / PORTS_FILE) << text; }
};

TEST_F(PortsFileTest, SavedPortsComeBackAsIdleRowsInOrder) {
  std::vector<OpenPortEntry> entries = {
      idle_entry({"web-1", ID, std::nullopt, 5432, 15432, 15432, true}),
      idle_entry({"nas \"home\"", ID, "printer.lan", 631, std::nullopt, std::nullopt, false})};
  entries[0].error = "port 15432 is used by another program";
  ASSERT_TRUE(write_ports_file(folder.path(), entries));
  // The keys in their order; how the second name is quoted is the writer's choice.
  EXPECT_TRUE(read_text(folder.path() / PORTS_FILE)
                  .starts_with("[[port]]\nmachine = \"web-1\"\nendpoint = \"" + ID +
                               "\"\nport = 5432\nlocal = 15432\nlast = 15432\non = true\n\n"));
  const PortsRead read = read_ports_file(folder.path());
  EXPECT_FALSE(read.problem);
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(saved_port(read.entries[0]), saved_port(entries[0]));
  EXPECT_EQ(saved_port(read.entries[1]), saved_port(entries[1]));
  EXPECT_FALSE(read.entries[0].error);
}

TEST_F(PortsFileTest, NoFileAnEmptyFileOrNoPortKeyIsAnEmptyListWithoutAProblem) {
  for (const char* text : {static_cast<const char*>(nullptr), "", "other = 1\n", "port = []\n"}) {
    SCOPED_TRACE(text == nullptr ? "no file" : text);
    std::filesystem::remove(folder.path() / PORTS_FILE);
    if (text != nullptr) {
      write(text);
    }
    const PortsRead read = read_ports_file(folder.path());
    EXPECT_TRUE(read.entries.empty());
    EXPECT_FALSE(read.problem);
  }
}

TEST_F(PortsFileTest, AFileThatDoesNotReadIsOneProblemAndIsKeptAsideAtTheNextSave) {
  const std::string entry = "[[port]]\nmachine = \"m\"\nendpoint = \"" + ID + "\"\n";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"no on", entry + "port = 22\n"},
      {"a port over 65535", entry + "port = 70000\non = true\n"},
      {"a key twice", entry + "port = 22\nport = 23\non = true\n"},
      {"on is no boolean", entry + "port = 22\non = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    const PortsRead read = read_ports_file(folder.path());
    EXPECT_TRUE(read.entries.empty());
    ASSERT_TRUE(read.problem);
    EXPECT_TRUE(read.problem->starts_with("Could not read the open ports: parsing " +
                                          (folder.path() / PORTS_FILE).string() + ": "))
        << *read.problem;
  }
  ASSERT_TRUE(write_ports_file(folder.path(), {}));
  EXPECT_EQ(read_text(folder.path() / PORTS_FILE), "port = []\n");
  EXPECT_EQ(read_text(folder.path() / DAMAGED_PORTS_FILE), cases[3].text);
}

TEST_F(PortsFileTest, KeysItDoesNotKnowAreReadAndDroppedAtTheNextSave) {
  write("[[port]]\nmachine = \"m\"\nendpoint = \"e\"\nport = 22\non = true\ncolour = \"red\"\n");
  const PortsRead read = read_ports_file(folder.path());
  ASSERT_EQ(read.entries.size(), 1u);
  ASSERT_TRUE(write_ports_file(folder.path(), read.entries));
  EXPECT_EQ(read_text(folder.path() / PORTS_FILE),
            "[[port]]\nmachine = \"m\"\nendpoint = \"e\"\nport = 22\non = true\n\n");
}

} // namespace
} // namespace quorvel::desktop::ports
