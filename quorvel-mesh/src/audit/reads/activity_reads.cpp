/*
 * Reads audit entries page by page through a supplied fetch function and returns them newest
 * first. Pages are mostly fetched oldest first from a cursor, which has to advance with each page,
 * and are reversed when they are joined. The latest activity is built from three reads: a newest
 * page to find the highest id, then whatever arrived after it, then older windows below.
 */
#include "quorvel/mesh/audit/reads/activity_reads.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quorvel::mesh {
namespace {

constexpr std::uint64_t MAX_ID = std::numeric_limits<std::uint64_t>::max();

boost::asio::awaitable<base::Result<proto::AuditPage>> fetch_from_control(ControlTarget target,
                                                                          proto::AuditQuery query) {
  co_return co_await query_control_audit_page(std::move(target), std::move(query));
}

proto::AuditQuery ascending_page(const proto::AuditQuery& filter, std::uint64_t after,
                                 std::uint64_t limit) {
  proto::AuditQuery query = filter;
  query.after = after;
  // The minimum is taken in 64 bits, so a huge limit is capped before it is narrowed.
  query.limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, MOST_PER_PAGE));
  query.oldest_first = true;
  return query;
}

// One ascending page after `after`, refused when its `next` does not go past `after`.
boost::asio::awaitable<base::Result<proto::AuditPage>>
continuing_page(const ActivityReadQuery& read, std::uint64_t after, std::uint64_t limit) {
  proto::AuditQuery query = ascending_page(read.query, after, limit);
  auto page = co_await read.fetch(std::move(query));
  if (!page) {
    co_return std::unexpected(std::move(page.error()));
  }
  // The callers loop on this cursor; one that stood still would make them request the same page
  // forever.
  if (page->next && *page->next <= after) {
    co_return std::unexpected(base::Error(fmt::format(fmt::runtime(AUDIT_NOT_CONTINUED), after)));
  }
  co_return std::move(*page);
}

} // namespace

AuditPageFetch control_audit_pages(ControlTarget target) {
  // The lambda only forwards to a coroutine that takes its arguments by value. Were the lambda
  // itself the coroutine, its captured target would be gone if the lambda were destroyed while the
  // read was suspended. The target is copied so that the function can be called again.
  return [target = std::move(target)](proto::AuditQuery query) {
    return fetch_from_control(target, std::move(query));
  };
}

boost::asio::awaitable<base::Result<std::vector<proto::AuditEntry>>>
read_newer_activity(ActivityReadQuery read, std::uint64_t after) {
  std::vector<proto::AuditEntry> entries;
  std::uint64_t a = after;
  for (;;) {
    auto page = co_await continuing_page(read, a, MOST_PER_PAGE);
    if (!page) {
      co_return std::unexpected(std::move(page.error()));
    }
    std::move(page->entries.begin(), page->entries.end(), std::back_inserter(entries));
    if (!page->next) {
      break;
    }
    a = *page->next;
  }
  // Pages come in ascending order, so one reversal at the end suffices: after 10, pages 11, 12 and
  // 13 become 13, 12, 11.
  std::reverse(entries.begin(), entries.end());
  co_return entries;
}

boost::asio::awaitable<base::Result<OlderActivity>>
read_older_activity(ActivityReadQuery read, std::uint64_t before, std::uint64_t want) {
  std::uint64_t w = before == 0 ? NOTHING_OLDER : before;
  std::uint64_t width = std::clamp<std::uint64_t>(want, NARROWEST_WINDOW, WIDEST_FIRST_WINDOW);
  OlderActivity result;
  while (w > 1 && result.entries.size() < want) {
    // Each window covers the ids from lower up to, but not including, w. With w at 1000 and a
    // width of 200, reading starts after 799 with a limit of 200, and the next window ends at 800.
    const std::uint64_t lower = w > width ? w - width : 1;
    std::uint64_t a = lower - 1;
    std::vector<proto::AuditEntry> window;
    while (w - a >= 2) {
      auto page = co_await continuing_page(read, a, w - a - 1);
      if (!page) {
        co_return std::unexpected(std::move(page.error()));
      }
      // Records at or above the window's end come to the page through its newer reads.
      for (proto::AuditEntry& entry : page->entries) {
        if (entry.id < w) {
          window.push_back(std::move(entry));
        }
      }
      if (!page->next) {
        break;
      }
      a = *page->next;
    }
    // Few matches mean a sparse filter, so the next window is four times as wide to save round
    // trips. The test against a quarter of the maximum keeps the product from overflowing.
    if (window.size() <= THIN_WINDOW) {
      width = width > MAX_ID / 4 ? MAX_ID : width * 4;
    }
    std::move(window.rbegin(), window.rend(), std::back_inserter(result.entries));
    w = lower;
  }
  // The lower end of the last window read, which can be passed back as `before` to continue.
  // Windows are added whole, so the result may hold more than was wanted.
  result.cursor = w;
  co_return result;
}

boost::asio::awaitable<base::Result<OlderActivity>> read_latest_activity(ActivityReadQuery read) {
  proto::AuditQuery newest = read.query;
  newest.after.reset();
  newest.limit = LATEST_FIRST_PAGE;
  newest.oldest_first = false;
  auto first = co_await read.fetch(std::move(newest));
  if (!first) {
    co_return std::unexpected(std::move(first.error()));
  }
  std::uint64_t highest = 0;
  for (const proto::AuditEntry& entry : first->entries) {
    highest = std::max(highest, entry.id);
  }
  auto newer = co_await read_newer_activity(read, highest);
  if (!newer) {
    co_return std::unexpected(std::move(newer.error()));
  }
  // The older read excludes its upper bound, so one is added to include the highest record itself.
  // If that is 500 and 501 and 502 arrived meanwhile, the older read starts below 501 and wants
  // two fewer.
  const std::uint64_t before = highest == MAX_ID ? MAX_ID : highest + 1;
  const std::uint64_t want = newer->size() >= LATEST_WANTED ? 0 : LATEST_WANTED - newer->size();
  auto older = co_await read_older_activity(read, before, want);
  if (!older) {
    co_return std::unexpected(std::move(older.error()));
  }
  OlderActivity result{std::move(*newer), older->cursor};
  std::move(older->entries.begin(), older->entries.end(), std::back_inserter(result.entries));
  co_return result;
}

} // namespace quorvel::mesh
