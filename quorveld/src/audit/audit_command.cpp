/*
 * Runs the audit command on the log in a state folder. It either lists the records or, when asked
 * to verify, checks the file with keys derived from the device key. Text for the user goes through
 * the print callback, while failures are returned as errors for the caller to report.
 */
#include "quorvel/agent/audit/audit_command.h"

#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/audit/audit_verify.h"
#include "quorvel/proto/audit_event_text.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/proto/audit_text.h"

#include "quorvel/base/escaped_text.h"
#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <system_error>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

// Six bytes make twelve hex digits, which is the width of the peer column in audit_listing_line;
// change both together.
constexpr std::size_t PEER_PREFIX_BYTES = 6;

base::Result<void> verify(const fs::path& state_folder, const fs::path& path,
                          const std::function<void(std::string_view)>& print) {
  auto key = mesh::load_device_key(state_folder);
  if (!key) {
    return key.error();
  }
  auto keys = audit_keys_of(*key);
  if (!keys) {
    return keys.error();
  }
  auto checked = verify_audit_log_file(path, *keys);
  if (!checked) {
    return std::move(checked).error().context("reading {}", path.string());
  }
  // The findings are printed before the error below is returned, so the user sees the details as
  // well as the totals.
  for (const AuditFinding& finding : checked->findings) {
    print(fmt::format("line {}: {}", finding.line, base::escape_control_chars(finding.text)));
  }
  if (!checked->findings.empty()) {
    return base::Error(fmt::format(fmt::runtime(AUDIT_LINES_HAVE_PROBLEMS),
                                   checked->findings.size(), checked->lines),
                       base::ErrorKind::InvalidData);
  }
  print(fmt::format(fmt::runtime(AUDIT_CHAIN_INTACT), checked->lines, path.string()));
  return base::ok();
}

} // namespace

std::string audit_listing_line(const proto::AuditRecord& record) {
  const std::string peer =
      record.peer ? base::to_hex(base::ByteView(record.peer->bytes()).first(PEER_PREFIX_BYTES))
                  : std::string("-");
  return fmt::format("{:>6}  {}Z  {:<12}  {}", record.seq, proto::format_time_utc(record.time_ms),
                     peer,
                     base::escape_control_chars(proto::describe_activity_event(record.event)));
}

base::Result<void> run_audit_command(const fs::path& state_folder, const AuditCommand& command,
                                     const std::function<void(std::string_view)>& print) {
  const fs::path path = state_folder / AUDIT_LOG_FILE;
  std::error_code unreadable;
  const fs::file_status status = fs::status(path, unreadable);
  // Having no log yet counts as success, and is settled before a key is loaded.
  if (unreadable || status.type() == fs::file_type::not_found) {
    print(fmt::format(fmt::runtime(NO_AUDIT_LOG_YET), path.string()));
    return base::ok();
  }
  if (command.verify) {
    return verify(state_folder, path, print);
  }
  auto lines = open_audit_file(path);
  if (!lines) {
    return std::move(lines).error().context("reading {}", path.string());
  }
  std::size_t first = 0;
  // A tail of 0 lists everything. With 10 lines, a tail of 3 starts at index 7; a tail of 20 skips
  // the subtraction, which would wrap, and starts at 0.
  if (command.tail > 0 && lines->size() >= command.tail) {
    first = lines->size() - command.tail;
  }
  for (std::size_t i = first; i < lines->size(); ++i) {
    const AuditLineRead& line = (*lines)[i];
    // An unreadable line counts towards the tail and is shown in its place among the records.
    if (const std::string* problem = line.problem()) {
      print(fmt::format(fmt::runtime(AUDIT_UNREADABLE_LINE), base::escape_control_chars(*problem)));
    } else {
      print(audit_listing_line(line.record()->record));
    }
  }
  return base::ok();
}

} // namespace quorvel::agent
