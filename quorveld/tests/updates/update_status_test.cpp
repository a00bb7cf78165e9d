/*
 * Covers the status slot shared by the update pass and those who ask about it: the one step that
 * claims it for an attempt, and the text that goes into a failure. `begin_update_if_idle` checks
 * and changes the slot in one call, and the slot's version shows whether watchers had a reason to
 * wake. Failure texts are joined from the error's causes and then clipped by bytes.
 */
#include "quorvel/agent/updates/update_status.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::agent {
namespace {

TEST(UpdateStatus, OnlyAnIdleStatusBeginsAnAttempt) {
  using S = UpdateStatus;
  struct Case {
    const char* name;
    UpdateStatus from;
    bool begins;
  };
  const Case cases[] = {
      {"ready", {S::Ready{}}, true},      {"newest", {S::Newest{}}, true},
      {"failed", {S::Failed{"x"}}, true}, {"cannot", {S::Cannot{"x"}}, false},
      {"looking", {S::Looking{}}, false}, {"downloading", {S::Downloading{40}}, false},
      {"asking", {S::Asking{}}, false},   {"installing", {S::Installing{}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedUpdateStatus slot(c.from);
    const std::uint64_t version = slot.watch().current().version;
    EXPECT_EQ(begin_update_if_idle(slot), c.begins);
    EXPECT_EQ(get_agent_update_status(slot), c.begins ? UpdateStatus{S::Looking{}} : c.from);
    // Watchers wake only for a change.
    EXPECT_EQ(slot.watch().current().version, version + (c.begins ? 1 : 0));
  }
}

TEST(UpdateStatus, PrintableClipDropsControlsAndNeverSplitsACharacter) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // Limits count UTF-8 bytes of the result. In "ab\xc3\xa9z" with limit 3, the two-byte character
  // would make 4, so the text ends at "ab" and the z is not pulled forward. The bad byte becomes
  // three bytes, and 1 + 3 just fits in 4.
  const Case cases[] = {
      {"fits", "disk full", 300, "disk full"},
      {"controls take no room",
       "a\nb\tc\x7f"
       "d\xc2\x85"
       "e",
       5, "abcde"},
      {"cut at the limit", "abcdef", 4, "abcd"},
      {"a character that does not fit ends it", "ab\xc3\xa9z", 3, "ab"},
      {"no later shorter character",
       "a\xe2\x82\xac"
       "b",
       3, "a"},
      {"a bad byte counts as a replacement", "a\xff", 4, "a\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable_clip(c.text, c.limit), c.want);
  }
}

TEST(UpdateStatus, AFailureIsReportedWithItsCausesInAtMost300Bytes) {
  SharedUpdateStatus slot;
  report_update_failure_status(slot, base::Error("no space").context("writing the installer"));
  EXPECT_EQ(get_agent_update_status(slot),
            (UpdateStatus{UpdateStatus::Failed{"writing the installer: no space"}}));

  report_update_failure_status(slot, base::Error(std::string(400, 'x')).context("downloading"));
  const UpdateStatus status = get_agent_update_status(slot);
  const auto* failed = std::get_if<UpdateStatus::Failed>(&status.value);
  ASSERT_NE(failed, nullptr);
  // The prefix "downloading: " takes 13 of the 300 bytes, so 287 of the 400 x's remain.
  EXPECT_EQ(failed->text, "downloading: " + std::string(300 - 13, 'x'));
}

} // namespace
} // namespace quorvel::agent
