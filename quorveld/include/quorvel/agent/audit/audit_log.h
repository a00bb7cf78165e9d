#pragma once
// The machine's audit log: every event that the agent serves or refuses becomes one record,
// numbered within its log, chained to the record before by hash, signed with the device key,
// written as one line of `audit.log` and forced to disk before the append returns. The
// newest records also stay in memory, from where the control-plane link ships them.
//
// Signatures are the short Ed25519 form; once the control plane asks for post-quantum
// records, a checkpoint (the full form, with ML-DSA-65) comes first and then at most once a
// minute. The file is rotated to `audit.log.1` at 16 MiB; the chain goes on across it.
//
// Refusals are recorded at most once a minute per peer and kind of event, with a count (see
// RefusalWindows); accepted work is recorded every time.
//
// Appending never fails towards its caller: a file that cannot be written is a warning in the
// agent's log, and the record is still numbered, kept and shipped (the file's chain then shows
// the gap). Any thread may append; one lock orders appends and the shipper's selection.

#include "quorvel/agent/audit/audit_line.h"
#include "quorvel/agent/audit/refusal_windows.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/proto/audit_record.h"

#include "quorvel/sys/data_file.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view AUDIT_LOG_FILE = "audit.log";
// Appended to the log's path for its rotated predecessor.
inline constexpr std::string_view ROTATED_AUDIT_LOG_SUFFIX = ".1";
inline constexpr std::uint64_t AUDIT_ROTATE_BYTES = 16 * 1024 * 1024;
inline constexpr std::uint64_t AUDIT_CHECKPOINT_INTERVAL_MS = 60000;
// What stays in memory for shipping: at most this many records and, beyond the newest one,
// this many bytes of lines.
inline constexpr std::size_t AUDIT_RECENT_RECORDS = 4096;
inline constexpr std::uint64_t AUDIT_RECENT_BYTES = 4 * 1024 * 1024;
// Limits of the texts of events.
inline constexpr std::size_t AUDIT_TEXT_LIMIT = 4096;
inline constexpr std::size_t AUDIT_ARGUMENT_LIMIT = 8192;
inline constexpr std::size_t AUDIT_ARGUMENTS_BUDGET = 24576;
inline constexpr std::size_t AUDIT_ARGUMENT_OVERHEAD = 8;

// Warnings of the log, "{}" the error.
inline constexpr std::string_view AUDIT_ROTATE_FAILED = "rotating the audit log: {}";
inline constexpr std::string_view AUDIT_REOPEN_FAILED =
    "reopening the audit log after rotation: {}";
inline constexpr std::string_view AUDIT_WRITE_FAILED = "writing the audit log: {}";
inline constexpr std::string_view AUDIT_BAD_LINES =
    "audit log has lines that do not verify; run `quorveld audit --verify`";
// The context of a failure to open the log at start; "{}" is the path.
inline constexpr std::string_view OPENING_AUDIT_LOG = "opening the audit log {}";

// Problems of a line that reads as JSON but not as a record.
inline constexpr std::string_view NOT_A_RECORD = "not a record: {}";
inline constexpr std::string_view BAD_LOG_ID = "log id: {}";
inline constexpr std::string_view BAD_PREV = "prev is not a 32-byte hex hash";
inline constexpr std::string_view BAD_PEER = "peer is not a 32-byte hex ID";
inline constexpr std::string_view HASH_MISMATCH = "the record does not match its hash";
inline constexpr std::string_view SIG_NOT_HEX = "the signature is not hex";

// A shippable record and the length of its line in the file, without the line feed.
struct RecentRecord {
  proto::SignedRecord record;
  std::uint64_t line_length = 0;
};

// The newest records, oldest first, within the limits above; never drops the newest.
struct Recent {
  std::deque<RecentRecord> records;
  std::uint64_t bytes = 0;

  void push(RecentRecord record);
};

// What reading one line gives: the record, or why the line is not one.
struct AuditLineRead {
  std::variant<proto::SignedRecord, std::string> outcome;
  std::uint64_t line_length = 0;

  const proto::SignedRecord* record() const { return std::get_if<proto::SignedRecord>(&outcome); }
  const std::string* problem() const { return std::get_if<std::string>(&outcome); }
};

class Audit {
public:
  // The part of the log under its lock.
  struct State {
    // Open for appending; none when it could not be (re)opened or the log has no file.
    std::optional<sys::DataFile> file;
    // The file's length as this log counts it.
    std::uint64_t file_bytes = 0;
    // None for a log kept only in memory.
    std::optional<std::filesystem::path> path;
    // Below 2^63.
    std::uint64_t log = 0;
    std::optional<proto::AuditRecord> last;
    Recent recent;
    // `time_ms` of the newest checkpoint of this log.
    std::optional<std::uint64_t> checkpoint_ms;
  };

  // `clock` gives the records' times and must outlive the log.
  Audit(mesh::SigningKeys keys, State state, const base::Clock& clock);

  // A log that keeps its records only in memory, signed by a fresh key, with a new
  // identifier: the agent's placeholder until its log file is open. Fails (kind Other) only
  // when OpenSSL does.
  static base::Result<std::shared_ptr<Audit>> in_memory(const base::Clock& clock);

  // Numbers, chains, signs, writes and keeps one event; see the header comment. Blocks on
  // the lock and on the disk.
  void append(std::optional<proto::EndpointId> peer, proto::AuditEvent event);

  // Appends the records of counted refusals whose minute has ended. Every append does so
  // first; `reports` is how the log asks to be called at the instant a minute ends, so that
  // the count is recorded then even when nothing else is appended. Set once, before the log is
  // shared; it runs after the append that needs it, without the lock.
  void append_due_refusals();
  void set_refusal_reports(std::function<void(base::Clock::time_point)> reports) {
    refusal_reports_ = std::move(reports);
  }

  // Checkpoints are made from now on; set by the control-plane link.
  void set_post_quantum(bool on) { post_quantum_.store(on); }

  // `seq` of the newest record, 0 while there is none; set after each append.
  const base::WatchValue<std::uint64_t>& latest() const { return latest_; }

  // What a caller may look at: the identifier, the newest record and the file's count.
  std::uint64_t log_id() const;
  std::optional<proto::AuditRecord> last_record() const;
  std::uint64_t file_bytes() const;
  std::optional<std::filesystem::path> path() const;

  // Calls `use(state)` under the lock; for the shipper's selection from memory.
  template <class Use> auto with_state(Use&& use) const {
    std::lock_guard lock(mu_);
    return use(static_cast<const State&>(state_));
  }

private:
  void rotate_locked();                     // needs mu_
  void write_line_locked(std::string line); // needs mu_
  // The new record's `seq`.
  std::uint64_t append_locked(std::optional<proto::EndpointId> peer,
                              proto::AuditEvent event); // needs mu_
  // The `seq` of the last record appended, 0 when none was.
  std::uint64_t append_due_refusals_locked(base::Clock::time_point now); // needs mu_

  mesh::SigningKeys keys_;
  const base::Clock& clock_;
  mutable std::mutex mu_;
  State state_;             // guarded by mu_
  RefusalWindows refusals_; // guarded by mu_
  std::function<void(base::Clock::time_point)> refusal_reports_;
  base::WatchValue<std::uint64_t> latest_{0};
  std::atomic<bool> post_quantum_{false};
};

// Makes `log` record the counted refusals of each minute when it ends: a task on `executor`
// waits for it on `clock`, which must outlive the log. Without this, they are recorded with
// the next append after the minute.
void report_refusals_on_time(const std::shared_ptr<Audit>& log,
                             boost::asio::any_io_executor executor, base::Clock& clock);

// `log.append(peer, event)`.
void append_audit_record(Audit& log, std::optional<proto::EndpointId> peer,
                         proto::AuditEvent event);

// `text` unchanged when it has at most `limit` bytes; else its first bytes up to the last
// character boundary at or below `limit`, then " [cut; N bytes, blake3 H]" with the full
// length and the BLAKE3 of the whole text.
std::string clamp_audit_text(std::string text, std::size_t limit);

// The event with its long texts clamped, as it is hashed, signed, written and shipped. Texts
// that are not UTF-8 have each bad byte replaced by U+FFFD first, so the record can be
// encoded and read back.
proto::AuditEvent clamp_audit_event(proto::AuditEvent event);

// One line of the file (without its line feed) read as a record; never fails otherwise. The
// hash is recomputed (`proto::hash_audit_record`) and must be the line's, in lower case; the
// signature is not checked here.
AuditLineRead read_audit_line(std::string_view line);

// The record that a read line holds, or the problem of its texts.
std::variant<proto::SignedRecord, std::string> line_to_signed_record(const Line& line);

// The 32 bytes spelt by exactly 64 hexadecimal digits of either case.
std::optional<std::array<std::uint8_t, 32>> parse_hex32(std::string_view text);

// Opens the log at `path` for the agent: the newest good record is chained from, the newest
// records are kept for shipping, a log without a good record gets a new identifier, and the
// file is opened for appending (created when missing). A last line without its line feed gets
// one, so the next record starts a line of its own. Bad lines are counted and warned about
// once. Fails with the system's error when an existing file cannot be read or the file cannot
// be opened for appending.
base::Result<std::shared_ptr<Audit>> open_audit_log(const std::filesystem::path& path,
                                                    const mesh::DeviceKey& key,
                                                    const base::Clock& clock);

// Every line of the file at `path` through `read_audit_line`, in file order. Fails with the
// system's error of opening or reading.
base::Result<std::vector<AuditLineRead>> open_audit_file(const std::filesystem::path& path);

// Where the lines of an audit file come from: fills the buffer and gives how many bytes it
// filled, 0 at the end.
using AuditChunkReader = std::function<base::Result<std::size_t>(std::span<std::uint8_t>)>;

// The lines that were read, through `read_audit_line`, and the error that ended the reading
// early, if one did: the whole lines before it are kept, a line it cut is not.
struct AuditLinesRead {
  std::vector<AuditLineRead> lines;
  std::optional<base::Error> failure;
};

AuditLinesRead read_audit_lines(const AuditChunkReader& read);
// The same for the file at `path`; failing to open it is the failure.
AuditLinesRead read_audit_file(const std::filesystem::path& path);

// The lines of `content`: split at line feeds, the last line without one kept, no empty line
// after a final line feed.
std::vector<std::string_view> split_audit_lines(std::string_view content);

} // namespace quorvel::agent
