/*
 * Builds the rows of devices that wait to be let in, from one of two sources. When this device is
 * a member and the rules keeper's state holds something, the rows come from that state's waiting
 * records; otherwise they come from the session's device list, and then only on an admin's device.
 * A row's in_rules carries the record or stays empty, and a later approval picks its path by it.
 */
#include "quorvel/desktop/admin_actions/waiting_list.h"

#include "quorvel/mesh/rules/keeper/rules_keepers.h"
#include "quorvel/mesh/rules/people_lookup.h"

#include <algorithm>
#include <utility>

namespace quorvel::desktop {
namespace {

bool signs_newest(const mesh::Known& rules, const crypto::EndpointId& device) {
  const auto& signers = rules.newest().header.signers;
  return std::find(signers.begin(), signers.end(), device) != signers.end();
}

// Whether the rules give the person of `record` the admin role. A machine never counts, even
// when its record names an admin's address: machines are not people's devices.
bool owner_is_admin(const mesh::Known& rules, const proto::Waiting& record) {
  if (!record.email || record.place == proto::Place::Machine || !rules.directory) {
    return false;
  }
  // The link is the person's number: the directory turns the address into a number, and the
  // document gives that number a role. An address found as number 7 counts only if the document's
  // people hold a 7 with the Admin role.
  const std::optional<mesh::Entry> person =
      mesh::find_person_by_email(rules.directory->people, *record.email);
  if (!person) {
    return false;
  }
  return std::any_of(rules.document.people.begin(), rules.document.people.end(),
                     [&](const mesh::Person& one) {
                       return one.number == person->number && one.role == proto::MemberRole::Admin;
                     });
}

bool is_admins_device(const SessionState& session) {
  return session.this_device && session.this_device->role == proto::MemberRole::Admin;
}

} // namespace

std::vector<WaitingDevice> waiting_from_control_devices(std::span<const proto::Device> devices) {
  std::vector<WaitingDevice> rows;
  for (const proto::Device& device : devices) {
    if (device.status != proto::DeviceStatus::Pending) {
      continue;
    }
    rows.push_back(WaitingDevice{.name = device.name,
                                 .id = device.id,
                                 .in_rules = std::nullopt,
                                 .email = device.user,
                                 .again = false,
                                 .admin = device.role == proto::MemberRole::Admin});
  }
  return rows;
}

WaitingRows::WaitingRows(std::shared_ptr<const std::vector<proto::Waiting>> records,
                         crypto::EndpointId own_id, std::shared_ptr<const mesh::Known> admin)
    : records_(std::move(records)), own_id_(own_id), admin_(std::move(admin)) {}

std::optional<WaitingDevice> WaitingRows::next_waiting_row() {
  while (records_ && at_ < records_->size()) {
    // The position moves on before the record is looked at, so skipping this device's own record
    // cannot loop on it.
    const proto::Waiting& record = (*records_)[at_++];
    if (record.id == own_id_) {
      continue;
    }
    return WaitingDevice{.name = record.name,
                         .id = record.id,
                         .in_rules = record,
                         .email = record.email,
                         .again = record.again,
                         .admin = admin_ && owner_is_admin(*admin_, record)};
  }
  return std::nullopt;
}

std::vector<WaitingDevice> collect_waiting_devices(const SessionState& session,
                                                   const mesh::RulesKeeper* keeper) {
  if (session.phase.is_member() && session.this_device && keeper) {
    // One snapshot under the keeper's lock; everything below works on it alone.
    const std::shared_ptr<const mesh::KeeperState> state = keeper->state();
    // Any one of the four settles on the rules as the source, even a problem with nothing known,
    // and an empty waiting list is then returned as it is. Only a state with none of them falls
    // through to the session's devices.
    if (state->known || state->ticket_anchor || state->problem || state->load_problem) {
      const crypto::EndpointId own = session.this_device->id;
      std::shared_ptr<const mesh::Known> admin;
      // When this device is not among the newest signers the pointer stays null, and WaitingRows
      // then marks no row as an admin's.
      if (state->known && signs_newest(*state->known, own)) {
        admin = state->known;
      }
      WaitingRows walk(state->waiting, own, std::move(admin));
      std::vector<WaitingDevice> rows;
      while (std::optional<WaitingDevice> row = walk.next_waiting_row()) {
        rows.push_back(std::move(*row));
      }
      return rows;
    }
  }
  if (!is_admins_device(session)) {
    return {};
  }
  return waiting_from_control_devices(session.devices.items());
}

std::vector<WaitingDevice> collect_waiting_devices(const SessionState& session) {
  std::shared_ptr<mesh::RulesKeeper> keeper;
  // A missing piece leaves the keeper null, which the other overload answers from the session's
  // devices. The shared pointer holds the keeper for the length of that call.
  if (session.phase.is_member() && session.this_device && session.control_id) {
    keeper = mesh::find_rules_keeper(session.this_device->id, *session.control_id);
  }
  return collect_waiting_devices(session, keeper.get());
}

} // namespace quorvel::desktop
