#include "quorvel/mesh/scrub/computer_words.h"

#include "quorvel/mesh/scrub/known_words.h"

#include "quorvel/base/testing/scoped_env.h"

#include <gtest/gtest.h>

namespace quorvel::mesh::scrub {
namespace {

bool knows(const Scrubber& scrubber, std::vector<std::string> parts, std::string_view kind) {
  return std::any_of(scrubber.words.begin(), scrubber.words.end(), [&](const KnownWord& word) {
    return word.parts == parts && word.kind == kind;
  });
}

TEST(ComputerWords, TheEnvironmentsNamesAndTheHomeFolder) {
  const base::testing::ScopedEnv user("USER", "Ann.Lee");
  const base::testing::ScopedEnv username("USERNAME", "ann.lee");
  const base::testing::ScopedEnv logname("LOGNAME", "lab-host");
  const base::testing::ScopedEnv computer("COMPUTERNAME", nullptr);
  const base::testing::ScopedEnv hostname("HOSTNAME", "x");
  const base::testing::ScopedEnv domain("USERDOMAIN", "CORP");
  const base::testing::ScopedEnv home("HOME", "/home/zed.k/");
  const Scrubber scrubber = collect_scrub_words();
  EXPECT_TRUE(knows(scrubber, {"ann.lee"}, "user"));
  // The same word again finds it known: one entry.
  EXPECT_EQ(std::count_if(
                scrubber.words.begin(), scrubber.words.end(),
                [](const KnownWord& w) { return w.parts == std::vector<std::string>{"ann.lee"}; }),
            1);
  // LOGNAME holds no "USER": a host.
  EXPECT_TRUE(knows(scrubber, {"lab", "host"}, "host"));
  EXPECT_TRUE(knows(scrubber, {"corp"}, "user"));
  EXPECT_TRUE(knows(scrubber, {"zed.k"}, "user"));
  // One letter adds nothing.
  EXPECT_FALSE(knows(scrubber, {"x"}, "host"));
}

TEST(ComputerWords, TheAppsKindsOfNames) {
  EXPECT_EQ(app_name_label_kind("email"), "email");
  EXPECT_EQ(app_name_label_kind("host"), "host");
  EXPECT_EQ(app_name_label_kind("name"), "name");
  EXPECT_EQ(app_name_label_kind("person"), "device");
}

} // namespace
} // namespace quorvel::mesh::scrub
