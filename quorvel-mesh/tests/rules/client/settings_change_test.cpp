/*
 * Checks how a change of settings is applied to a draft of the next rules version. One function
 * tells whether a change touches the signed part at all; the other merges the set fields into the
 * draft, checks the age limit, and returns the merged settings. A refused change has to leave the
 * draft alone.
 */
#include "quorvel/mesh/rules/client/settings_change.h"

#include "../../rules_draft_fixture.h"

#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::mesh {
namespace {

using testing::laptop_keys;
using testing::T0;

constexpr std::uint64_t HOUR_MS = 3'600'000;

// The draft of the next version by the laptop, whose membership was renewed at T0.
RulesDraft draft_at(std::uint64_t time_ms, const EndpointId& by = laptop_keys().id()) {
  return RulesDraft{
      testing::signed_network(), testing::signed_directory(), 2, time_ms, by, std::nullopt};
}

TEST(SettingsChange, SignedFieldsAreTheDeviceAgeLimitApprovalsAndReports) {
  EXPECT_FALSE(touches_signed_settings({}));
  EXPECT_FALSE(touches_signed_settings({.keep_activity_days = 3, .map_size = 9}));
  EXPECT_FALSE(touches_signed_settings({.update_channel = proto::UpdateChannel::Stable}));
  EXPECT_TRUE(touches_signed_settings({.approve_devices = false}));
  // What counts is that a field is set, not its value: 0 and false are changes like others.
  EXPECT_TRUE(touches_signed_settings({.max_device_age_secs = 0}));
  EXPECT_TRUE(touches_signed_settings({.reports = true}));
  EXPECT_TRUE(touches_signed_settings({.reports_log = false}));
}

TEST(SettingsChange, TheDeviceAgeLimitIsAtLeastAnHourAndKeepsTheDrafterIn) {
  struct Case {
    const char* name;
    std::uint64_t limit_secs;
    std::uint64_t draft_ms;
    // The refusal; none: the limit is taken.
    std::optional<std::string_view> refusal;
    // The drafting device is not a member of the draft.
    bool stranger = false;
  };
  // The drafter was renewed at T0, so a draft one hour later finds it 3600 seconds old. A limit of
  // 3600 is then already reached and refused, while 7200 still leaves room. The stranger has no
  // renewal to count from, so its draft at one hour after 1970 gives the same age.
  const std::vector<Case> cases = {
      {"just under an hour", 3599, T0, DEVICE_AGE_LIMIT_TOO_SHORT},
      {"an hour", 3600, T0, std::nullopt},
      {"no limit, however old", 0, T0 + 1000 * HOUR_MS, std::nullopt},
      {"the drafter's own age reaches it", 3600, T0 + HOUR_MS, DEVICE_TOO_OLD_FOR_LIMIT},
      {"the drafter is younger", 7200, T0 + HOUR_MS, std::nullopt},
      {"the largest limit does not wrap", UINT64_MAX, T0 + HOUR_MS, std::nullopt},
      {"a drafter without a record counts from 1970", 3600, HOUR_MS, DEVICE_TOO_OLD_FOR_LIMIT,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RulesDraft draft = draft_at(c.draft_ms, c.stranger ? testing::id_of(0x33) : laptop_keys().id());
    const proto::BasicSettings before = draft.document.settings;
    auto checked = check_device_age_limit(draft, {.max_device_age_secs = c.limit_secs});
    if (c.refusal) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), *c.refusal);
      // The draft would otherwise carry a limit that its own drafter does not meet.
      EXPECT_EQ(draft.document.settings, before);
      continue;
    }
    ASSERT_TRUE(checked) << checked.error().chain_text();
    EXPECT_EQ(checked->settings.max_device_age_secs, c.limit_secs);
    // The limit has to arrive in both places, the returned settings and the draft that is going to
    // be signed.
    EXPECT_EQ(draft.document.settings.max_device_age_secs, c.limit_secs);
  }
}

TEST(SettingsChange, OnlyTheFieldsThatAreSetReplaceTheDocuments) {
  RulesDraft draft = draft_at(T0);
  // Values that can be told from unset ones, so that a field wrongly reset by the merge is
  // noticed.
  draft.document.settings = {true, 7200};
  draft.document.reports = {true, true};
  auto checked = check_device_age_limit(draft, {.reports_log = false});
  ASSERT_TRUE(checked) << checked.error().chain_text();
  // Only the second report flag turns false. The limit of 7200 stays, and the drafter, with an age
  // of zero at T0, meets it.
  const SignedSettings expected{{true, 7200}, {true, false}};
  EXPECT_EQ(*checked, expected);
  EXPECT_EQ(draft.document.reports, expected.reports);
  EXPECT_EQ(draft.document.settings, expected.settings);
}

} // namespace
} // namespace quorvel::mesh
