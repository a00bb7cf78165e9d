/*
 * Checks that arrays of TOML tables are read in order, refused with a useful reason, and survive
 * being written and read back. Both tests read through read_names, which ties read_array_of_tables
 * to the key "entry" and to name_of, the reader for a single table. An error from name_of for one
 * table refuses the whole text.
 */
#include "state_files/toml_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

base::Result<std::string> name_of(const toml::table& table) {
  // as_string gives null for a missing key and for a value of another type, so both end in the
  // same error.
  const auto* name = table["name"].as_string();
  if (name == nullptr) {
    return base::Error("an entry has no name", base::ErrorKind::InvalidData);
  }
  return name->get();
}

base::Result<std::vector<std::string>> read_names(std::string_view text) {
  return read_array_of_tables<std::string>(text, "entry", name_of);
}

TEST(TomlFile, AnArrayOfTablesReadsInOrderOrRefusesWithWhatIsWrong) {
  struct Case {
    const char* name;
    const char* text;
    // Empty means that the text must be refused. A filled but empty vector is a success without
    // entries, as for a missing key.
    std::optional<std::vector<std::string>> names;
    std::string refusal;
  };
  const Case cases[] = {
      {"no such key", "other = 1\n", std::vector<std::string>{}, ""},
      {"an empty array", "entry = []\n", std::vector<std::string>{}, ""},
      {"two tables", "[[entry]]\nname = \"a\"\n\n[[entry]]\nname = \"b\"\n",
       std::vector<std::string>{"a", "b"}, ""},
      {"not an array", "entry = \"a\"\n", std::nullopt, "entry is not an array of tables"},
      {"an array of numbers", "entry = [1]\n", std::nullopt, "entry is not an array of tables"},
      {"an entry the reader refuses", "[[entry]]\nname = \"a\"\n[[entry]]\n", std::nullopt,
       "an entry has no name"},
      {"not TOML", "entry = = 1\n", std::nullopt, "(line 1, column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto names = read_names(c.text);
    if (c.names) {
      ASSERT_TRUE(names) << names.error().chain_text();
      EXPECT_EQ(*names, *c.names);
    } else {
      ASSERT_FALSE(names);
      EXPECT_EQ(names.error().kind(), base::ErrorKind::InvalidData);
      EXPECT_NE(names.error().chain_text().find(c.refusal), std::string::npos)
          << names.error().chain_text();
    }
  }
}

TEST(TomlFile, WrittenArraysOfTablesReadBackAndNoneStillNamesTheKey) {
  const auto lines = [](const std::string& name) {
    return "name = " + toml_string(name) + "\n";
  };
  EXPECT_EQ(array_of_tables_text<std::string>("entry", {}, lines), "entry = []\n");
  const std::vector<std::string> names = {"Büro \"NAS\"", "a\\b", ""};
  const std::string text = array_of_tables_text<std::string>("entry", names, lines);
  // No name holds a backslash followed by u, so a hit could only be an escaped letter, such as the
  // ü, which must be written as it is.
  EXPECT_EQ(text.find("\\u"), std::string::npos) << text;
  auto read = read_names(text);
  ASSERT_TRUE(read) << read.error().chain_text();
  EXPECT_EQ(*read, names);
}

} // namespace
} // namespace quorvel::desktop
