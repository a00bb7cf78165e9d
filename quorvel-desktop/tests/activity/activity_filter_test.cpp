/*
 * Checks how an ActivityFilter is split between the control plane and the page. activity_query_of
 * turns the time, cleared time, person, device and place into the query that is sent, and
 * read_key_of tells whether two filters need different reads. activity_item_matches applies the
 * whole filter, search and kind included, to one held item. The kind, the "who" text and the
 * problem of a single record are tested on their own as well. The tests share no state, and those
 * that depend on the time pass a fixed now instead of reading the clock.
 */
#include "quorvel/desktop/activity/activity_filter.h"

#include "activity_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using testing::activity_item;
using testing::by_device;
using testing::on_machine;
using Event = proto::AuditEvent;

constexpr std::uint64_t HOUR_MS = 3'600'000;

proto::Outcome refused_by_rules() {
  return {proto::Outcome::Refused{"not allowed"}};
}

// The filter's time is in seconds, while now and the query are in milliseconds: 3600 becomes now -
// 3'600'000. The later of the window's start and the cleared time wins, so clearing 10 ms ago
// gives now - 10, and clearing two hours ago leaves the one-hour start in place. A window of
// 1'000'000 s is 1'000'000'000 ms, more than now's 36'000'000; a plain unsigned subtraction would
// wrap to a huge start that no record reaches, so 0 is expected.
TEST(ActivityQueryOf, TheControlPlanesPartOfTheFilter) {
  const std::uint64_t now = 10 * HOUR_MS;
  struct Case {
    const char* name;
    ActivityFilter filter;
    proto::AuditQuery query;
  };
  for (const Case& c : {
           Case{"default", {}, {}},
           Case{"last hour", {.time = 3600}, {.since_ms = now - HOUR_MS}},
           Case{"cleared within the hour",
                {.time = 3600, .cleared_at = now - 10},
                {.since_ms = now - 10}},
           Case{"cleared before the hour",
                {.time = 3600, .cleared_at = now - 2 * HOUR_MS},
                {.since_ms = now - HOUR_MS}},
           Case{"cleared only", {.cleared_at = 5}, {.since_ms = 5}},
           Case{"window larger than all time", {.time = 1'000'000}, {.since_ms = 0}},
           Case{"network changes",
                {.place = {ActivityPlace::NetworkChanges{}}},
                {.source = "control"}},
           Case{"one machine", {.place = {ActivityPlace::Machine{"nas"}}}, {.source = "nas"}},
           Case{"a person",
                {.by = {ActivityBy::Person{"ann@example.com"}}},
                {.user = "ann@example.com"}},
           Case{"a device", {.by = {ActivityBy::Device{"laptop"}}}, {.peer = "laptop"}},
       }) {
    EXPECT_EQ(activity_query_of(c.filter, now), c.query) << c.name;
  }
}

TEST(ActivityFilterDefault, ClearingKeepsTheClearedTimeAndEveryOtherFieldCounts) {
  // A cleared time alone still counts as the default filter, because clearing leaves it behind;
  // otherwise a filter would look set right after it was cleared.
  EXPECT_TRUE(activity_filter_is_default(ActivityFilter{.cleared_at = 7}));
  for (const ActivityFilter& set : {
           ActivityFilter{.search = "x"},
           ActivityFilter{.time = 3600},
           ActivityFilter{.kind = ActivityKind::Files},
           ActivityFilter{.by = {ActivityBy::Device{"a"}}},
           ActivityFilter{.place = {ActivityPlace::NetworkChanges{}}},
       }) {
    EXPECT_FALSE(activity_filter_is_default(set));
  }
  EXPECT_EQ(cleared_filters(7), ActivityFilter{.cleared_at = 7});
  // Search and kind are not the control plane's: they leave the read key as it is.
  EXPECT_EQ(read_key_of(ActivityFilter{.search = "x", .kind = ActivityKind::Files}),
            read_key_of(ActivityFilter{}));
  // The cleared time moves since_ms in the query, so it must change the key too, or items read for
  // the old start would pass for the new one.
  EXPECT_NE(read_key_of(ActivityFilter{.cleared_at = 1}), read_key_of(ActivityFilter{}));
}

// The outcome outranks the event's type: a PortOpen with its default outcome is under Ports, but a
// refused one, or a USB import that failed, is under RefusedAndRevoked. For Exec the arguments
// decide: ls is a command, while quorvel move belongs with the files, next to Download.
TEST(EventKindCategory, EachEventInItsKind) {
  struct Case {
    Event event;
    ActivityKind kind;
  };
  for (const Case& c : {
           Case{{Event::RejectedMore{}}, ActivityKind::RefusedAndRevoked},
           Case{{Event::Exec{.argv = {"ls", "-l"}}}, ActivityKind::Commands},
           Case{{Event::Exec{.argv = {"quorvel", "move", "/a", "/b"}}}, ActivityKind::Files},
           Case{{Event::ShellEnd{}}, ActivityKind::Shells},
           Case{{Event::ScreenStart{}}, ActivityKind::Screens},
           Case{{Event::Download{}}, ActivityKind::Files},
           Case{{Event::PortOpen{}}, ActivityKind::Ports},
           Case{{Event::PortOpen{.outcome = refused_by_rules()}}, ActivityKind::RefusedAndRevoked},
           Case{{Event::PortClose{}}, ActivityKind::Ports},
           Case{{Event::UsbImport{.outcome = {proto::Outcome::Failed{"busy"}}}},
                ActivityKind::RefusedAndRevoked},
           Case{{Event::Control{}}, ActivityKind::NetworkChanges},
       }) {
    // The message shows the variant's index, which is the same for both Exec cases and for both
    // PortOpen cases.
    EXPECT_EQ(event_kind_category(c.event), c.kind) << c.event.value.index();
  }
}

// Several rules can fit one item, so their order matters. RejectedMore gives "Unknown devices"
// even when a person is set. Next comes the person: the trimmed name, or the email when the name
// is blank or the person is not in the list. Without a person the device name is used, with
// "Unknown device" in front if the peer is unknown, and an item with neither is the operator's.
TEST(RecordWhoText, FirstRuleThatApplies) {
  const std::vector<proto::User> people{{.email = "ann@example.com", .name = "  Ann  "},
                                        {.email = "bob@example.com", .name = "   "}};
  ActivityItem unknown_peer = by_device(activity_item(1, 0), "3f2a9c01b2c4");
  unknown_peer.peer_unknown = true;
  struct Case {
    ActivityItem item;
    std::string who;
  };
  for (const Case& c : {
           Case{
               by_device(activity_item(1, 0, {Event::RejectedMore{}}), "laptop", "ann@example.com"),
               "Unknown devices"},
           Case{by_device(activity_item(1, 0), "laptop", "ann@example.com"), "Ann"},
           Case{by_device(activity_item(1, 0), "laptop", "bob@example.com"), "bob@example.com"},
           Case{by_device(activity_item(1, 0), "laptop", "eve@example.com"), "eve@example.com"},
           Case{activity_item(1, 0), "The operator"},
           Case{unknown_peer, "Unknown device 3f2a9c01b2c4"},
           Case{by_device(activity_item(1, 0), "laptop"), "laptop"},
       }) {
    EXPECT_EQ(record_who_text(c.item, people), c.who);
  }
}

// Failures are looked up by the entry's id. Record 4 has both a bad signature and a failure, and
// only the signature's message is reported. The flag in the result is true for the signature
// problem and false for the other two.
TEST(RecordProblem, TheSignatureBeforeTheCheckBeforeTheChain) {
  ActivityItem forged = activity_item(4, 0);
  forged.signature_ok = false;
  // Id 5 has no entry in the failures, so the broken chain is the one problem left to report.
  ActivityItem broken = activity_item(5, 0);
  broken.entry.chain_ok = false;
  const CheckFailures failures{{4, "records 2..3 are missing"}, {6, "bad"}};
  EXPECT_EQ(record_problem(forged, failures),
            (RecordProblem{"The signature does not match. Someone changed this record after it "
                           "was written.",
                           true}));
  EXPECT_EQ(record_problem(activity_item(6, 0), failures),
            (RecordProblem{"Failed the check: bad.", false}));
  EXPECT_EQ(record_problem(broken, failures),
            (RecordProblem{"It does not follow the record before it: records are missing or were "
                           "changed, or the machine started a new log.",
                           false}));
  EXPECT_EQ(record_problem(activity_item(7, 0), failures), std::nullopt);
}

TEST(ActivityItemMatches, EveryFieldSelects) {
  const std::uint64_t now = 10 * HOUR_MS;
  const std::vector<proto::User> people{{.email = "ann@example.com", .name = "Ann Office"}};
  ActivityItem laptop = on_machine(
      by_device(activity_item(1, now - 10, {Event::ShellStart{}}), "laptop", "ann@example.com"),
      "nas");
  // "Office" is not in this text, so the search for it can succeed only through the person's name
  // in people.
  laptop.search_text = "opened a shell laptop (ann@example.com) nas";
  const ActivityItem control = activity_item(2, 0, {Event::Control{}});
  // The event is the fixture's default Rejected, so FailedLogChecks has to match on the record's
  // problem and not on the kind of its event.
  ActivityItem broken = activity_item(3, now);
  broken.entry.chain_ok = false;
  struct Case {
    const char* name;
    ActivityFilter filter;
    // Points at the locals above, which have to outlive the table.
    const ActivityItem* item;
    bool passes;
  };
  // The start of the time range is inclusive: the laptop's record at now - 10 passes a cleared
  // time of now - 10 and fails one of now - 9. Search text is trimmed and its case ignored, so "
  // SHELL " finds "opened a shell" and three spaces act like no search.
  const std::vector<Case> cases{
      {"default", {}, &control, true},
      {"a person filter hides the control plane's records",
       {.by = {ActivityBy::Person{"ann@example.com"}}},
       &control,
       false},
      {"the person", {.by = {ActivityBy::Person{"ann@example.com"}}}, &laptop, true},
      {"another device", {.by = {ActivityBy::Device{"desk"}}}, &laptop, false},
      {"network changes are the records without a machine",
       {.place = {ActivityPlace::NetworkChanges{}}},
       &control,
       true},
      {"network changes", {.place = {ActivityPlace::NetworkChanges{}}}, &laptop, false},
      {"the machine", {.place = {ActivityPlace::Machine{"nas"}}}, &laptop, true},
      {"kind", {.kind = ActivityKind::Shells}, &laptop, true},
      {"other kind", {.kind = ActivityKind::Files}, &laptop, false},
      {"failed log checks: a problem", {.kind = ActivityKind::FailedLogChecks}, &broken, true},
      {"failed log checks: none", {.kind = ActivityKind::FailedLogChecks}, &laptop, false},
      {"last hour", {.time = 3600}, &laptop, true},
      {"older than the hour", {.time = 3600}, &control, false},
      {"exactly at the cleared time", {.cleared_at = now - 10}, &laptop, true},
      {"a millisecond before it", {.cleared_at = now - 9}, &laptop, false},
      {"spaces only", {.search = "   "}, &control, true},
      {"search in the item's text", {.search = " SHELL "}, &laptop, true},
      {"search in the who text, typed in capitals", {.search = "OFFICE"}, &laptop, true},
      {"search not found", {.search = "screen"}, &laptop, false},
  };
  for (const Case& c : cases) {
    // No check failures are passed in, so the problem of the broken item comes from chain_ok
    // alone.
    EXPECT_EQ(activity_item_matches(c.filter, *c.item, people, {}, now), c.passes) << c.name;
  }
  // A window longer than the time since 1970 lets everything through.
  EXPECT_TRUE(activity_item_matches({.time = 3600}, control, people, {}, 1000));
}

} // namespace
} // namespace quorvel::desktop
