/*
 * Tests how the list of open ports is written to its file and read back. A reading yields the
 * ports together with an optional problem, so an empty list alone does not tell a missing file
 * from a damaged one. The tests write text by hand or through the writer, in a temporary folder
 * that each test has to itself, and compare both the parsed entries and the exact text.
 */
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
  // A file that cannot be opened gives an empty text, not an error.
  return text.str();
}

struct PortsFileTest : ::testing::Test {
  base::testing::TempFolder folder;
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next read.
  void write(const std::string& text) { std::ofstream(folder.path() / PORTS_FILE) << text; }
};

TEST_F(PortsFileTest, SavedPortsComeBackInOrder) {
  // The two entries cover the optional fields both ways, and quotes in a name. Absent values are
  // left out of the file rather than written empty.
  const std::vector<SavedPort> entries = {
      {"web-1", ID, std::nullopt, 5432, 15432, 15432, true},
      {"nas \"home\"", ID, "printer.lan", 631, std::nullopt, std::nullopt, false}};
  ASSERT_TRUE(write_ports_file(folder.path(), entries));
  // The keys in their order; how the second name is quoted is the writer's choice.
  EXPECT_TRUE(read_text(folder.path() / PORTS_FILE)
                  .starts_with("[[port]]\nmachine = \"web-1\"\nendpoint = \"" + ID +
                               "\"\nport = 5432\nlocal = 15432\nlast = 15432\non = true\n\n"));
  const PortsRead read = read_ports_file(folder.path());
  EXPECT_FALSE(read.problem);
  EXPECT_EQ(read.ports, entries);
}

TEST_F(PortsFileTest, NoFileAnEmptyFileOrNoPortKeyIsAnEmptyListWithoutAProblem) {
  // A null pointer stands for no file at all. The cast gives the list one common element type.
  for (const char* text : {static_cast<const char*>(nullptr), "", "other = 1\n", "port = []\n"}) {
    SCOPED_TRACE(text == nullptr ? "no file" : text);
    std::filesystem::remove(folder.path() / PORTS_FILE);
    if (text != nullptr) {
      write(text);
    }
    const PortsRead read = read_ports_file(folder.path());
    EXPECT_TRUE(read.ports.empty());
    EXPECT_FALSE(read.problem);
  }
}

TEST_F(PortsFileTest, AFileThatDoesNotReadIsOneProblemAndIsKeptAsideAtTheNextSave) {
  // The entry still lacks its port and switch; each case adds them in a way that must fail.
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
    EXPECT_TRUE(read.ports.empty());
    ASSERT_TRUE(read.problem);
    EXPECT_TRUE(read.problem->starts_with("Could not read the open ports: parsing " +
                                          (folder.path() / PORTS_FILE).string() + ": "))
        << *read.problem;
  }
  // The save that follows a failed read moves the old file aside first. Each case overwrote the
  // one before, so the text kept is that of the last, cases[3]. An empty list is written as an
  // explicit empty array.
  ASSERT_TRUE(write_ports_file(folder.path(), {}));
  EXPECT_EQ(read_text(folder.path() / PORTS_FILE), "port = []\n");
  EXPECT_EQ(read_text(folder.path() / DAMAGED_PORTS_FILE), cases[3].text);
}

TEST_F(PortsFileTest, KeysItDoesNotKnowAreReadAndDroppedAtTheNextSave) {
  // The endpoint "e" is no valid id, yet it reads without a problem: the id is not checked at this
  // stage.
  write("[[port]]\nmachine = \"m\"\nendpoint = \"e\"\nport = 22\non = true\ncolour = \"red\"\n");
  const PortsRead read = read_ports_file(folder.path());
  ASSERT_EQ(read.ports.size(), 1u);
  ASSERT_TRUE(write_ports_file(folder.path(), read.ports));
  EXPECT_EQ(read_text(folder.path() / PORTS_FILE),
            "[[port]]\nmachine = \"m\"\nendpoint = \"e\"\nport = 22\non = true\n\n");
}

} // namespace
} // namespace quorvel::desktop::ports
