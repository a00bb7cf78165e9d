#pragma once
// The activity that the activity page shows, saved as a CSV file for spreadsheets: UTF-8 with
// a byte order mark, fields joined by ",", every line ended by CR LF, one header line and one
// line per entry in the order given:
//
//     time_utc,person,email,device,machine,kind,event,signature_ok,chain_ok,log,sequence,
//     device_id,record_hash
//
// Every field of an entry's line passes `quote_csv_field`.

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quorvel::mesh {

// The header line, without its CR LF.
inline constexpr std::string_view ACTIVITY_CSV_HEADER =
    "time_utc,person,email,device,machine,kind,event,signature_ok,chain_ok,log,sequence,"
    "device_id,record_hash";
// In the `machine` column of an entry that names no machine.
inline constexpr std::string_view CONTROL_MACHINE = "control";

// One entry as the activity page holds it, its event already worded.
struct ActivityExportRow {
  // The record as it was received: the last column is its hash.
  proto::AuditRecord record;
  // The event's kind ("command", "shell", ...) and its words.
  std::string kind;
  std::string event;
  std::uint64_t log = 0;
  std::uint64_t sequence = 0;
  // Milliseconds since 1970.
  std::uint64_t time_ms = 0;
  std::optional<proto::EndpointId> device_id;
  std::optional<std::string> machine;
  std::optional<std::string> device;
  std::optional<std::string> email;
  bool signature_ok = false;
  bool chain_ok = false;
  // The entry's id among the page's entries, for the ids whose chain check failed.
  std::uint64_t id = 0;
};

// `time_ms` as "1970-01-01T00:00:00.000Z" (UTC, the proleptic Gregorian calendar).
std::string format_csv_time(std::uint64_t time_ms);

// The whole file: the byte order mark, the header and a line per row. A row's person is the
// trimmed name of the first of `people` with its e-mail address, else the address; its chain is
// good only when the row says so and its id is not in `broken`.
std::string activity_csv_text(std::span<const ActivityExportRow> rows,
                              std::span<const Entry> people,
                              const std::unordered_set<std::uint64_t>& broken);

// Writes `activity_csv_text` to `path` through "<path>.part", so that a failed export leaves
// no file that reads as whole (and the file that was at `path` as it was). Blocking. Fails with
// "creating <path>" or "writing <path>" over the system's error.
base::Result<void> export_activity_csv(const std::filesystem::path& path,
                                       std::span<const ActivityExportRow> rows,
                                       std::span<const Entry> people,
                                       const std::unordered_set<std::uint64_t>& broken);

} // namespace quorvel::mesh
