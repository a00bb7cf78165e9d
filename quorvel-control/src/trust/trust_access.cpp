/*
 * Decides what a device may do under its network's signed rules, from its stored row and the
 * loaded rules. Signing rights come from the signer list of the newest header, admin rights from
 * the roles in the document, and access from the row's status. is_active_newest_signer joins the
 * first and the last. The functions that take a Store may read it, so their callers run them on
 * the store's strand.
 */
#include "quorvel/control/trust/trust_access.h"

#include "quorvel/control/server/device_checks.h"

#include "quorvel/mesh/rules/people_lookup.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace quorvel::control {
namespace {

bool has_admin_role(const mesh::Document& document, std::uint32_t person) {
  return std::ranges::any_of(document.people, [person](const mesh::Person& p) {
    return p.number == person && p.role == proto::MemberRole::Admin;
  });
}

} // namespace

bool is_newest_signer(const mesh::Known& known, const proto::EndpointId& id) {
  return std::ranges::find(known.newest().header.signers, id) !=
         known.newest().header.signers.end();
}

bool newest_recovery_is(const mesh::Known& known, const crypto::EndpointId& recovery_key) {
  return known.newest().header.recovery == recovery_key;
}

// Active passes and Pending is refused even for a listed signer. Expired passes only when the
// device is in the newest header's signers and also has a renewal pending; with just one of the
// two it gets the Expired refusal.
base::Result<void> check_device_access(Store& store, const DeviceRow& row,
                                       const proto::SignedHeader& newest) {
  switch (row.device.status) {
  case proto::DeviceStatus::Active:
    return base::ok();
  case proto::DeviceStatus::Pending:
    return proto::ControlError{proto::ControlErrorCode::PendingApproval,
                               fmt::format(fmt::runtime(WAITS_FOR_YES_TEXT), row.device.name)}
        .to_error();
  case proto::DeviceStatus::Expired:
    break;
  }
  // A signer whose access ran out may still renew it, and with it the rules it signs.
  if (std::ranges::find(newest.header.signers, row.device.id) != newest.header.signers.end()) {
    base::Result<bool> renewing = device_has_renewal_pending(store, row.device.id);
    if (!renewing) {
      return store_error_to_control_error(renewing.error()).to_error();
    }
    if (*renewing) {
      return base::ok();
    }
  }
  return proto::ControlError{proto::ControlErrorCode::Expired, std::string(ACCESS_EXPIRED_TEXT)}
      .to_error();
}

bool is_active_admin_device(const proto::Device& device) {
  return is_admin_device(device) && device.status == proto::DeviceStatus::Active;
}

bool device_is_rules_admin(const mesh::Known& known, const DeviceRow& row) {
  if (row.device.kind != proto::DeviceKind::Client) {
    return false;
  }
  const mesh::Document& document = known.document;
  if (!row.device.user) {
    // Without a person the device's own entry speaks, as it does for who may sign.
    return std::ranges::any_of(document.devices, [&](const mesh::Member& member) {
      return member.id == row.device.id && member.role == proto::MemberRole::Admin;
    });
  }
  // The row names a person by email but the document knows people by number, so without a
  // directory to link them the answer is no.
  if (!known.directory) {
    return false;
  }
  std::optional<mesh::Entry> person =
      mesh::find_person_by_email(known.directory->people, *row.device.user);
  return person && has_admin_role(document, person->number);
}

// A failed access check counts as no, including a failure to read the store; the reason is lost
// here.
bool is_active_newest_signer(Store& store, const DeviceRow& row, const crypto::EndpointId& id,
                             const mesh::Known& known) {
  return check_device_access(store, row, known.newest()) && is_newest_signer(known, id);
}

} // namespace quorvel::control
