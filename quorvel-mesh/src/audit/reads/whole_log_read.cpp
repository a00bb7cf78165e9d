/*
 * Walks the whole audit log oldest first, feeds each entry to verify_audit_entries and lets
 * finish_whole_log_check draw the conclusions.
 */
#include "quorvel/mesh/audit/reads/whole_log_read.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvel/proto/audit_text.h"

#include <fmt/format.h>

namespace quorvel::mesh {

std::optional<RemovedActivityNote> read_removed_note_heads(std::string_view action) {
  std::optional<proto::RemovedNote> note = proto::parse_removed_before_note(action);
  if (!note) {
    return std::nullopt;
  }
  // The full text is kept beside the cut time because removed_note_cuts parses the chain heads out
  // of it later.
  return RemovedActivityNote{note->cut_ms, std::string(action)};
}

boost::asio::awaitable<base::Result<WholeLogResult>>
run_whole_log_check(AuditPageFetch fetch, AuditCheck check,
                    std::shared_ptr<LogCheckProgress> progress, std::function<void()> repaint) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::uint64_t after = 0;
  for (;;) {
    // No filter is set, because a record left out would look like a gap in its chain.
    proto::AuditQuery query{.after = after, .oldest_first = true, .limit = MOST_PER_PAGE};
    auto page = co_await fetch(std::move(query));
    if (!page) {
      co_return std::unexpected(std::move(page.error()));
    }
    std::size_t since_yield = 0;
    for (const proto::AuditEntry& entry : page->entries) {
      verify_audit_entries(check, entry);
      if (++since_yield == LOG_CHECK_RECORDS_PER_YIELD) {
        since_yield = 0;
        // Posting to the executor lets other work run between batches; a long page would otherwise
        // hold it throughout.
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
      }
    }
    if (!page->entries.empty()) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      progress->records_checked.store(check.records);
      progress->last_id_read.store(page->entries.back().id);
      if (repaint) {
        repaint();
      }
    }
    // Checked after the page's entries were verified but before the cursor moves, so a cursor that
    // does not advance ends the read with an error instead of an endless loop.
    if (page->next && *page->next <= after) {
      co_return std::unexpected(base::Error(fmt::format(fmt::runtime(AUDIT_NOT_CONTINUED), after)));
    }
    if (!page->next) {
      break;
    }
    after = *page->next;
  }
  co_return finish_whole_log_check(std::move(check));
}

} // namespace quorvel::mesh
