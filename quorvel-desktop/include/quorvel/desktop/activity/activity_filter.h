#pragma once
// What the Activity page shows of the records it holds: the person's filter, the part of it
// the control plane applies (the read key: a change of it starts the reads again), and the one
// test of whether a record passes. Search and kind are applied here only, so changing them
// never starts a read.

#include "quorvel/desktop/activity/activity_item.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::desktop {

// Who acted.
struct ActivityBy {
  struct Everyone {
    friend bool operator==(const Everyone&, const Everyone&) = default;
  };
  struct Person {
    std::string key;
    friend bool operator==(const Person&, const Person&) = default;
  };
  struct Device {
    std::string name;
    friend bool operator==(const Device&, const Device&) = default;
  };
  std::variant<Everyone, Person, Device> value;
  friend bool operator==(const ActivityBy&, const ActivityBy&) = default;
};

// Where: every machine, the network's own changes (the control plane's records), one machine.
struct ActivityPlace {
  struct AllMachines {
    friend bool operator==(const AllMachines&, const AllMachines&) = default;
  };
  struct NetworkChanges {
    friend bool operator==(const NetworkChanges&, const NetworkChanges&) = default;
  };
  struct Machine {
    std::string name;
    friend bool operator==(const Machine&, const Machine&) = default;
  };
  std::variant<AllMachines, NetworkChanges, Machine> value;
  friend bool operator==(const ActivityPlace&, const ActivityPlace&) = default;
};

// The kinds of the Kind picker, in its order.
enum class ActivityKind : std::uint8_t {
  All,
  Commands,
  Shells,
  Screens,
  Files,
  Ports,
  RefusedAndRevoked,
  NetworkChanges,
  FailedLogChecks,
};

struct ActivityFilter {
  ActivityBy by;
  std::string search;
  ActivityPlace place;
  // Seconds back from now; 0: any time.
  std::uint64_t time = 0;
  // When the person cleared the list, milliseconds since 1970; 0: never.
  std::uint64_t cleared_at = 0;
  ActivityKind kind = ActivityKind::All;
  friend bool operator==(const ActivityFilter&, const ActivityFilter&) = default;
};

// The part of the filter that the control plane applies.
struct ReadKey {
  ActivityBy by;
  ActivityPlace place;
  std::uint64_t time = 0;
  std::uint64_t cleared_at = 0;
  friend bool operator==(const ReadKey&, const ReadKey&) = default;
};

ReadKey read_key_of(const ActivityFilter& filter);

// Whether every field but `cleared_at` is its default.
bool activity_filter_is_default(const ActivityFilter& filter);
// The default filter that keeps `cleared_at` (what "Clear filters" leaves).
ActivityFilter cleared_filters(std::uint64_t cleared_at);

// The control plane's part of the query for `filter` at `now_ms`: from the later of the time
// window's start and the cleared time, the machine ("control" for the network's own changes),
// the device or the person.
proto::AuditQuery activity_query_of(const ActivityFilter& filter, std::uint64_t now_ms);

// The kind (Commands to NetworkChanges) of an event.
ActivityKind event_kind_category(const proto::AuditEvent& event);

// The failures of the last whole-log check, by entry id.
using CheckFailures = std::map<std::uint64_t, std::string>;

// Who did it, as the list names them: "Unknown devices" for a summary of refusals, the person's
// name (or key), "The operator" without a device, "Unknown device " and the name for a device
// the control plane does not know, else the device's name.
std::string record_who_text(const ActivityItem& item, std::span<const proto::User> people);

// What is wrong with a record, first rule first: a signature that does not match (red), a
// failure of the last check, a break in its chain.
std::optional<RecordProblem> record_problem(const ActivityItem& item,
                                            const CheckFailures& failures);

// Whether items pass `filter`: the cheap fields first, the search last, in the item's search
// text or else in its who text, both sides in lower case. The search is made lower case once,
// for every item a pass over the held records asks about.
class ActivityMatcher {
public:
  explicit ActivityMatcher(const ActivityFilter& filter);
  bool operator()(const ActivityItem& item, std::span<const proto::User> people,
                  const CheckFailures& failures, std::uint64_t now_ms) const;

private:
  const ActivityFilter& filter_;
  std::string wanted_;
};

// Whether `item` passes `filter` at `now_ms`, as `ActivityMatcher` says.
bool activity_item_matches(const ActivityFilter& filter, const ActivityItem& item,
                           std::span<const proto::User> people, const CheckFailures& failures,
                           std::uint64_t now_ms);

} // namespace quorvel::desktop
