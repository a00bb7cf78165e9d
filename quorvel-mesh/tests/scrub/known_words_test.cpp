#include "quorvel/mesh/scrub/known_words.h"

#include "scrub_case.h"

#include <gtest/gtest.h>

namespace quorvel::mesh::scrub {
namespace {

using testing::ScrubCase;

std::vector<std::vector<std::string>> parts_of(const Scrubber& scrubber) {
  std::vector<std::vector<std::string>> parts;
  for (const KnownWord& word : scrubber.words) {
    parts.push_back(word.parts);
  }
  return parts;
}

TEST(KnownWords, AddingAPersonsNameAddsItsPartsAndBothOrdersLongestFirst) {
  Scrubber scrubber;
  add_scrub_word(scrubber, "John Smith", "user");
  EXPECT_EQ(parts_of(scrubber), (std::vector<std::vector<std::string>>{
                                    {"smith", "john"}, {"john", "smith"}, {"smith"}, {"john"}}));
  for (const KnownWord& word : scrubber.words) {
    EXPECT_EQ(word.kind, "user");
  }
}

TEST(KnownWords, WhatEachAdditionAdds) {
  struct Case {
    const char* name;
    const char* word;
    const char* kind;
    std::vector<std::pair<std::vector<std::string>, std::string>> want;
  };
  const Case cases[] = {
      {"two letters", "Jo", "user", {{{"jo"}, "user"}}},
      {"one letter", "J", "user", {}},
      {"only separators and a letter", " _-x- ", "user", {}},
      {"an e-mail address adds its user",
       "ann@corp.example",
       "email",
       {{{"ann@corp.example"}, "email"}, {{"ann"}, "user"}}},
      {"a host adds its first label in its parts",
       "build-pc.corp.local",
       "host",
       {{{"pc.corp.local", "build"}, "host"},
        {{"build", "pc.corp.local"}, "host"},
        {{"pc", "build"}, "host"},
        {{"build", "pc"}, "host"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scrubber scrubber;
    add_scrub_word(scrubber, c.word, c.kind);
    std::vector<std::pair<std::vector<std::string>, std::string>> got;
    for (const KnownWord& word : scrubber.words) {
      got.emplace_back(word.parts, word.kind);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(KnownWords, AWordAddedAgainKeepsItsFirstKind) {
  Scrubber scrubber;
  add_scrub_word(scrubber, "lab", "device");
  add_scrub_word(scrubber, "LAB", "host");
  ASSERT_EQ(scrubber.words.size(), 1u);
  EXPECT_EQ(scrubber.words[0].kind, "device");
}

TEST(KnownWords, EveryFormOfANameGetsItsOneLabel) {
  const ScrubCase cases[] = {
      {"as added", "by John Smith today", "by <user-1> today"},
      {"capitals and a dash", "JOHN-SMITH logged in", "<user-1> logged in"},
      {"reversed with a comma", "smith, john", "<user-1>"},
      {"run together", "johnsmith", "<user-1>"},
      {"percent-encoded space", "/u/John%20Smith/x", "/u/<user-1>/x"},
      {"a lone part has its own label", "John Smith and smith", "<user-1> and <user-2>"},
      {"not at the end of a word", "johnsmithery", "johnsmithery"},
      {"not inside a word", "xjohn", "xjohn"},
      {"a label placed already is not matched", "\uE000john-1\uE001", "<john-1>"},
  };
  for (const ScrubCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scrubber scrubber;
    add_scrub_word(scrubber, "John Smith", "user");
    EXPECT_EQ(markers_to_brackets(replace_known_words(scrubber, c.input)), c.want);
  }
}

TEST(KnownWords, LettersWhoseLowerCaseIsLongerStillMatch) {
  Scrubber scrubber;
  add_scrub_word(scrubber, "i\u0307rem", "user"); // the lower case of "İrem"
  EXPECT_EQ(markers_to_brackets(replace_known_words(scrubber, "İREM here")), "<user-1> here");
}

} // namespace
} // namespace quorvel::mesh::scrub
