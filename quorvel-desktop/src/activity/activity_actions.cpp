/*
 * Turns audit entries read over the mesh into activity items, and exports the matching ones as
 * CSV. activity_read_context packs the query, the control target and the known machine ids into a
 * context. Each read coroutine fetches entries with it and passes them to check_activity_entries,
 * which builds the items on the blocking executor, signature check included. The export reads both
 * sides of a known newest id, then fills names, filters, sorts and writes, in that order. A failed
 * read or write ends its coroutine with that error.
 */
#include "quorvel/desktop/activity/activity_actions.h"

#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/mesh/activity_export/activity_csv.h"
#include "quorvel/mesh/control_client/admin_requests.h"

#include "quorvel/proto/audit_event_text.h"

#include "quorvel/sys/known_folders.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

namespace quorvel::desktop {
namespace {

// "name (key)": the device, and the person who owns it.
void split_peer(const std::string& peer, ActivityItem& item) {
  // The key runs from two past the mark up to the closing bracket: "laptop (ann)" has 12
  // characters and the mark at 6, so the key is 12 - 6 - 3 = 3 characters from 8. The shortest
  // text that passes both tests, " ()", gives length 0, so the subtraction can't wrap.
  const std::size_t open = peer.find(" (");
  if (peer.ends_with(')') && open != std::string::npos) {
    item.device_name = peer.substr(0, open);
    item.person_key = peer.substr(open + 2, peer.size() - open - 3);
  } else {
    item.device_name = peer;
  }
}

std::vector<ActivityItem> items_of(const std::vector<proto::AuditEntry>& entries,
                                   const proto::EndpointId& control_id,
                                   const std::optional<mesh::RulesMachineIds>& machines) {
  std::vector<ActivityItem> items;
  items.reserve(entries.size());
  for (const proto::AuditEntry& entry : entries) {
    items.push_back(make_activity_item(entry, control_id, machines));
  }
  return items;
}

// event_kind_category never returns All or FailedLogChecks, so for export_row "network" comes from
// NetworkChanges.
std::string_view export_kind(ActivityKind kind) {
  switch (kind) {
  case ActivityKind::Commands:
    return "command";
  case ActivityKind::Shells:
    return "shell";
  case ActivityKind::Screens:
    return "screen";
  case ActivityKind::Files:
    return "file";
  case ActivityKind::Ports:
    return "port";
  case ActivityKind::RefusedAndRevoked:
    return "refused";
  case ActivityKind::NetworkChanges:
  case ActivityKind::All:
  case ActivityKind::FailedLogChecks:
    return "network";
  }
  return "network";
}

// Takes the names from the item rather than the entry, so names that fill_unknown_peers recovered
// reach the export.
mesh::ActivityExportRow export_row(const ActivityItem& item) {
  const proto::AuditRecord& record = item.record();
  return {.record = record,
          .kind = std::string(export_kind(event_kind_category(record.event))),
          .event = proto::describe_activity_event(record.event),
          .log = record.log,
          .sequence = record.seq,
          .time_ms = record.time_ms,
          .device_id = record.peer,
          .machine = item.entry.source,
          .device = item.device_name,
          .email = item.person_key,
          .signature_ok = item.signature_ok,
          .chain_ok = item.entry.chain_ok,
          .id = item.entry.id};
}

} // namespace

ActivityItem make_activity_item(const proto::AuditEntry& entry, const proto::EndpointId& control_id,
                                const std::optional<mesh::RulesMachineIds>& machines) {
  ActivityItem item;
  item.entry = entry;
  const proto::AuditRecord& record = entry.signed_record.record;
  // Lower-cased once here because ActivityMatcher looks for lower-cased text in it. An absent peer
  // or source adds no words.
  item.search_text = base::lower_case(proto::describe_activity_event(record.event) + " " +
                                      entry.peer.value_or("") + " " + entry.source.value_or(""));
  if (entry.peer) {
    split_peer(*entry.peer, item);
  }
  item.local_time = local_time_of(record.time_ms);
  item.signature_ok = mesh::activity_entry_signed(entry, control_id, machines);
  // A device name that is just the first 12 characters of the peer's id means no real name was
  // known. The flag lets fill_unknown_peers borrow a name from another item with the same peer.
  if (record.peer && item.device_name) {
    const std::string id_hex = record.peer->to_string();
    item.peer_unknown = *item.device_name == id_hex.substr(0, 12);
  }
  return item;
}

// Entries and context come by value, so the coroutine owns them and the job can take what it needs
// without a reference to the caller's data. Items keep the order of the entries.
boost::asio::awaitable<base::Result<std::vector<ActivityItem>>>
check_activity_entries(std::vector<proto::AuditEntry> entries, ActivityReadContext context) {
  auto making = base::run_blocking(
      context.blocking,
      [entries = std::move(entries), control = context.read.control_id,
       machines = std::move(context.machines)] { return items_of(entries, control, machines); });
  std::vector<ActivityItem> items = co_await std::move(making);
  co_return items;
}

boost::asio::awaitable<base::Result<ActivityPageRead>> run_first_read(ActivityReadContext context) {
  auto reading = mesh::read_latest_activity(context.read);
  auto latest = co_await std::move(reading);
  if (!latest) {
    co_return std::unexpected(std::move(latest.error()));
  }
  // The context is moved away only now, after the read that used it has finished. Just the entries
  // leave latest, so its cursor can still go into the page.
  auto checking = check_activity_entries(std::move(latest->entries), std::move(context));
  auto items = co_await std::move(checking);
  if (!items) {
    co_return std::unexpected(std::move(items.error()));
  }
  co_return ActivityPageRead{std::move(*items), latest->cursor};
}

boost::asio::awaitable<base::Result<ActivityPageRead>>
run_older_read(ActivityReadContext context, std::uint64_t cursor, std::uint64_t count) {
  auto reading = mesh::read_older_activity(context.read, cursor, count);
  auto older = co_await std::move(reading);
  if (!older) {
    co_return std::unexpected(std::move(older.error()));
  }
  auto checking = check_activity_entries(std::move(older->entries), std::move(context));
  auto items = co_await std::move(checking);
  if (!items) {
    co_return std::unexpected(std::move(items.error()));
  }
  co_return ActivityPageRead{std::move(*items), older->cursor};
}

// Gives bare items without a cursor, since the newer read hands back just entries.
boost::asio::awaitable<base::Result<std::vector<ActivityItem>>>
run_newer_read(ActivityReadContext context, std::uint64_t after) {
  auto reading = mesh::read_newer_activity(context.read, after);
  auto newer = co_await std::move(reading);
  if (!newer) {
    co_return std::unexpected(std::move(newer.error()));
  }
  auto checking = check_activity_entries(std::move(*newer), std::move(context));
  co_return co_await std::move(checking);
}

std::optional<std::filesystem::path> activity_export_folder() {
  auto folder = sys::known_folder(sys::KnownFolder::Downloads);
  std::error_code error;
  // The error_code overload reports a missing or unreadable folder without throwing; either one
  // ends as nullopt.
  if (!folder || !std::filesystem::is_directory(*folder, error)) {
    return std::nullopt;
  }
  return folder;
}

std::string activity_export_name(std::string_view stamp) {
  return fmt::format("quorvel-activity-{}.csv", stamp);
}

boost::asio::awaitable<base::Result<std::string>> run_activity_export(ActivityExportInput input) {
  auto reading_newer = mesh::read_newer_activity(input.context.read, input.newest_id);
  auto newer = co_await std::move(reading_newer);
  if (!newer) {
    co_return std::unexpected(std::move(newer.error()));
  }
  // The older read is given one above newest_id, so that an exclusive bound still takes in the
  // record with that id: 41 gives 42. At the largest 64-bit value adding one would wrap to 0, so
  // that value is passed as it is.
  const std::uint64_t before = input.newest_id == std::numeric_limits<std::uint64_t>::max()
                                   ? input.newest_id
                                   : input.newest_id + 1;
  auto reading_older = mesh::read_older_activity(input.context.read, before,
                                                 std::numeric_limits<std::uint64_t>::max());
  auto older = co_await std::move(reading_older);
  if (!older) {
    co_return std::unexpected(std::move(older.error()));
  }
  std::vector<proto::AuditEntry> entries = std::move(*newer);
  std::move(older->entries.begin(), older->entries.end(), std::back_inserter(entries));
  // The context is copied, not moved, because its blocking executor is needed again for the file
  // write.
  auto checking = check_activity_entries(std::move(entries), input.context);
  auto checked = co_await std::move(checking);
  if (!checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  std::vector<ActivityItem> items = std::move(*checked);
  // Names must be filled before filtering. The filter and the search compare them, and an item
  // about to be dropped may be the one that carries the name for a peer.
  fill_unknown_peers(items);
  const ActivityMatcher matches(input.filter);
  std::erase_if(items, [&](const ActivityItem& item) {
    return !matches(item, input.people, input.failures, input.now_ms);
  });
  std::stable_sort(items.begin(), items.end(), newest_first);
  if (!input.folder) {
    co_return std::unexpected(base::Error(std::string(NO_DOWNLOADS_FOLDER)));
  }
  const std::filesystem::path path = *input.folder / activity_export_name(input.stamp);
  std::vector<mesh::ActivityExportRow> rows;
  rows.reserve(items.size());
  for (const ActivityItem& item : items) {
    rows.push_back(export_row(item));
  }
  std::vector<mesh::Entry> people;
  for (const proto::User& user : input.people) {
    people.push_back({.email = user.email, .name = user.name});
  }
  std::unordered_set<std::uint64_t> broken;
  for (const auto& [id, text] : input.failures) {
    broken.insert(id);
  }
  // Counted before the next statement moves rows into the job; afterwards the size could no longer
  // be relied on.
  const std::size_t count = rows.size();
  auto writing = base::run_blocking(
      input.context.blocking,
      [path, rows = std::move(rows), people = std::move(people), broken = std::move(broken)] {
        return mesh::export_activity_csv(path, rows, people, broken);
      });
  base::Result<void> written = co_await std::move(writing);
  if (!written) {
    co_return std::unexpected(std::move(written.error()));
  }
  co_return fmt::format("{} saved to {}", kit::count_with_noun(count, "record", "records"),
                        path.string());
}

// now_ms fixes the start of the time window in the query, so a context kept for long still asks
// from the old start. machines stays empty when there is no keeper or it knows no rules, and the
// signature check receives it that way.
ActivityReadContext activity_read_context(const mesh::RulesAsker& asker,
                                          const ActivityFilter& filter, std::uint64_t now_ms,
                                          boost::asio::any_io_executor blocking) {
  std::optional<mesh::RulesMachineIds> machines;
  if (asker.keeper) {
    if (const auto known = asker.keeper->known()) {
      machines = mesh::rules_machine_ids(known->document.devices);
    }
  }
  mesh::ControlTarget target{asker.node, asker.control, ACTIVITY_CONNECT_LIMIT};
  return {{activity_query_of(filter, now_ms), asker.control.id,
           mesh::control_audit_pages(std::move(target))},
          std::move(machines),
          std::move(blocking)};
}

} // namespace quorvel::desktop
