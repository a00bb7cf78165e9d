#pragma once
// The Activity page's background work: its three reads, the whole-log check, the export and the
// change of how long activity is kept. Each asks the control plane with a connect limit of 20 s
// per request; records become items on a blocking thread, where their signatures are checked,
// so that the runtime's workers are not held up.

#include "quorvel/desktop/activity/activity_filter.h"
#include "quorvel/desktop/activity/activity_item.h"
#include "quorvel/desktop/activity/activity_model.h"
#include "quorvel/desktop/app_state/page_context.h"

#include "quorvel/mesh/audit/audit_signature.h"
#include "quorvel/mesh/audit/reads/activity_reads.h"
#include "quorvel/mesh/audit/reads/whole_log_read.h"

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::chrono::seconds ACTIVITY_CONNECT_LIMIT{20};

// One entry as the page keeps it. Its signature counts only as `activity_entry_signed` says.
ActivityItem make_activity_item(const proto::AuditEntry& entry, const proto::EndpointId& control_id,
                                const std::optional<mesh::RulesMachineIds>& machines);

// What every action of the page reads with: the filter's read, the machines of the signed
// rules (none without them), and the pool that makes the items.
struct ActivityReadContext {
  mesh::ActivityReadQuery read;
  std::optional<mesh::RulesMachineIds> machines;
  boost::asio::any_io_executor blocking;
};

// The items of `entries`, made on `blocking`.
boost::asio::awaitable<base::Result<std::vector<ActivityItem>>>
check_activity_entries(std::vector<proto::AuditEntry> entries, ActivityReadContext context);

boost::asio::awaitable<base::Result<ActivityPageRead>> run_first_read(ActivityReadContext context);
boost::asio::awaitable<base::Result<ActivityPageRead>>
run_older_read(ActivityReadContext context, std::uint64_t cursor, std::uint64_t count);
boost::asio::awaitable<base::Result<std::vector<ActivityItem>>>
run_newer_read(ActivityReadContext context, std::uint64_t after);

// What "Export" saves, and where.
struct ActivityExportInput {
  ActivityReadContext context;
  ActivityFilter filter;
  std::vector<proto::User> people;
  CheckFailures failures;
  std::uint64_t newest_id = 0;
  // The folder the file goes to; none when there is no downloads folder.
  std::optional<std::filesystem::path> folder;
  // The export's local date and time, as "%Y%m%d-%H%M%S".
  std::string stamp;
  std::uint64_t now_ms = 0;
};

inline constexpr std::string_view NO_DOWNLOADS_FOLDER =
    "there is no downloads folder on this computer";

// The downloads folder when it is one; no other folder stands in for it.
std::optional<std::filesystem::path> activity_export_folder();
// "quorvel-activity-YYYYmmdd-HHMMSS.csv".
std::string activity_export_name(std::string_view stamp);

// Reads every matching record afresh, newest first, writes the file, and says
// "N records saved to PATH".
boost::asio::awaitable<base::Result<std::string>> run_activity_export(ActivityExportInput input);

// How the app's reads reach the control plane through `asker`.
ActivityReadContext activity_read_context(const mesh::RulesAsker& asker,
                                          const ActivityFilter& filter, std::uint64_t now_ms,
                                          boost::asio::any_io_executor blocking);

} // namespace quorvel::desktop
