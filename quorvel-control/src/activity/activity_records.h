#pragma once
// Rows of table `audit`: the one insert of every activity record, where a source's chain
// continues, and the control plane's own records, chained per network through `audit_heads`.
//
// Control-plane records are written inside the transaction of the change they describe, so the
// change and its record are stored together or not at all.

#include "store/sqlite_connection.h"

#include "quorvel/control/activity/activity.h"
#include "quorvel/control/store/random_hex.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/device.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::control::detail {

// The `Invalid` text of a record that cannot be signed; the signer's failure is its cause.
inline constexpr std::string_view SIGNING_AUDIT = "signing audit";
// `audit_heads` keeps a network's control chain under this prefix and the network id.
inline constexpr std::string_view CONTROL_HEAD_PREFIX = "control:";
// A log carries a full signature at most this often.
inline constexpr std::uint64_t FULL_SIGNATURE_INTERVAL_MS = 60000;

// The acting device of a stored record: its name, and its person's e-mail when it has one.
struct ActivityPeer {
  std::string name;
  std::optional<std::string> user_email;
};

// The source of a device's records: its id in lower-case hexadecimal.
std::string device_source(const proto::EndpointId& device);
// The device of a source of 64 hexadecimal digits in either case; none for any other text.
std::optional<proto::EndpointId> source_device(std::string_view source);

// Inserts one `audit` row; for the source "control" also moves the network's head to the
// record. Fails with `Invalid` `ENCODING_AUDIT` with the codec's failure beneath, or `Db`.
base::Result<void> insert_activity_row(SqliteConnection& conn, std::string_view network,
                                       std::string_view source,
                                       const std::optional<std::string>& source_name,
                                       const std::optional<ActivityPeer>& peer,
                                       const proto::SignedRecord& signed_record, bool chain_ok,
                                       std::uint64_t stored_ms);
// The same for a record whose encoding (of `signed_record.record`) is at hand.
base::Result<void> insert_activity_row(SqliteConnection& conn, std::string_view network,
                                       std::string_view source,
                                       const std::optional<std::string>& source_name,
                                       const std::optional<ActivityPeer>& peer,
                                       const proto::SignedRecord& signed_record,
                                       base::ByteView encoded, bool chain_ok,
                                       std::uint64_t stored_ms);

// The newest stored record of a device source (in storing order, of any network), else the
// source's cut in `network`; none when there is neither, or the bytes found do not decode.
// Fails with `Db`.
base::Result<std::optional<proto::AuditRecord>>
last_activity_record(SqliteConnection& conn, std::string_view network, std::string_view source);

// Appends the control plane's record `text` to the network's chain: after the head when that
// decodes, else as the first record of a new log with a random id. Runs inside the caller's
// transaction, which must hold the write lock. Fails as `append_control_activity_tx`.
base::Result<void> append_control_activity(SqliteConnection& conn, std::string_view network,
                                           const proto::Device* acting, std::string_view text,
                                           std::uint64_t now_ms, const mesh::SigningKeys* signer,
                                           const RandomSource& random = system_random());

} // namespace quorvel::control::detail
