// Reading block lists in their three forms and asking the set, as the resolver does.

#include "quorvel/network/lists/block_list_set.h"

#include "quorvel/transport/testing/captured_log.h"
#include "quorvel/transport/testing/run.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::network {
namespace {

// Reads small lists of text into a BlockListSet and asks it about names, counts and problems.
// Reading needs the set as well as the text, so install passes set_ to both steps and the hashes
// go into the set they were read with. Each test starts with a new set under a fixed key.
class BlockListSetTest : public ::testing::Test {
protected:
  void install(std::string_view address, std::string_view text) {
    set_.install(address, read_block_list_text(text, set_));
  }
  BlockListSet set_{crypto::SipHashKey{1, 2}};
};

TEST_F(BlockListSetTest, BlocksNamesByTheFormOfTheirLine) {
  // Lines in hosts form block just the names given, so sub.a.example stays free. Plain names,
  // wildcards and the ||name^ form also block what is below them, but only at a dot:
  // badexample.com is not under example.com. A filter with options or without the caret is skipped
  // whole.
  install("https://lists.example/one.txt",
          "# a comment line\r\n"
          "0.0.0.0 a.example b.example   # two names of a hosts file\n"
          ":: c.example\n"
          "example.com\n"
          "  *.*.wild.example  \n"
          "||filter.example^\n"
          "||options.example^$third-party\n"
          "||nocaret.example\n"
          "!adblock remark\n"
          "192.0.2.1\n"
          "localhost\n"
          "inside.office.quorvel\n"
          "bad_name!.example\n"
          "tail.example # remark\n");
  const struct {
    const char* name;
    bool blocked;
  } cases[] = {
      {"a.example", true},
      {"b.example", true},
      {"sub.a.example", false},
      {"c.example", true},
      {"example.com", true},
      {"sub.example.com", true},
      {"badexample.com", false},
      {"wild.example", true},
      {"x.wild.example", true},
      {"filter.example", true},
      {"www.filter.example", true},
      {"options.example", false},
      {"nocaret.example", false},
      {"localhost", false},
      {"inside.office.quorvel", false},
      {"tail.example", true},
      {"remark", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set_.name_is_blocked(c.name), c.blocked);
  }
}

TEST_F(BlockListSetTest, AListStopsAtHalfAMillionNamesWithOneWarning) {
  transport::testing::init_test_logging();
  transport::testing::CapturedLog log("error,quorvel_network=warn");
  std::string text;
  // Ten names over the limit must still give a single warning, not one for each name left out.
  for (int i = 0; i < 500'010; ++i) {
    text += "n" + std::to_string(i) + ".example\n";
  }
  const BlockListHashes read = read_block_list_text(text, set_);
  EXPECT_EQ(read.size(), 500'000u);
  EXPECT_EQ(log.lines_with("a block list has more than 500000 names; the rest is not used").size(),
            1u);
}

TEST_F(BlockListSetTest, CountsEveryListAndForgetsTheOnesNoLongerConfigured) {
  install("https://one.example/l.txt", "shared.example\none.example\n");
  install("https://two.example/l.txt", "shared.example\n");
  set_.mark_failed("https://two.example/l.txt",
                   "The block list https://two.example/l.txt could "
                   "not be fetched: the server sends 404 Not Found instead.");
  BlockListStatus status = set_.status();
  // shared.example counts once for each list, which gives 2 + 1. The list marked as failed keeps
  // its names in use.
  EXPECT_EQ(status.names, 3u);
  ASSERT_EQ(status.problems.size(), 1u);
  set_.keep_configured({"https://two.example/l.txt"});
  // The second list still holds this name, so dropping the first one must not free it.
  EXPECT_TRUE(set_.name_is_blocked("shared.example"));
  EXPECT_FALSE(set_.name_is_blocked("one.example"));
  // Installing under the same address replaces the old names and clears the recorded problem.
  set_.install("https://two.example/l.txt", read_block_list_text("other.example\n", set_));
  EXPECT_TRUE(set_.status().problems.empty());
  EXPECT_FALSE(set_.name_is_blocked("shared.example"));
}

} // namespace
} // namespace quorvel::network
