/*
 * Checks that cut_answer_text keeps an answer within 400 bytes without splitting a character.
 */
#include "quorvel/mesh/website/wish_making.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

TEST(CutAnswerText, KeepsFourHundredBytesAndCutsAtACharacter) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::string e_acute = "\u00e9";
  // The dots count towards the limit: 397 + 3 = 400. The accented letter takes two bytes, so after
  // 396 letters it would cross byte 397 and is dropped whole; after 395 it just fits.
  const std::vector<Case> cases = {
      {"400 bytes", std::string(400, 'a'), std::string(400, 'a')},
      {"401 bytes", std::string(401, 'a'), std::string(397, 'a') + "..."},
      {"a character across the cut", std::string(396, 'a') + e_acute + std::string(10, 'b'),
       std::string(396, 'a') + "..."},
      {"a character that ends at the cut", std::string(395, 'a') + e_acute + std::string(10, 'b'),
       std::string(395, 'a') + e_acute + "..."},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_answer_text(c.text), c.want);
  }
}

} // namespace
} // namespace quorvel::mesh
