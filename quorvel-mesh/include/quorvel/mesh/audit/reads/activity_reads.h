#pragma once
// Reading the network's audit log from the control plane, page by page, as the activity page
// and its export do. The control plane numbers records with ids that grow as it stores them;
// it may skip ids (records of other networks, or records a filter drops).
//
//     latest   the 50 newest by time, then everything newer than their highest id, then older
//              records down to 200 in all
//     newer    every record above an id, ascending pages of 1000, returned newest first
//     older    windows of ids below a cursor, 100 to 1000 ids wide, four times wider after a
//              thin window; whole windows are kept
//
// Every paged read refuses a page whose `next` does not go past the `after` it sent: a control
// plane that answers so would make the read loop for ever or skip records. Such a read fails
// and gives nothing of what it collected.

#include "quorvel/mesh/control_client/admin_requests.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::mesh {

// "{}" is the `after` that was sent.
inline constexpr std::string_view AUDIT_NOT_CONTINUED =
    "the control plane did not continue the audit log after entry {}";

inline constexpr std::uint32_t LATEST_FIRST_PAGE = 50;
inline constexpr std::uint64_t LATEST_WANTED = 200;
inline constexpr std::uint32_t MOST_PER_PAGE = 1000;
inline constexpr std::uint64_t NARROWEST_WINDOW = 100;
inline constexpr std::uint64_t WIDEST_FIRST_WINDOW = 1000;
// A window that yields this many records or fewer makes the next one four times wider.
inline constexpr std::uint64_t THIN_WINDOW = 99;
// The cursor of older reads when no older record can exist.
inline constexpr std::uint64_t NOTHING_OLDER = 1;

// Asks the control plane for one page of the log.
using AuditPageFetch =
    std::function<boost::asio::awaitable<base::Result<proto::AuditPage>>(proto::AuditQuery)>;

// What every read of one filter asks with: the filter's part of the query (`since_ms`,
// `source`, `peer`, `user`; each read sets `after`, `limit` and `oldest_first` per page), the
// control plane's endpoint id and how a page is fetched.
struct ActivityReadQuery {
  proto::AuditQuery query;
  proto::EndpointId control_id;
  AuditPageFetch fetch;
};

// Pages through `query_control_audit_page` at `target`.
AuditPageFetch control_audit_pages(ControlTarget target);

// The entries newest first, and where the next older read continues.
struct OlderActivity {
  std::vector<proto::AuditEntry> entries;
  std::uint64_t cursor = NOTHING_OLDER;
};

// Every record with an id above `after`, newest first.
boost::asio::awaitable<base::Result<std::vector<proto::AuditEntry>>>
read_newer_activity(ActivityReadQuery read, std::uint64_t after);

// Records below `before`, newest first, at least `want` of them while any remain (whole windows,
// so possibly more), and the cursor below which the next older read goes on.
boost::asio::awaitable<base::Result<OlderActivity>>
read_older_activity(ActivityReadQuery read, std::uint64_t before, std::uint64_t want);

// The page's first read: the newest records, newest first, and the cursor of older ones.
boost::asio::awaitable<base::Result<OlderActivity>> read_latest_activity(ActivityReadQuery read);

} // namespace quorvel::mesh
