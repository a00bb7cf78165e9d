/*
 * Turns a finished AuditCheck into a result. It decides which late starts and vanished heads are
 * explained by a recorded removal of old records, reports the others as problems, and collects the
 * heads in the form in which a check expects them.
 */
#include "quorvel/mesh/audit/whole_log_check.h"

#include "quorvel/proto/audit_record.h"

#include "quorvel/base/saturating.h"

#include <algorithm>
#include <limits>

namespace quorvel::mesh {
namespace {

const proto::ChainHead* cut_of(const std::vector<proto::ChainHead>& cuts,
                               const AuditSourceId& source) {
  const auto found = std::ranges::find_if(
      cuts, [&](const proto::ChainHead& cut) { return cut.machine == source; });
  // Points into the given vector, which must stay unchanged while the pointer is used.
  return found == cuts.end() ? nullptr : &*found;
}

// A cut at seq 40 explains a start at 41 in the same log, provided that the record's prev is the
// cut's hash.
bool start_explained(const proto::ChainHead* cut, const proto::AuditRecord& record) {
  return cut != nullptr && cut->log == record.log &&
         cut->seq != std::numeric_limits<std::uint64_t>::max() && cut->seq + 1 == record.seq &&
         cut->hash == record.prev;
}

// With a cut at seq 40 in the same log, an old enough head at 38 is explained, one at 40 only if
// the hashes agree, and one at 41 is not.
bool head_explained(const proto::ChainHead* cut, const ExpectedLink& head,
                    std::uint64_t threshold) {
  if (cut == nullptr || head.time_ms >= threshold) {
    return false;
  }
  return head.log != cut->log || head.seq < cut->seq ||
         (head.seq == cut->seq && head.hash == cut->hash);
}

} // namespace

std::optional<std::vector<proto::ChainHead>> removed_note_cuts(std::string_view note) {
  std::optional<proto::RemovedNote> read = proto::parse_removed_before_note(note);
  if (!read) {
    return std::nullopt;
  }
  return std::move(read->heads);
}

WholeLogResult finish_whole_log_check(AuditCheck check) {
  std::vector<proto::ChainHead> cuts;
  std::uint64_t threshold = 0;
  if (check.removed_note) {
    const std::uint64_t before = check.removed_note->before_ms;
    // The sum saturates, so a huge time cannot wrap round to a small one and pass the age test.
    // The note must be old enough both when it was recorded and when this check started.
    const std::uint64_t old_enough = base::saturating_add(before, TRUSTED_CUT_AGE_MS);
    auto note_cuts = removed_note_cuts(check.removed_note->text);
    if (note_cuts && old_enough <= check.removed_note_time_ms && old_enough <= check.started_ms) {
      cuts = std::move(*note_cuts);
      threshold = before;
    }
  }

  WholeLogResult result;
  result.records = check.records;
  result.problems = std::move(check.problems);

  std::stable_sort(check.open_starts.begin(), check.open_starts.end(),
                   [](const OpenStart& a, const OpenStart& b) { return a.source < b.source; });
  for (OpenStart& start : check.open_starts) {
    if (!start_explained(cut_of(cuts, start.source), start.record)) {
      result.problems.push_back(std::move(start.problem));
    }
  }

  std::map<AuditSourceId, ExpectedLink> heads = std::move(check.expected_links);
  for (auto head = heads.begin(); head != heads.end();) {
    if (head_explained(cut_of(cuts, head->first), head->second, threshold)) {
      head = heads.erase(head);
      continue;
    }
    // The entry id is 0 because no entry stands behind a missing head.
    result.problems.push_back(AuditProblem{head->second.source, std::string(AUDIT_HEAD_GONE), 0,
                                           head->second.seq, head->second.time_ms});
    ++head;
  }

  for (auto& [id, source] : check.sources) {
    result.sources.emplace_back(source.name, source.records);
    // A missing head that was reported keeps its old link here instead of giving way to the last
    // record seen. Sources without an accepted record add no head.
    if (source.last && !heads.contains(id)) {
      const proto::AuditRecord& last = source.last->record;
      heads.emplace(id,
                    ExpectedLink{last.log, last.seq, source.last->hash, source.name, last.time_ms});
    }
  }
  result.heads = std::move(heads);
  return result;
}

} // namespace quorvel::mesh
