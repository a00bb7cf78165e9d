#include "quorvel/net/network/names/name_rules.h"

#include "../../addresses.h"
#include "quorvel/net/testing/journal_watching_runner.h"

#include "quorvel/sys/testing/recorded_commands.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::net {
namespace {
using testing::address;

constexpr std::string_view COMPUTERS_OWN = "nameserver 192.0.2.53\nsearch home.example\n";

std::string text_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path) << text;
}

sys::NameRuleSettings office_names() {
  return {address("198.18.31.254"), {"office.example"}, {"office.example"}, false};
}

class NameRulesTest : public ::testing::Test {
protected:
  NameRulesPlace place(bool resolved) {
    return {runner_, resolved, "quorvel", folder_.path() / "resolv.conf",
            folder_.path() / "state" / RESOLVER_COPY_FILE};
  }

  base::testing::TempFolder folder_;
  ChangeJournal journal_{folder_.path() / JOURNAL_FILE, {}};
  sys::testing::RecordedCommands runner_;
};

TEST_F(NameRulesTest, TheResolverFileIsJournalledAsItsEditAndPutBackWhileItHoldsOurs) {
  const NameRulesPlace file = place(false);
  std::filesystem::create_directories(file.saved_copy.parent_path());
  write(file.resolver_file, COMPUTERS_OWN);

  ASSERT_TRUE(set_name_rules(journal_, file, office_names()));
  const std::string ours = text_of(file.resolver_file);
  EXPECT_TRUE(ours.starts_with("# Quorvel\nnameserver 198.18.31.254\nnameserver 192.0.2.53\n"));
  const Change edit{Change::File{file.resolver_file.string(), std::string(COMPUTERS_OWN), ours}};
  EXPECT_EQ(journal_.changes, std::vector<Change>{edit});
  EXPECT_TRUE(name_rules_present(journal_, file, office_names()));

  // Other names later: the file's text from before our first edit is what comes back.
  sys::NameRuleSettings other = office_names();
  other.names = {"lab"};
  ASSERT_TRUE(set_name_rules(journal_, file, other));
  ASSERT_EQ(journal_.changes.size(), 1u);
  EXPECT_EQ(std::get<Change::File>(journal_.changes[0].value).before, std::string(COMPUTERS_OWN));

  ASSERT_TRUE(remove_name_rules(journal_, file));
  EXPECT_EQ(text_of(file.resolver_file), COMPUTERS_OWN);
  EXPECT_TRUE(journal_.changes.empty());
  EXPECT_FALSE(name_rules_present(journal_, file, other));
  EXPECT_TRUE(runner_.commands().empty());
}

TEST_F(NameRulesTest, AFileSomebodyElseRewroteIsNoLongerOursAndStaysTheirs) {
  const NameRulesPlace file = place(false);
  std::filesystem::create_directories(file.saved_copy.parent_path());
  write(file.resolver_file, COMPUTERS_OWN);
  ASSERT_TRUE(set_name_rules(journal_, file, office_names()));
  write(file.resolver_file, "nameserver 203.0.113.1\n");
  EXPECT_FALSE(name_rules_present(journal_, file, office_names()));
  ASSERT_TRUE(remove_name_rules(journal_, file));
  EXPECT_EQ(text_of(file.resolver_file), "nameserver 203.0.113.1\n");
  EXPECT_TRUE(journal_.changes.empty());
}

TEST_F(NameRulesTest, WithoutARecordTheFileIsFoundByItsMark) {
  const NameRulesPlace file = place(false);
  std::filesystem::create_directories(file.saved_copy.parent_path());
  write(file.resolver_file, COMPUTERS_OWN);
  ASSERT_TRUE(set_name_rules(journal_, file, office_names()));
  ChangeJournal lost{journal_.path, {}}; // a damaged journal reads as empty
  ASSERT_TRUE(remove_name_rules(lost, file));
  EXPECT_EQ(text_of(file.resolver_file), COMPUTERS_OWN);
}

TEST_F(NameRulesTest, TheLinkIsJournalledBeforeItIsSetAndForgottenOnceReverted) {
  const NameRulesPlace link = place(true);
  testing::JournalWatchingRunner watching(journal_.path);
  watching.fails = "/usr/bin/resolvectl dns quorvel 198.18.31.254: no such link";
  EXPECT_FALSE(set_name_rules(journal_, {watching, true, "quorvel", {}, {}}, office_names()));
  EXPECT_EQ(watching.journal_there, std::vector<bool>{true}) << "journalled before it ran";
  EXPECT_EQ(journal_.changes, std::vector<Change>{Change{Change::NameRule{}}});

  runner_.answer(base::Error("/usr/bin/resolvectl revert quorvel: busy"));
  EXPECT_FALSE(remove_name_rules(journal_, link));
  EXPECT_EQ(journal_.changes.size(), 1u);
  ASSERT_TRUE(remove_name_rules(journal_, link));
  EXPECT_TRUE(journal_.changes.empty());
  EXPECT_EQ(runner_.command_lines(),
            (std::vector<std::string>{"/usr/bin/resolvectl revert quorvel",
                                      "/usr/bin/resolvectl revert quorvel"}));

  journal_.path = folder_.path() / "gone" / JOURNAL_FILE;
  EXPECT_FALSE(set_name_rules(journal_, link, office_names()));
  EXPECT_EQ(runner_.commands().size(), 2u) << "nothing is set without the journal";
}

} // namespace
} // namespace quorvel::net
