/*
 * Decides which activity records a filter lets through, in two stages. activity_query_of turns
 * time, place and person or device into an audit query. ActivityMatcher then tests each item in
 * memory, adding the kind and the search text, which the query doesn't carry. It repeats the
 * query's tests as well, so items already held can be tested against a changed filter. The kind,
 * problem and name helpers it relies on can also be called on their own.
 */
#include "quorvel/desktop/activity/activity_filter.h"

#include "quorvel/desktop/activity/activity_words.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/saturating.h"
#include "quorvel/base/utf8_text.h"

#include "quorvel/proto/audit_text.h"

#include <algorithm>

namespace quorvel::desktop {
namespace {

using Event = proto::AuditEvent;

// The window's start: `now_ms` less `seconds`, both saturating.
std::uint64_t window_start(std::uint64_t now_ms, std::uint64_t seconds) {
  // Seconds become milliseconds first: at now_ms 5,000,000 a window of 3600 seconds starts at
  // 1,400,000. A window longer than now_ms starts at 0 instead of wrapping to a huge time that
  // would hide the records.
  const std::uint64_t span = base::saturating_mul(seconds, std::uint64_t{1000});
  return now_ms > span ? now_ms - span : 0;
}

bool ok(const proto::Outcome& outcome) {
  return std::holds_alternative<proto::Outcome::Ok>(outcome.value);
}

// A use that was refused or failed counts among the refusals, its end among the ports.
ActivityKind use_kind(const proto::Outcome& outcome) {
  return ok(outcome) ? ActivityKind::Ports : ActivityKind::RefusedAndRevoked;
}

bool by_passes(const ActivityBy& by, const ActivityItem& item) {
  return std::visit(base::Overloaded{
                        [](const ActivityBy::Everyone&) { return true; },
                        [&](const ActivityBy::Person& person) {
                          return item.person_key && *item.person_key == person.key;
                        },
                        [&](const ActivityBy::Device& device) {
                          return item.device_name && *item.device_name == device.name;
                        },
                    },
                    by.value);
}

// A control plane entry has no source, and that absence is the test for NetworkChanges. Such an
// entry never passes a filter on a machine.
bool place_passes(const ActivityPlace& place, const ActivityItem& item) {
  return std::visit(base::Overloaded{
                        [](const ActivityPlace::AllMachines&) { return true; },
                        [&](const ActivityPlace::NetworkChanges&) { return !item.entry.source; },
                        [&](const ActivityPlace::Machine& machine) {
                          return item.entry.source && *item.entry.source == machine.name;
                        },
                    },
                    place.value);
}

} // namespace

// Holds the filter parts that go into activity_query_of. Kind and search are left out because they
// are applied to items already read, so changing them needs no new read.
ReadKey read_key_of(const ActivityFilter& filter) {
  return {filter.by, filter.place, filter.time, filter.cleared_at};
}

// cleared_at is carried into the filter compared against, so having cleared the list doesn't by
// itself count as a filter.
bool activity_filter_is_default(const ActivityFilter& filter) {
  return filter == cleared_filters(filter.cleared_at);
}

ActivityFilter cleared_filters(std::uint64_t cleared_at) {
  return ActivityFilter{.cleared_at = cleared_at};
}

proto::AuditQuery activity_query_of(const ActivityFilter& filter, std::uint64_t now_ms) {
  proto::AuditQuery query;
  std::optional<std::uint64_t> from;
  if (filter.time != 0) {
    from = window_start(now_ms, filter.time);
  }
  // The later of the two bounds wins: with a window from 1,400,000 and cleared_at 2,000,000, the
  // query starts at 2,000,000. Zero in either field means that bound isn't set, and with neither
  // since_ms stays empty.
  if (filter.cleared_at != 0 && (!from || filter.cleared_at > *from)) {
    from = filter.cleared_at;
  }
  query.since_ms = from;
  std::visit(base::Overloaded{
                 [](const ActivityPlace::AllMachines&) {},
                 [&](const ActivityPlace::NetworkChanges&) {
                   // The query names the control plane's log by this constant, while place_passes
                   // knows the same entries by their lack of a source.
                   query.source = std::string(proto::CONTROL_CHAIN_SOURCE);
                 },
                 [&](const ActivityPlace::Machine& machine) { query.source = machine.name; },
             },
             filter.place.value);
  std::visit(base::Overloaded{
                 [](const ActivityBy::Everyone&) {},
                 [&](const ActivityBy::Person& person) { query.user = person.key; },
                 [&](const ActivityBy::Device& device) { query.peer = device.name; },
             },
             filter.by.value);
  return query;
}

// Puts an event under exactly one kind and never returns All or FailedLogChecks. There is no
// catch-all, so a new event type won't compile until it is placed.
ActivityKind event_kind_category(const proto::AuditEvent& event) {
  return std::visit(base::Overloaded{
                        [](const Event::Rejected&) { return ActivityKind::RefusedAndRevoked; },
                        [](const Event::Denied&) { return ActivityKind::RefusedAndRevoked; },
                        [](const Event::Revoked&) { return ActivityKind::RefusedAndRevoked; },
                        [](const Event::RejectedMore&) { return ActivityKind::RefusedAndRevoked; },
                        [](const Event::Exec& exec) {
                          // A command that file_change_of_command recognises counts with the
                          // files. The outcome isn't looked at, so a refused command stays here
                          // rather than among the refusals.
                          return file_change_of_command(exec.argv) ? ActivityKind::Files
                                                                   : ActivityKind::Commands;
                        },
                        [](const Event::RunAsPassword&) { return ActivityKind::Commands; },
                        [](const Event::ShellStart&) { return ActivityKind::Shells; },
                        [](const Event::ShellAttach&) { return ActivityKind::Shells; },
                        [](const Event::ShellEnd&) { return ActivityKind::Shells; },
                        [](const Event::ScreenStart&) { return ActivityKind::Screens; },
                        [](const Event::ScreenEnd&) { return ActivityKind::Screens; },
                        [](const Event::Stat&) { return ActivityKind::Files; },
                        [](const Event::List&) { return ActivityKind::Files; },
                        [](const Event::Download&) { return ActivityKind::Files; },
                        [](const Event::Upload&) { return ActivityKind::Files; },
                        [](const Event::PortOpen& use) { return use_kind(use.outcome); },
                        [](const Event::NetworkUse& use) { return use_kind(use.outcome); },
                        [](const Event::SubnetUse& use) { return use_kind(use.outcome); },
                        [](const Event::DeviceOpen& use) { return use_kind(use.outcome); },
                        [](const Event::ExitUse& use) { return use_kind(use.outcome); },
                        [](const Event::UsbImport& use) { return use_kind(use.outcome); },
                        [](const Event::PortClose&) { return ActivityKind::Ports; },
                        [](const Event::NetworkEnd&) { return ActivityKind::Ports; },
                        [](const Event::SubnetEnd&) { return ActivityKind::Ports; },
                        [](const Event::DeviceClose&) { return ActivityKind::Ports; },
                        [](const Event::ExitEnd&) { return ActivityKind::Ports; },
                        [](const Event::UsbRelease&) { return ActivityKind::Ports; },
                        [](const Event::Control&) { return ActivityKind::NetworkChanges; },
                    },
                    event.value);
}

std::string record_who_text(const ActivityItem& item, std::span<const proto::User> people) {
  // Tested first because this event stands for a number of devices, so no single name fits.
  if (std::holds_alternative<Event::RejectedMore>(item.event().value)) {
    return "Unknown devices";
  }
  if (item.person_key) {
    return person_name_or_key(people, *item.person_key);
  }
  if (!item.device_name) {
    return "The operator";
  }
  if (item.peer_unknown) {
    return "Unknown device " + *item.device_name;
  }
  return *item.device_name;
}

std::optional<RecordProblem> record_problem(const ActivityItem& item,
                                            const CheckFailures& failures) {
  // The order sets which problem is told when there are several: a bad signature hides a failed
  // check, and that hides a broken chain. The flag is true for the signature alone and turns the
  // note red in show_activity_detail.
  if (!item.signature_ok) {
    return RecordProblem{
        "The signature does not match. Someone changed this record after it was written.", true};
  }
  if (const auto failure = failures.find(item.entry.id); failure != failures.end()) {
    return RecordProblem{"Failed the check: " + failure->second + ".", false};
  }
  if (item.entry.chain_ok) {
    return std::nullopt;
  }
  return RecordProblem{"It does not follow the record before it: records are missing or were "
                       "changed, or the machine started a new log.",
                       false};
}

// The search is prepared once for the matcher's life, so testing a long list doesn't trim and
// lower-case it each time.
ActivityMatcher::ActivityMatcher(const ActivityFilter& filter)
    : filter_(filter), wanted_(base::lower_case(base::trim_white_space(filter.search))) {}

bool ActivityMatcher::operator()(const ActivityItem& item, std::span<const proto::User> people,
                                 const CheckFailures& failures, std::uint64_t now_ms) const {
  if (!by_passes(filter_.by, item) || !place_passes(filter_.place, item)) {
    return false;
  }
  if (filter_.kind == ActivityKind::FailedLogChecks) {
    // Not a category of event: it selects by record_problem, so a record of any kind can pass.
    if (!record_problem(item, failures)) {
      return false;
    }
  } else if (filter_.kind != ActivityKind::All &&
             event_kind_category(item.event()) != filter_.kind) {
    return false;
  }
  const std::uint64_t time_ms = item.record().time_ms;
  // Tested again although the query has a start, because that was fixed when the query was made
  // and now_ms may have moved on since.
  if (filter_.time != 0 && time_ms < window_start(now_ms, filter_.time)) {
    return false;
  }
  if (time_ms < filter_.cleared_at) {
    return false;
  }
  if (wanted_.empty() || item.search_text.find(wanted_) != std::string::npos) {
    return true;
  }
  // search_text holds the names as they were when the item was made, so the shown name is searched
  // too: it may come from people, or have been added later by fill_unknown_peers.
  return base::lower_case(record_who_text(item, people)).find(wanted_) != std::string::npos;
}

bool activity_item_matches(const ActivityFilter& filter, const ActivityItem& item,
                           std::span<const proto::User> people, const CheckFailures& failures,
                           std::uint64_t now_ms) {
  return ActivityMatcher(filter)(item, people, failures, now_ms);
}

} // namespace quorvel::desktop
