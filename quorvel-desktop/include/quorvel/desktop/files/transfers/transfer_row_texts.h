#pragma once
// What the rows of the transfers panel say and in which order they come: rows waiting for a
// decision first, then running, then waiting ones, each oldest first (the order they run in),
// then the ended ones, newest first.

#include "quorvel/desktop/files/transfers/transfer_list.h"
#include "quorvel/desktop/files/transfers/transfer_summary.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// "59 s left", "2 min left" (minutes rounded up), "1 h 1 min left".
std::string format_time_left(std::uint64_t seconds);

// The second line of a row: what the transfer is doing, with sizes, `speed` (bytes per
// second, 0 when not known) and the time left.
std::string transfer_status_line(const TransferState& state, std::string_view machine_name,
                                 std::uint64_t speed);

// Where the transfer goes: "{machine} to {local folder, short}" or "to {folder} on {machine}".
std::string transfer_destination_text(const Transfer& transfer);

// The positions of the list's transfers (`TransferList::transfers`) in the order the rows show
// them.
std::vector<std::size_t> transfer_row_order(const std::vector<Transfer>& transfers);

// The panel header's grey line: "1,234 running · 3 waiting · 2.5 MB/s", each count only when
// not 0 (those to decide have their own badge); empty when nothing is counted.
std::string transfer_counts_line(const TransferSummary& summary);

} // namespace quorvel::desktop
