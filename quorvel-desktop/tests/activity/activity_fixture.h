#pragma once
// Activity items as the page makes them from what the control plane sends, for the tests of
// the list's words and the record's detail, and items of the page's list by id, time and who
// acted.

#include "quorvel/desktop/activity/activity_item.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/control_reply.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::desktop::activity_fixture {

inline proto::Outcome ok(std::string text = {}) {
  return {proto::Outcome::Ok{std::move(text)}};
}
inline proto::Outcome refused(std::string text) {
  return {proto::Outcome::Refused{std::move(text)}};
}
inline proto::Outcome failed(std::string text) {
  return {proto::Outcome::Failed{std::move(text)}};
}

inline proto::EndpointId endpoint(std::uint8_t fill) {
  proto::EndpointId::Array bytes{};
  bytes.fill(fill);
  return proto::EndpointId(bytes);
}

// A record of `machine` (none: the control plane's own) with `event`.
inline ActivityItem item_of(proto::AuditEvent event,
                            std::optional<std::string> machine = std::string("build-01")) {
  ActivityItem item;
  item.entry.id = 1;
  item.entry.source = std::move(machine);
  item.entry.signed_record.record.event = std::move(event);
  item.entry.signed_record.record.log = 1;
  item.entry.signed_record.record.seq = 2;
  item.signature_ok = true;
  return item;
}

inline proto::User person(std::string email, std::string name) {
  proto::User user;
  user.email = std::move(email);
  user.name = std::move(name);
  return user;
}

} // namespace quorvel::desktop::activity_fixture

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
