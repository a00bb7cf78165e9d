#pragma once
// The open detail of one record: its labelled rows (time, who, where, what the event says, and
// the record's place in its hash chain with its signature's verdict), drawn under the row with
// the record's problem and a "Copy details" button that copies the same rows as text.

#include "quorvel/desktop/activity/activity_item.h"

#include "quorvel/proto/control_reply.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view COPY_DETAILS = "Copy details";

// The rows of the item, in the order they are shown and copied.
std::vector<DetailRow> detail_rows_of_item(const ActivityItem& item,
                                           std::span<const proto::User> people);

// "label: value" per row, in order.
std::vector<std::string> detail_lines(std::span<const DetailRow> rows);

// The rows as "Copy details" puts them on the clipboard: `detail_lines` joined with line feeds.
std::string copied_details(std::span<const DetailRow> rows);

// One row: the label in its grey column, the value beside it; the "Signature" value green when
// the item's signature verifies, else red.
void show_detail_row(const DetailRow& row, const ActivityItem& item, float width);

// The detail panel of the item, top to bottom in the current area: the problem's note (red for
// a signature that does not match, else amber), the rows, and "Copy details".
void show_activity_detail(const ActivityItem& item, std::span<const proto::User> people,
                          const std::optional<RecordProblem>& problem);

} // namespace quorvel::desktop
