#include "quorvel/agent/audit/audit_shipping.h"

#include "quorvel/base/log.h"
#include "quorvel/base/saturating.h"

#include <fmt/format.h>

#include <system_error>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

const base::log::Logger& shipping_logger() {
  static const base::log::Logger logger{"quorveld::audit"};
  return logger;
}

// The readable records of one file, appended to `out`; a read error ends the file with what
// was read so far.
void read_records(const fs::path& path, std::string_view warning, std::deque<RecentRecord>& out) {
  AuditLinesRead lines = read_audit_file(path);
  if (lines.failure) {
    shipping_logger().warn(fmt::runtime(warning), *lines.failure);
  }
  for (AuditLineRead& line : lines.lines) {
    if (auto* record = std::get_if<proto::SignedRecord>(&line.outcome)) {
      out.push_back({std::move(*record), line.line_length});
    }
  }
}

} // namespace

std::vector<proto::SignedRecord>
select_shippable_records(const std::deque<RecentRecord>& candidates, std::uint64_t after_seq,
                         std::size_t most_records, std::uint64_t most_bytes) {
  std::vector<proto::SignedRecord> batch;
  std::uint64_t bytes = 0;
  for (const RecentRecord& candidate : candidates) {
    if (candidate.record.record.seq <= after_seq) {
      continue;
    }
    if (candidate.line_length > AUDIT_SHIP_LINE_LIMIT) {
      shipping_logger()
          .with("seq", candidate.record.record.seq)
          .with("size", candidate.line_length)
          .warn(fmt::runtime(AUDIT_RECORD_TOO_LARGE));
      continue;
    }
    if (batch.size() >= most_records ||
        (!batch.empty() && base::saturating_add(bytes, candidate.line_length) > most_bytes)) {
      break;
    }
    batch.push_back(candidate.record);
    bytes = base::saturating_add(bytes, candidate.line_length);
  }
  return batch;
}

std::vector<proto::SignedRecord> ship_audit_records(const Audit& log, std::uint64_t cursor_log,
                                                    std::uint64_t cursor_seq,
                                                    std::size_t most_records,
                                                    std::uint64_t most_bytes) {
  struct Choice {
    std::uint64_t after = 0;
    std::optional<fs::path> files;
    std::vector<proto::SignedRecord> batch;
  };
  const auto from_memory = [&](const Audit::State& state, std::uint64_t after) {
    return select_shippable_records(state.recent.records, after, most_records, most_bytes);
  };
  Choice choice = log.with_state([&](const Audit::State& state) {
    Choice made;
    made.after = cursor_log == state.log ? cursor_seq : 0;
    const auto& recent = state.recent.records;
    if (!recent.empty() && state.path &&
        base::saturating_add(made.after, 1) < recent.front().record.record.seq) {
      made.files = state.path;
      return made;
    }
    made.batch = from_memory(state, made.after);
    return made;
  });
  if (!choice.files) {
    return std::move(choice.batch);
  }

  std::deque<RecentRecord> candidates;
  fs::path rotated = *choice.files;
  rotated += ROTATED_AUDIT_LOG_SUFFIX;
  std::error_code unreadable;
  const fs::file_status status = fs::status(rotated, unreadable);
  if (!unreadable && status.type() != fs::file_type::not_found) {
    read_records(rotated, READING_ROTATED_AUDIT_LOG, candidates);
  }
  read_records(*choice.files, READING_AUDIT_LOG, candidates);
  auto batch = select_shippable_records(candidates, choice.after, most_records, most_bytes);
  if (!batch.empty()) {
    return batch;
  }
  return log.with_state(
      [&](const Audit::State& state) { return from_memory(state, choice.after); });
}

} // namespace quorvel::agent
