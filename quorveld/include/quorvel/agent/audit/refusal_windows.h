#pragma once
// How often the audit log records the refusals of one peer: a peer asking again and again for
// what it may not do would otherwise roll the log over within minutes and push out its
// history. Refusals are grouped by peer and kind of event (a refused port question, a denied
// request, ...): the first of a group is recorded at once and opens a minute; the refusals
// within that minute are only counted, and when it ends the latest of them is recorded once,
// its reason followed by the count. While refusals go on, each minute ends with one such
// record; a minute without a counted refusal just ends. Accepted work is never held back.
//
//     t=0 s   refused    recorded at once             window opens
//     t=1 s   refused    counted (1)                  report due at t=60 s
//     t=9 s   refused    counted (2)
//     t=60 s             "<reason> (and 2 more in the minute before)"   window goes on
//     t=130 s refused    recorded at once             (no refusal in the minute to t=120 s)
//
// I/O-free: the audit log asks it under its own lock and writes what it answers.

#include "quorvel/proto/audit_record.h"

#include "quorvel/base/clock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::agent {

inline constexpr std::chrono::seconds REFUSAL_WINDOW{60};
// Groups followed at once; refusals of further groups are recorded one by one.
inline constexpr std::size_t REFUSAL_GROUPS = 4096;
// Follows the reason (or the denied request) of a record that stands for counted refusals;
// "{}" is their number.
inline constexpr std::string_view REFUSALS_COUNTED = " (and {} more in the minute before)";

// Whether `event` tells of a refusal: a refused outcome, or a request denied for a missing
// permission.
bool is_refusal(const proto::AuditEvent& event);

// `event` with REFUSALS_COUNTED after its reason or denied request.
proto::AuditEvent with_refusal_count(proto::AuditEvent event, std::uint64_t count);

class RefusalWindows {
public:
  // What to do with one refusal.
  struct Verdict {
    bool record_now = false;
    // Set when this refusal is the first counted one of its window: the instant its window
    // ends, when `take_due` has a record for it.
    std::optional<base::Clock::time_point> report_at;
  };

  // Notes a refusal `event` of `peer` at `now`.
  Verdict note(const std::optional<proto::EndpointId>& peer, const proto::AuditEvent& event,
               base::Clock::time_point now);

  // The records of the windows that ended by `now` with counted refusals, each with its count;
  // those windows go on for another minute from their end. Windows that ended with none are
  // forgotten.
  std::vector<std::pair<std::optional<proto::EndpointId>, proto::AuditEvent>>
  take_due(base::Clock::time_point now);

private:
  struct Window {
    base::Clock::time_point started_at;
    std::uint64_t counted = 0;
    // The latest counted refusal.
    std::optional<proto::AuditEvent> latest;
  };
  using Key = std::pair<std::optional<proto::EndpointId>, std::size_t>;
  std::map<Key, Window> windows_;
};

} // namespace quorvel::agent
