/*
 * Checks how a scrubber replaces values by numbered labels and how label markers become angle
 * brackets for display. A scrubber remembers the values it has met, so the order of the calls
 * within a test decides the numbers.
 */
#include "quorvel/mesh/scrub/scrubber.h"

#include <gtest/gtest.h>

namespace quorvel::mesh::scrub {
namespace {

TEST(Labels, OneValueOneLabelPerKindNumberedInTheOrderMet) {
  Scrubber scrubber;
  EXPECT_EQ(markers_to_brackets(label_value(scrubber, "device", "Office-PC")), "<device-1>");
  EXPECT_EQ(markers_to_brackets(label_value(scrubber, "device", "laptop")), "<device-2>");
  // Letter case does not make another value, also beyond ASCII.
  EXPECT_EQ(markers_to_brackets(label_value(scrubber, "device", "OFFICE-pc")), "<device-1>");
  EXPECT_EQ(markers_to_brackets(label_value(scrubber, "device", "ÄRGER")), "<device-3>");
  EXPECT_EQ(markers_to_brackets(label_value(scrubber, "device", "ärger")), "<device-3>");
  // The same text under another kind counts by that kind.
  EXPECT_EQ(markers_to_brackets(label_value(scrubber, "email", "laptop")), "<email-1>");
  // Without markers_to_brackets the label shows its raw form, enclosed in two private-use
  // characters.
  EXPECT_EQ(label_value(scrubber, "host", "a"), "\uE000host-1\uE001");
}

TEST(Labels, AFreshScrubberStartsEveryKindAtOne) {
  Scrubber earlier;
  (void)label_value(earlier, "host", "a.example");
  (void)label_value(earlier, "host", "b.example");
  // b.example was the second host of the earlier scrubber, so number 1 here shows that the objects
  // share no counters.
  Scrubber fresh;
  EXPECT_EQ(markers_to_brackets(label_value(fresh, "host", "b.example")), "<host-1>");
}

TEST(Labels, MarkersBecomeAngleBracketsAndNothingElseChanges) {
  // Brackets that were already in the text, such as <x>, pass through as they are.
  EXPECT_EQ(markers_to_brackets("a \uE000removed\uE001, b=\uE000id-12\uE001 ü <x>"),
            "a <removed>, b=<id-12> ü <x>");
  EXPECT_EQ(markers_to_brackets(""), "");
}

} // namespace
} // namespace quorvel::mesh::scrub
