#pragma once
// How often the audit log records the refusals of one peer (base::RefusalWindows): grouped by
// peer and kind of event (a refused port question, a denied request, ...), a record that stands
// for counted refusals carrying the count after its reason. Accepted work is never held back.
//
// I/O-free: the audit log asks it under its own lock and writes what it answers.

#include "quorvel/proto/audit_record.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/refusal_windows.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::agent {

using base::REFUSAL_GROUPS;
using base::REFUSAL_WINDOW;
using base::REFUSALS_COUNTED;

// Whether `event` tells of a refusal: a refused outcome, or a request denied for a missing
// permission.
bool is_refusal(const proto::AuditEvent& event);

// `event` with REFUSALS_COUNTED after its reason or denied request.
proto::AuditEvent with_refusal_count(proto::AuditEvent event, std::uint64_t count);

class RefusalWindows {
public:
  using Key = std::pair<std::optional<proto::EndpointId>, std::size_t>;
  using Verdict = base::RefusalWindows<Key, proto::AuditEvent>::Verdict;

  // Notes a refusal `event` of `peer` at `now`.
  Verdict note(const std::optional<proto::EndpointId>& peer, const proto::AuditEvent& event,
               base::Clock::time_point now);

  // The records of the windows that ended by `now` with counted refusals, each with its count;
  // those windows go on for another minute from their end.
  std::vector<std::pair<std::optional<proto::EndpointId>, proto::AuditEvent>>
  take_due(base::Clock::time_point now);

private:
  base::RefusalWindows<Key, proto::AuditEvent> windows_;
};

} // namespace quorvel::agent
