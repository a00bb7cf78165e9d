#include "quorvel/net/network/authorities/added_authorities.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::net {
namespace {
using base::testing::read_text;
using base::testing::write_text;

const std::string THUMBPRINT = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";

TEST(AddedAuthorities, AreWrittenInThePrettyFormAndReadBack) {
  const std::vector<Added> added = {{"11AA", std::nullopt, THUMBPRINT},
                                    {"2B", "C:\\old\\quorvel.crt", std::nullopt}};
  const std::string text = format_added_authorities(added).value();
  EXPECT_EQ(text, "[\n"
                  "  {\n"
                  "    \"serial\": \"11AA\",\n"
                  "    \"path\": null,\n"
                  "    \"thumbprint\": \"" +
                      THUMBPRINT +
                      "\"\n"
                      "  },\n"
                      "  {\n"
                      "    \"serial\": \"2B\",\n"
                      "    \"path\": \"C:\\\\old\\\\quorvel.crt\",\n"
                      "    \"thumbprint\": null\n"
                      "  }\n"
                      "]");
  EXPECT_EQ(parse_added_authorities(text).value(), added);
  EXPECT_EQ(format_added_authorities({}).value(), "[]");
  auto bad_path = format_added_authorities(std::vector<Added>{{"1", "\xff", std::nullopt}});
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message(), "path contains invalid UTF-8 characters");
}

TEST(AddedAuthorities, ReadWhatOlderVersionsWroteAndRefuseDamage) {
  struct Case {
    std::string text;
    bool damaged;
  };
  const std::vector<Case> cases = {
      {R"([{"serial": "1F"}])", false},
      {R"( [ {"thumbprint": null, "serial": "1F", "extra": [1, 2]} ] )", false},
      {R"([{"serial": "1F", "path": "/old"}])", false},
      {R"([])", false},
      {R"([{"serial": "1F"}] x)", true},
      {R"([{"serial": "1F", "serial": "2F"}])", true},
      {R"([{"path": null}])", true},
      {R"([{"serial": 31}])", true},
      {R"([{"serial": "1F", "thumbprint": 5}])", true},
      {R"({"serial": "1F"})", true},
      {R"(["1F"])", true},
      {R"([{"serial": "1F")", true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(!parse_added_authorities(c.text), c.damaged);
  }
}

TEST(AddedAuthorities, ADamagedOrMissingFileReadsAsEmptyAndAWriteLeavesNoTemporaryFile) {
  base::testing::TempFolder folder;
  EXPECT_TRUE(load_added_authorities(folder.path()).value().empty());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "authorities.json"));

  write_text(folder.path() / "authorities.json", "[{\"serial\": ");
  EXPECT_TRUE(load_added_authorities(folder.path()).value().empty());
  EXPECT_EQ(read_text(folder.path() / "authorities.json"), "[{\"serial\": ");

  const std::vector<Added> added = {{"11AA", std::nullopt, THUMBPRINT}};
  ASSERT_TRUE(save_added_authorities(folder.path(), added));
  EXPECT_EQ(load_added_authorities(folder.path()).value(), added);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "authorities.json.new"));

  auto unwritable = save_added_authorities(folder.path() / "missing", added);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().chain_text().rfind(
                "writing " + (folder.path() / "missing" / "authorities.json.new").string(), 0),
            0u)
      << unwritable.error().chain_text();
}

} // namespace
} // namespace quorvel::net
