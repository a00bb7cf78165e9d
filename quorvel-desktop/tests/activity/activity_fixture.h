#pragma once
// Items of the Activity page as the tests make them: an id, a time, an event, and who acted.

#include "quorvel/desktop/activity/activity_item.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::desktop::testing {

inline ActivityItem activity_item(std::uint64_t id, std::uint64_t time_ms,
                                  proto::AuditEvent event = {proto::AuditEvent::Rejected{}}) {
  ActivityItem item;
  item.entry.id = id;
  item.entry.chain_ok = true;
  item.entry.signed_record.record.time_ms = time_ms;
  item.entry.signed_record.record.event = std::move(event);
  item.signature_ok = true;
  item.local_time = local_time_of(time_ms);
  return item;
}

inline ActivityItem by_device(ActivityItem item, std::string device,
                              std::optional<std::string> person = std::nullopt) {
  item.device_name = std::move(device);
  item.person_key = std::move(person);
  return item;
}

inline ActivityItem on_machine(ActivityItem item, std::string machine) {
  item.entry.source = std::move(machine);
  return item;
}

} // namespace quorvel::desktop::testing
