/*
 * Turns transfer state into the texts and the row order of a list of transfers: a status line, a
 * line for where the file goes, the sequence of the rows and a line of totals. The status line
 * picks its wording by the variant held in the state, and for a running transfer it goes through
 * running_line to format_time_left. transfer_row_order locks each transfer's mutex itself, while
 * the text functions take no lock, so their caller must keep the state from changing during the
 * call.
 */
#include "quorvel/desktop/files/transfers/transfer_row_texts.h"

#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/short_texts.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <tuple>
#include <utility>

namespace quorvel::desktop {

// Below an hour the minutes round up, so 61 s gives (61 + 59) / 60 = 2 min. From an hour on the
// leftover seconds are dropped: 7259 s reads 2 h 0 min.
std::string format_time_left(std::uint64_t seconds) {
  if (seconds < 60) {
    return fmt::format("{} s left", seconds);
  }
  if (seconds < 3600) {
    return fmt::format("{} min left", (seconds + 59) / 60);
  }
  return fmt::format("{} h {} min left", seconds / 3600, (seconds / 60) % 60);
}

namespace {

// Zero stands for a move from the first byte; the empty string then lets callers append the result
// without a test.
std::string resumed_text(const TransferState& state) {
  return state.resumed_at == 0
             ? std::string()
             : fmt::format(" · resumed at {}", kit::byte_count_text(state.resumed_at));
}

std::string running_line(const TransferState& state, std::uint64_t speed) {
  // Zero bytes done is tested before the comparison with the total, so an empty file reads as
  // starting and not as being checked.
  if (!state.total || state.done == 0) {
    return "Starting…";
  }
  const std::uint64_t total = *state.total;
  if (state.done == total) {
    return fmt::format("{} · checking that it arrived intact…", kit::byte_count_text(state.done));
  }
  std::string line =
      fmt::format("{} of {}", kit::byte_count_text(state.done), kit::byte_count_text(total));
  if (speed != 0) {
    // The counts are unsigned, so having more bytes done than the total would wrap to a huge
    // remainder; it is held at 0 instead.
    const std::uint64_t left = state.done > total ? 0 : total - state.done;
    // The division rounds up: 1000 bytes left at 300 a second give 1299 / 300 = 4 s.
    line += fmt::format(" · {}/s · {}", kit::byte_count_text(speed),
                        format_time_left((left + speed - 1) / speed));
  }
  return line + resumed_text(state);
}

} // namespace

std::string transfer_status_line(const TransferState& state, std::string_view machine_name,
                                 std::uint64_t speed) {
  return std::visit(
      base::Overloaded{
          [&](const TransferStatus::Waiting&) {
            return state.total ? "Waiting · " + kit::byte_count_text(*state.total)
                               : std::string("Waiting");
          },
          [&](const TransferStatus::Running&) { return running_line(state, speed); },
          [&](const TransferStatus::Retrying& retrying) {
            return fmt::format("{} is not answering, trying again (attempt {})…", machine_name,
                               retrying.attempt);
          },
          [](const TransferStatus::AlreadyExists&) {
            return std::string("Already exists. Replace it or keep both?");
          },
          [](const TransferStatus::Skipped&) { return std::string("Skipped"); },
          [&](const TransferStatus::Finished&) {
            // The bytes done stand in when no total was ever set.
            return kit::byte_count_text(state.total.value_or(state.done)) + resumed_text(state);
          },
          [](const TransferStatus::Failed& failed) { return failed.explanation.title; },
          [&](const TransferStatus::Cancelled&) {
            return state.done == 0 ? std::string("Cancelled")
                                   : fmt::format("Cancelled at {}. Retry continues from there.",
                                                 kit::byte_count_text(state.done));
          },
      },
      state.status.value);
}

std::string transfer_destination_text(const Transfer& transfer) {
  return std::visit(base::Overloaded{
                        [&](const TransferDirection::Download& download) {
                          return fmt::format("{} to {}", transfer.machine_name,
                                             kit::display_path_short(download.local_folder));
                        },
                        [&](const TransferDirection::Upload& upload) {
                          return fmt::format("to {} on {}", upload.remote_folder,
                                             transfer.machine_name);
                        },
                    },
                    transfer.direction.value);
}

// Returns indexes into `transfers`, not ids. Open questions come first, then running and retrying,
// then waiting, then the ended ones. Running ids 7 and 4 with finished ids 5 and 9 come out as 4,
// 7, 9, 5.
std::vector<std::size_t> transfer_row_order(const std::vector<Transfer>& transfers) {
  struct Key {
    std::uint8_t group = 0;
    std::uint64_t order = 0;
    std::size_t position = 0;
  };
  std::vector<Key> keys;
  keys.reserve(transfers.size());
  for (std::size_t position = 0; position < transfers.size(); ++position) {
    const Transfer& transfer = transfers[position];
    std::uint8_t group = 3;
    {
      // The group is copied out under the lock and the sort works on the copies. A status that
      // changed between two comparisons would break the strict ordering std::sort relies on.
      std::lock_guard lock(transfer.state->mu);
      group = std::visit(base::Overloaded{
                             [](const TransferStatus::AlreadyExists&) -> std::uint8_t { return 0; },
                             [](const TransferStatus::Running&) -> std::uint8_t { return 1; },
                             [](const TransferStatus::Retrying&) -> std::uint8_t { return 1; },
                             [](const TransferStatus::Waiting&) -> std::uint8_t { return 2; },
                             [](const auto&) -> std::uint8_t { return 3; },
                         },
                         transfer.state->state.status.value);
    }
    // Descending order: the complement puts the smallest id of the active groups first.
    keys.push_back(Key{group, group < 3 ? ~transfer.id : transfer.id, position});
  }
  // Only the middle element has a and b swapped, which makes `order` descend while group and
  // position ascend. Position settles equal ids, since std::sort is not stable.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return std::tuple(a.group, b.order, a.position) < std::tuple(b.group, a.order, b.position);
  });
  std::vector<std::size_t> order;
  order.reserve(keys.size());
  for (const Key& key : keys) {
    order.push_back(key.position);
  }
  return order;
}

// Zero counts are left out, so 2 running and 1 finished read "2 running · 1 finished". `to_decide`
// has no word here; a summary with nothing else gives an empty line.
std::string transfer_counts_line(const TransferSummary& summary) {
  const std::array<std::pair<std::uint64_t, std::string_view>, 4> counts{{
      {summary.running, "running"},
      {summary.waiting, "waiting"},
      {summary.finished, "finished"},
      {summary.stopped, "stopped"},
  }};
  std::string line;
  auto add = [&line](std::string part) {
    line += line.empty() ? part : " · " + part;
  };
  for (const auto& [count, word] : counts) {
    if (count != 0) {
      add(fmt::format("{} {}", kit::format_with_commas(count), word));
    }
  }
  if (summary.speed != 0) {
    add(kit::byte_count_text(summary.speed) + "/s");
  }
  return line;
}

} // namespace quorvel::desktop
