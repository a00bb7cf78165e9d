/*
 * Keeps a hash-chained, signed audit log in memory and, if it has a path, in a file that is
 * rotated by size. An append takes the lock, adds any refusal summaries that are due, then
 * numbers, clamps, hashes, signs and writes the new record. The newest sequence number is
 * announced after the lock is released. open_audit_log rebuilds the state from the lines it can
 * read, so numbering and chain go on after a restart. The reading functions turn lines back into
 * records and recompute their hashes, but do not verify signatures.
 */
#include "quorvel/agent/audit/audit_log.h"

#include "quorvel/agent/printing/printed_texts.h"

#include "quorvel/mesh/audit/audit_signature.h"
#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/crypto/blake3.h"
#include "quorvel/crypto/random.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/saturating.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/pfr/core.hpp>
#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using base::Result;
using proto::AuditEvent;
using proto::AuditRecord;
using proto::Outcome;

const base::log::Logger& audit_logger() {
  static const base::log::Logger logger{"quorveld::audit"};
  return logger;
}

constexpr std::size_t READ_BUFFER_BYTES = 8192;

fs::path rotated_path(const fs::path& path) {
  // += adds the suffix to the file name itself, so the rotated file lies beside the log; /= would
  // make it a child of the log's path.
  fs::path rotated = path;
  rotated += ROTATED_AUDIT_LOG_SUFFIX;
  return rotated;
}

// A new log identifier below 2^63, from the system's random source.
std::uint64_t new_log_id() {
  std::array<std::uint8_t, 8> bytes{};
  crypto::random_bytes(bytes);
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    id |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  }
  return id >> 1;
}

// write_string copies bytes of 0x80 and above unchanged, so invalid UTF-8 has to be replaced
// before a text gets there.
void make_valid(std::string& text) {
  text = replace_invalid_utf8(std::move(text));
}
void make_valid(std::optional<std::string>& text) {
  if (text) {
    make_valid(*text);
  }
}
void make_valid(std::vector<std::string>& texts) {
  for (std::string& text : texts) {
    make_valid(text);
  }
}
void make_valid(Outcome& outcome) {
  std::visit([](auto& kind) { make_valid(boost::pfr::get<0>(kind)); }, outcome.value);
}
// Takes fields without text, such as numbers and flags. A new field type that holds text would
// also land here and stay unrepaired until it has its own overload.
template <class Other> void make_valid(Other&) {}

void clamp(std::string& text) {
  text = clamp_audit_text(std::move(text), AUDIT_TEXT_LIMIT);
}
void clamp(Outcome& outcome) {
  std::visit([](auto& kind) { clamp(boost::pfr::get<0>(kind)); }, outcome.value);
}

std::string hash_hex(base::ByteView bytes) {
  return base::to_hex(crypto::blake3(bytes));
}

// Keeps arguments from the front while the budget lasts and replaces the rest with one entry. If
// two of five fit, the list becomes those two and "[3 more arguments, blake3 ...]". Keeping stops
// at the first one that does not fit, even if a later one would.
void clamp_arguments(std::vector<std::string>& argv) {
  std::size_t budget = AUDIT_ARGUMENTS_BUDGET;
  std::size_t kept = 0;
  for (; kept < argv.size(); ++kept) {
    const std::size_t cost =
        std::min(argv[kept].size(), AUDIT_ARGUMENT_LIMIT) + AUDIT_ARGUMENT_OVERHEAD;
    if (cost > budget) {
      break;
    }
    budget -= cost;
    argv[kept] = clamp_audit_text(std::move(argv[kept]), AUDIT_ARGUMENT_LIMIT);
  }
  if (kept == argv.size()) {
    return;
  }
  crypto::Blake3 hasher = crypto::Blake3::hasher();
  for (std::size_t i = kept; i < argv.size(); ++i) {
    // The length goes into the hash before the bytes, so the split between arguments counts: "ab",
    // "c" and "a", "bc" hash differently. It is written as eight bytes, lowest first, whatever the
    // machine's byte order.
    std::array<std::uint8_t, 8> length{};
    const std::uint64_t size = argv[i].size();
    for (std::size_t b = 0; b < length.size(); ++b) {
      length[b] = static_cast<std::uint8_t>(size >> (8 * b));
    }
    hasher.update(length);
    hasher.update(base::as_bytes(argv[i]));
  }
  // Must be taken before resize, which changes the size it is computed from.
  const std::size_t replaced = argv.size() - kept;
  argv.resize(kept);
  argv.push_back(
      fmt::format("[{} more arguments, blake3 {}]", replaced, base::to_hex(hasher.finalize())));
}

// std::visit picks the overload for the kind. The Bare template catches kinds that have none, so a
// new kind with text compiles without a warning but is not clamped until an overload is added.
struct Clamper {
  void operator()(AuditEvent::Denied& e) const { clamp(e.request); }
  void operator()(AuditEvent::Exec& e) const {
    if (e.cwd) {
      clamp(*e.cwd);
    }
    clamp(e.outcome);
    clamp_arguments(e.argv);
  }
  void operator()(AuditEvent::ShellStart& e) const {
    clamp(e.program);
    clamp(e.outcome);
  }
  void operator()(AuditEvent::Stat& e) const { path_and_outcome(e); }
  void operator()(AuditEvent::List& e) const { path_and_outcome(e); }
  void operator()(AuditEvent::Download& e) const { path_and_outcome(e); }
  void operator()(AuditEvent::Upload& e) const { path_and_outcome(e); }
  void operator()(AuditEvent::ScreenStart& e) const { clamp(e.outcome); }
  void operator()(AuditEvent::ScreenEnd& e) const { clamp(e.reason); }
  void operator()(AuditEvent::PortClose& e) const { clamp(e.reason); }
  void operator()(AuditEvent::NetworkEnd& e) const { clamp(e.reason); }
  void operator()(AuditEvent::DeviceOpen& e) const {
    clamp(e.port);
    clamp(e.outcome);
  }
  void operator()(AuditEvent::DeviceClose& e) const {
    clamp(e.port);
    clamp(e.reason);
  }
  void operator()(AuditEvent::UsbImport& e) const {
    clamp(e.busid);
    clamp(e.device);
    clamp(e.outcome);
  }
  void operator()(AuditEvent::UsbRelease& e) const {
    clamp(e.busid);
    clamp(e.reason);
  }
  void operator()(AuditEvent::RunAsPassword& e) const {
    clamp(e.account);
    clamp(e.outcome);
  }
  // The texts of the other kinds are short by nature, and clamped all the same so that no
  // record grows past what can be shipped.
  void operator()(AuditEvent::ShellAttach& e) const { clamp(e.session); }
  void operator()(AuditEvent::ShellEnd& e) const {
    clamp(e.session);
    clamp(e.reason);
  }
  void operator()(AuditEvent::Control& e) const { clamp(e.action); }
  void operator()(AuditEvent::PortOpen& e) const { clamp(e.outcome); }
  void operator()(AuditEvent::NetworkUse& e) const { clamp(e.outcome); }
  void operator()(AuditEvent::SubnetUse& e) const { clamp(e.outcome); }
  void operator()(AuditEvent::ExitUse& e) const { clamp(e.outcome); }
  template <class Bare> void operator()(Bare&) const {}

  template <class Kind> static void path_and_outcome(Kind& e) {
    clamp(e.path);
    clamp(e.outcome);
  }
};

Line line_of(const proto::SignedRecord& signed_record, const std::array<std::uint8_t, 32>& hash) {
  const AuditRecord& record = signed_record.record;
  Line line;
  // Sixteen lowercase digits with leading zeros: 255 is written as 00000000000000ff.
  line.log = fmt::format("{:016x}", record.log);
  line.seq = record.seq;
  line.time_ms = record.time_ms;
  line.prev = base::to_hex(record.prev);
  line.hash = base::to_hex(hash);
  if (record.peer) {
    line.peer = base::to_hex(record.peer->bytes());
  }
  line.event = record.event;
  line.sig = base::to_hex(signed_record.sig);
  return line;
}

std::optional<unsigned> hex_value(char c) {
  const int value = base::hex_digit_value(c);
  return value < 0 ? std::nullopt : std::optional<unsigned>(static_cast<unsigned>(value));
}

// The log id as an unsigned hexadecimal number, or the reason it is not one.
std::variant<std::uint64_t, std::string_view> parse_log_id(std::string_view text) {
  if (text.empty()) {
    return std::string_view("cannot parse integer from empty string");
  }
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) {
      return std::string_view("invalid digit found in string");
    }
  }
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : text) {
    const auto digit = hex_value(c);
    if (!digit) {
      return std::string_view("invalid digit found in string");
    }
    // True when the top four bits are in use and the shift would lose them. Sixteen digits always
    // fit, as fifteen f's just reach the bound; a seventeenth is too many unless there are leading
    // zeros.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
      // Noted rather than returned, so an invalid digit further on is still the fault that gets
      // reported.
      too_large = true;
    }
    value = (value << 4) | *digit;
  }
  if (too_large) {
    return std::string_view("number too large to fit in target type");
  }
  return value;
}

// Accepts upper and lower case. An odd number of digits is refused; an empty text gives no bytes
// and is not an error.
std::optional<base::Bytes> parse_any_case_hex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  base::Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto high = hex_value(text[i]);
    const auto low = hex_value(text[i + 1]);
    if (!high || !low) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>((*high << 4) | *low));
  }
  return bytes;
}

// Calls `visit(line)` for each line of the file, read through a buffer. Fails with the
// system's error of opening or reading; `visit` has seen the lines before a read error.
// Hands each whole line to `visit`; a failing read ends it before a line it cut is visited.
template <class Visit>
Result<void> for_each_line(const AuditChunkReader& read_chunk, Visit&& visit) {
  std::array<std::uint8_t, READ_BUFFER_BYTES> buffer{};
  // Holds the start of a line whose end has not been read yet. Chunks "ab" and "c\nd" visit "abc"
  // at the line feed and "d" at the end.
  std::string pending;
  while (true) {
    auto read = read_chunk(buffer);
    if (!read) {
      return read.error();
    }
    if (*read == 0) {
      break;
    }
    const std::string_view chunk = base::as_text(base::ByteView(buffer).first(*read));
    std::size_t start = 0;
    while (true) {
      const std::size_t feed = chunk.find('\n', start);
      if (feed == std::string_view::npos) {
        pending.append(chunk.substr(start));
        break;
      }
      if (pending.empty()) {
        // This view points into the buffer, which the next read overwrites, so visit must copy
        // what it wants to keep.
        visit(chunk.substr(start, feed - start));
      } else {
        pending.append(chunk.substr(start, feed - start));
        visit(std::string_view(pending));
        pending.clear();
      }
      start = feed + 1;
    }
  }
  // A last line without a line feed is visited too, while a file that ends with one gives no extra
  // empty line.
  if (!pending.empty()) {
    visit(std::string_view(pending));
  }
  return base::ok();
}

template <class Visit> Result<void> for_each_file_line(const fs::path& path, Visit&& visit) {
  auto file = sys::DataFile::open_for_reading(path);
  if (!file) {
    return file.error();
  }
  auto read = [&file](std::span<std::uint8_t> buffer) {
    return file->read(buffer);
  };
  return for_each_line(read, std::forward<Visit>(visit));
}

// Whether the file's last byte is a line feed; true for an empty file or one that cannot be
// read, where nothing is to be mended.
bool ends_with_line_feed(const fs::path& path, std::uint64_t length) {
  if (length == 0) {
    return true;
  }
  auto file = sys::DataFile::open_for_reading(path);
  if (!file || !file->seek(length - 1)) {
    return true;
  }
  std::array<std::uint8_t, 1> last{};
  auto read = file->read(last);
  return !read || *read != 1 || last[0] == '\n';
}

} // namespace

// Drops records from the front until both the count and the byte total are within limits. The
// newest record stays even when it alone exceeds the byte limit.
void Recent::push(RecentRecord record) {
  // The length must be read before the record is moved into the list.
  bytes = base::saturating_add(bytes, record.line_length);
  records.push_back(std::move(record));
  while (records.size() > 1 &&
         (records.size() > AUDIT_RECENT_RECORDS || bytes > AUDIT_RECENT_BYTES)) {
    bytes -= records.front().line_length;
    records.pop_front();
  }
}

std::string clamp_audit_text(std::string text, std::size_t limit) {
  if (text.size() <= limit) {
    return text;
  }
  // Back up to the start of the character that crosses the limit.
  std::size_t cut = limit;
  // Bytes of the form 10xxxxxx continue a UTF-8 character. With limit 4 and "abc" followed by a
  // three-byte character, byte 4 is a continuation and byte 3 is the start, so the cut falls at 3
  // and no half character remains. text[cut] is in range because the text is longer than the
  // limit.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  std::string clamped = text.substr(0, cut);
  // The length and hash are those of the whole text, so a full copy found elsewhere can be matched
  // to the record. This note comes on top of the limit.
  fmt::format_to(std::back_inserter(clamped), " [cut; {} bytes, blake3 {}]", text.size(),
                 hash_hex(base::as_bytes(text)));
  return clamped;
}

AuditEvent clamp_audit_event(AuditEvent event) {
  // Repair comes before clamping: the cut relies on well-formed continuation bytes, and
  // replacement can change the length. The size and hash in a cut note therefore describe the
  // repaired text.
  std::visit(
      [](auto& kind) { boost::pfr::for_each_field(kind, [](auto& field) { make_valid(field); }); },
      event.value);
  std::visit(Clamper{}, event.value);
  return event;
}

// latest_ is set from state_, so state_ must be declared before it in the class. Records are
// numbered from 1, which leaves 0 to mean that there are none.
Audit::Audit(mesh::SigningKeys keys, State state, const base::Clock& clock)
    : keys_(std::move(keys)), clock_(clock), state_(std::move(state)),
      latest_(state_.last ? state_.last->seq : 0) {}

// Leaves path and file unset, so records are signed with a fresh key and kept in memory without
// being written.
Result<std::shared_ptr<Audit>> Audit::in_memory(const base::Clock& clock) {
  auto key = mesh::DeviceKey::generate();
  if (!key) {
    return key.error();
  }
  auto keys = mesh::device_signing_keys(*key);
  if (!keys) {
    return keys.error();
  }
  State state;
  state.log = new_log_id();
  return std::make_shared<Audit>(std::move(*keys), std::move(state), clock);
}

void Audit::append(std::optional<proto::EndpointId> peer, AuditEvent event) {
  std::optional<base::Clock::time_point> report_at;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    const base::Clock::time_point now = clock_.now();
    // Summaries that are due go in first, so they stand in the log before the event that follows
    // them.
    seq = append_due_refusals_locked(now);
    bool record = true;
    // A refusal may be merely counted; the window's verdict says whether to record it now and when
    // a summary is wanted.
    if (is_refusal(event)) {
      const RefusalWindows::Verdict verdict = refusals_.note(peer, event, now);
      record = verdict.record_now;
      report_at = verdict.report_at;
    }
    if (record) {
      seq = append_locked(peer, std::move(event));
    }
  }
  // Done after the block has released mu_, as is the callback below, so whatever they set off can
  // take the lock again.
  if (seq != 0) {
    latest_.set(seq);
  }
  if (report_at && refusal_reports_) {
    refusal_reports_(*report_at);
  }
}

void Audit::append_due_refusals() {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    seq = append_due_refusals_locked(clock_.now());
  }
  if (seq != 0) {
    latest_.set(seq);
  }
}

// The caller must hold mu_. Returns the number of the last record added, or 0 if nothing was due,
// which callers take as nothing to announce.
std::uint64_t Audit::append_due_refusals_locked(base::Clock::time_point now) {
  std::uint64_t seq = 0;
  for (auto& [peer, event] : refusals_.take_due(now)) {
    seq = append_locked(peer, std::move(event));
  }
  return seq;
}

// The caller must hold mu_: the number, the previous hash and the write have to belong together,
// or two records could claim the same place in the chain.
std::uint64_t Audit::append_locked(std::optional<proto::EndpointId> peer, AuditEvent event) {
  std::uint64_t seq = 0;
  {
    AuditRecord record;
    record.log = state_.log;
    record.seq = state_.last ? state_.last->seq + 1 : 1;
    record.time_ms = clock_.unix_time_ms();
    if (state_.last) {
      record.prev = proto::hash_audit_record(*state_.last);
    }
    record.peer = peer;
    // Clamped before hashing, so that the hash covers the text that is written and can be
    // recomputed from the line.
    record.event = clamp_audit_event(std::move(event));

    bool checkpoint = false;
    // Decides between a full and a short signature. After a first checkpoint the interval alone
    // decides; before it, a full signature waits until post_quantum_ is set.
    if (state_.checkpoint_ms) {
      // A clock set back counts as no time passed. With a checkpoint at 5000 and a record at 4000,
      // plain unsigned subtraction would wrap to a huge value and force a checkpoint.
      const std::uint64_t since =
          record.time_ms > *state_.checkpoint_ms ? record.time_ms - *state_.checkpoint_ms : 0;
      checkpoint = since >= AUDIT_CHECKPOINT_INTERVAL_MS;
    } else {
      checkpoint = post_quantum_.load();
    }
    if (checkpoint) {
      state_.checkpoint_ms = record.time_ms;
    }

    const auto hash = proto::hash_audit_record(record);
    auto sig = mesh::sign_activity_record(keys_, record,
                                          checkpoint ? mesh::AuditSignatureForm::Full
                                                     : mesh::AuditSignatureForm::Short);
    proto::SignedRecord signed_record{record, {}};
    if (sig) {
      signed_record.sig = std::move(*sig);
    } else {
      // An unsigned record is still kept: verification reports it as not signed.
      audit_logger().warn("signing an audit record: {}", sig.error());
    }
    std::string line = line_text(line_of(signed_record, hash));
    // Measured before the line is moved away and without its line feed, which is also how
    // read_audit_line measures it, so Recent counts alike before and after a restart.
    const std::uint64_t line_length = line.size();

    // Checked before writing, so a record is not split between files and the old file may pass the
    // limit by its last record. The chain runs on: the first record of the new file refers to the
    // last one of the rotated file.
    if (state_.path && state_.file_bytes >= AUDIT_ROTATE_BYTES) {
      rotate_locked();
    }
    write_line_locked(std::move(line));

    state_.last = record;
    state_.recent.push({std::move(signed_record), line_length});
    seq = record.seq;
  }
  return seq;
}

void report_refusals_on_time(const std::shared_ptr<Audit>& log,
                             boost::asio::any_io_executor executor, base::Clock& clock) {
  log->set_refusal_reports(
      [weak = std::weak_ptr<Audit>(log), executor, &clock](base::Clock::time_point at) {
        // The coroutine gets its values as parameters because those are copied into its frame.
        // Captures would live in this local lambda, which is gone before the wait ends.
        auto report = [](std::weak_ptr<Audit> weak, base::Clock& clock,
                         base::Clock::time_point at) -> boost::asio::awaitable<Result<void>> {
          if (auto waited = co_await clock.wait_until(at); !waited) {
            co_return std::move(waited.error());
          }
          // If the log was destroyed during the wait, there is nothing left to report.
          if (std::shared_ptr<Audit> log = weak.lock()) {
            log->append_due_refusals();
          }
          co_return base::ok();
        };
        base::spawn(executor, "audit refusal report", report(weak, clock, at),
                    [](const Result<void>&) {});
      });
}

void Audit::rotate_locked() {
  // Closed before the rename, since some systems refuse to rename an open file.
  state_.file.reset();
  const fs::path& path = *state_.path;
  std::error_code renamed;
  fs::rename(path, rotated_path(path), renamed);
  // A failed rename does not stop logging: the same file is opened again and appended to. Its size
  // is still at the limit, so the next append tries to rotate again.
  if (renamed) {
    audit_logger().warn(fmt::runtime(AUDIT_ROTATE_FAILED), renamed.message());
  }
  auto reopened = sys::DataFile::open_for_appending(path);
  // file_bytes keeps its old value here, so the next append comes back to this method and tries to
  // open the file again. Until that works, records stay in memory.
  if (!reopened) {
    audit_logger().warn(fmt::runtime(AUDIT_REOPEN_FAILED), reopened.error());
    return;
  }
  // Asks for the length instead of assuming 0, because after a failed rename the file still has
  // its old content.
  state_.file_bytes = reopened->length().value_or(0);
  state_.file = std::move(*reopened);
}

void Audit::write_line_locked(std::string line) {
  // No file is normal for a log in memory, and also follows a failed reopening.
  if (!state_.file) {
    return;
  }
  line.push_back('\n');
  // Line and line feed go out in one call and are synced before they are counted, so a record is
  // handed to the disk before append returns. A failure is logged and not passed to the caller.
  auto written = state_.file->write_all(base::as_bytes(line));
  if (written) {
    written = state_.file->sync();
  }
  if (!written) {
    audit_logger().warn(fmt::runtime(AUDIT_WRITE_FAILED), written.error());
    return;
  }
  state_.file_bytes = base::saturating_add(state_.file_bytes, line.size());
}

std::uint64_t Audit::log_id() const {
  std::lock_guard lock(mu_);
  return state_.log;
}

std::optional<AuditRecord> Audit::last_record() const {
  // Returns a copy made under the lock, as another thread may replace the record right afterwards.
  std::lock_guard lock(mu_);
  return state_.last;
}

std::uint64_t Audit::file_bytes() const {
  std::lock_guard lock(mu_);
  return state_.file_bytes;
}

std::optional<fs::path> Audit::path() const {
  std::lock_guard lock(mu_);
  return state_.path;
}

void append_audit_record(Audit& log, std::optional<proto::EndpointId> peer, AuditEvent event) {
  log.append(std::move(peer), std::move(event));
}

std::optional<std::array<std::uint8_t, 32>> parse_hex32(std::string_view text) {
  // Exactly 64 digits give 32 bytes, which is what makes the copy into the fixed array fit.
  if (text.size() != 64) {
    return std::nullopt;
  }
  auto bytes = parse_any_case_hex(text);
  if (!bytes) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Returns the record, or the text of the first problem found. It judges a line by itself: whether
// prev matches the record before it is not looked at.
std::variant<proto::SignedRecord, std::string> line_to_signed_record(const Line& line) {
  proto::SignedRecord signed_record;
  AuditRecord& record = signed_record.record;
  const auto log = parse_log_id(line.log);
  if (const auto* reason = std::get_if<std::string_view>(&log)) {
    return fmt::format(fmt::runtime(BAD_LOG_ID), *reason);
  }
  record.log = std::get<std::uint64_t>(log);
  record.seq = line.seq;
  record.time_ms = line.time_ms;
  const auto prev = parse_hex32(line.prev);
  if (!prev) {
    return std::string(BAD_PREV);
  }
  record.prev = *prev;
  if (line.peer) {
    const auto peer = parse_hex32(*line.peer);
    if (!peer) {
      return std::string(BAD_PEER);
    }
    record.peer = proto::EndpointId(*peer);
  }
  record.event = line.event;
  // The recomputed hash is in lowercase and compared as text, so a stored hash in uppercase does
  // not match, while prev, peer and sig are read in either case. A changed field is found here,
  // before sig is decoded.
  if (base::to_hex(proto::hash_audit_record(record)) != line.hash) {
    return std::string(HASH_MISMATCH);
  }
  auto sig = parse_any_case_hex(line.sig);
  if (!sig) {
    return std::string(SIG_NOT_HEX);
  }
  signed_record.sig = std::move(*sig);
  return signed_record;
}

AuditLineRead read_audit_line(std::string_view text) {
  AuditLineRead read;
  // Set before parsing, so unreadable lines have a length as well.
  read.line_length = text.size();
  auto line = parse_line(text);
  if (!line) {
    read.outcome = fmt::format(fmt::runtime(NOT_A_RECORD), line.error().message());
    return read;
  }
  auto record = line_to_signed_record(*line);
  if (auto* problem = std::get_if<std::string>(&record)) {
    read.outcome = std::move(*problem);
  } else {
    read.outcome = std::move(std::get<proto::SignedRecord>(record));
  }
  return read;
}

// The views point into content, which must outlive them. "a\n\nb\n" gives "a", an empty line and
// "b", the same split as for_each_line makes.
std::vector<std::string_view> split_audit_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t feed = content.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, feed - start));
    start = feed + 1;
  }
  return lines;
}

Result<std::vector<AuditLineRead>> open_audit_file(const fs::path& path) {
  AuditLinesRead read = read_audit_file(path);
  // All or nothing: a read error discards the lines read before it. Callers who want those lines
  // use read_audit_file, which returns them along with the failure.
  if (read.failure) {
    return std::move(*read.failure);
  }
  return std::move(read.lines);
}

AuditLinesRead read_audit_lines(const AuditChunkReader& read) {
  AuditLinesRead lines;
  if (auto ended = for_each_line(
          read, [&](std::string_view line) { lines.lines.push_back(read_audit_line(line)); });
      !ended) {
    lines.failure = std::move(ended.error());
  }
  return lines;
}

AuditLinesRead read_audit_file(const fs::path& path) {
  auto file = sys::DataFile::open_for_reading(path);
  if (!file) {
    return AuditLinesRead{{}, std::move(file.error())};
  }
  return read_audit_lines([&file](std::span<std::uint8_t> buffer) { return file->read(buffer); });
}

Result<std::shared_ptr<Audit>> open_audit_log(const fs::path& path, const mesh::DeviceKey& key,
                                              const base::Clock& clock) {
  auto keys = mesh::device_signing_keys(key);
  if (!keys) {
    return keys.error();
  }
  Audit::State state;
  state.path = path;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> newest_checkpoint; // log, time_ms
  std::uint64_t bad_lines = 0;
  std::error_code unreadable;
  const fs::file_status status = fs::status(path, unreadable);
  if (!unreadable && status.type() != fs::file_type::not_found) {
    auto read = for_each_file_line(path, [&](std::string_view text) {
      AuditLineRead line = read_audit_line(text);
      proto::SignedRecord* record = std::get_if<proto::SignedRecord>(&line.outcome);
      // A bad line is counted and passed over, so the chain resumes from the last line that can be
      // read.
      if (record == nullptr) {
        ++bad_lines;
        return;
      }
      // A full signature is recognised by its size alone. The log id is kept with the time because
      // the file may hold records of more than one log.
      if (record->sig.size() == mesh::AUDIT_CHECKPOINT_SIGNATURE_BYTES) {
        newest_checkpoint.emplace(record->record.log, record->record.time_ms);
      }
      // Copied before the move below empties the record.
      state.last = record->record;
      state.recent.push({std::move(*record), line.line_length});
    });
    if (!read) {
      return read.error();
    }
  }
  if (bad_lines > 0) {
    audit_logger()
        .with("file", path.string())
        .with("bad_lines", bad_lines)
        .warn(fmt::runtime(AUDIT_BAD_LINES));
  }

  auto file = sys::DataFile::open_for_appending(path);
  if (!file) {
    return file.error();
  }
  state.file_bytes = file->length().value_or(0);
  // A torn last line (a power loss during a write) must not swallow the next record.
  if (!ends_with_line_feed(path, state.file_bytes)) {
    static constexpr std::uint8_t LINE_FEED[] = {'\n'};
    auto mended = file->write_all(LINE_FEED);
    if (mended) {
      mended = file->sync();
    }
    if (mended) {
      ++state.file_bytes;
    } else {
      audit_logger().warn(fmt::runtime(AUDIT_WRITE_FAILED), mended.error());
    }
  }
  state.file = std::move(*file);

  // Carries on the id of the last readable record; a new id is drawn only if there is none.
  state.log = state.last ? state.last->log : new_log_id();
  // A checkpoint of another log does not count for this one. checkpoint_ms then stays unset, and
  // append_locked treats the log as having had no checkpoint.
  if (newest_checkpoint && newest_checkpoint->first == state.log) {
    state.checkpoint_ms = newest_checkpoint->second;
  }
  return std::make_shared<Audit>(std::move(*keys), std::move(state), clock);
}

} // namespace quorvel::agent
