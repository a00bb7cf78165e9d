// Devices that wait for an admin's yes or no.

#include "quorvel/control/devices/store/devices.h"

#include "store/sqlite_connection.h"
#include "store/transaction.h"

#include "quorvel/mesh/rules/draft/rules_first_version.h"

#include <algorithm>

namespace quorvel::control {
namespace {

// The place recorded in the network's document wins over a guess from the device itself. When no
// document is at hand, or it does not list the device, an agent counts as a machine, and another
// device is a service or an app depending on the suffix of its host name.
proto::Place place_of(const proto::Device& device, const mesh::Known* known) {
  if (known != nullptr) {
    const std::vector<mesh::Member>& members = known->document.devices;
    const auto member = std::find_if(members.begin(), members.end(),
                                     [&](const mesh::Member& m) { return m.id == device.id; });
    if (member != members.end()) {
      return member->place;
    }
  }
  if (device.kind == proto::DeviceKind::Agent) {
    return proto::Place::Machine;
  }
  return device.info.hostname.ends_with(mesh::NETWORK_SERVICE_HOST_SUFFIX) ? proto::Place::Service
                                                                           : proto::Place::App;
}

} // namespace

// Builds the list an admin decides on from the rows of list_waiting_device_rows, keeping their
// order by creation time. `known` may be null; place_of then relies on the device alone.
base::Result<std::vector<proto::Waiting>> list_waiting_devices(Store& store,
                                                               std::string_view network,
                                                               const mesh::Known* known,
                                                               std::uint64_t now_ms) {
  base::Result<std::vector<WaitingDeviceRow>> rows =
      list_waiting_device_rows(store, network, now_ms);
  if (!rows) {
    return std::move(rows.error());
  }
  std::vector<proto::Waiting> waiting;
  for (WaitingDeviceRow& row : *rows) {
    // An approved device whose access holds has nothing to ask for, whatever it asked.
    if (row.device.status == proto::DeviceStatus::Active) {
      continue;
    }
    // A repeated request counts from when it was made, a first one from creation: created at 1000
    // and asked again at 5000 gives 5000. Negative times become 0 below, before the cast to
    // unsigned.
    const std::int64_t since = row.again_ms.value_or(row.created_ms);
    waiting.push_back(proto::Waiting{
        .id = row.device.id,
        .name = row.device.name,
        .place = place_of(row.device, known),
        .host = row.host,
        .info = row.device.info,
        .email = row.device.user,
        .since_ms = since < 0 ? 0 : static_cast<std::uint64_t>(since),
        .again = row.device.status == proto::DeviceStatus::Expired,
    });
  }
  return waiting;
}

// A device that was never approved is deleted, while an approved one keeps its row and loses just
// its request. The transaction keeps the two statements together. After a delete the update finds
// no row, which is no error, and the same holds for an unknown id.
base::Result<void> refuse_waiting_device(Store& store, const proto::EndpointId& id) {
  return detail::with_deferred_transaction(
      store.connection(), [&](detail::SqliteConnection& tx) -> base::Result<void> {
        if (base::Result<void> removed =
                tx.query("DELETE FROM devices WHERE id = ?1 AND approved = 0", id.bytes())
                    .execute();
            !removed) {
          return removed;
        }
        return tx.query("UPDATE devices SET again_ms = NULL WHERE id = ?1", id.bytes()).execute();
      });
}

// An unknown id reads as false, the same as a device without a request.
base::Result<bool> device_has_renewal_pending(Store& store, const proto::EndpointId& id) {
  base::Result<std::optional<bool>> pending =
      store.connection()
          .query("SELECT again_ms IS NOT NULL FROM devices WHERE id = ?1", id.bytes())
          .optional([](const detail::Row& row) { return row.flag(0); });
  if (!pending) {
    return std::move(pending.error());
  }
  return pending->value_or(false);
}

} // namespace quorvel::control
