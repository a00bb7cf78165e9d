#pragma once
// The Activity page's state and everything it does on a frame apart from drawing: it keeps the
// filter, starts, restarts and abandons its three reads (the newest records, older ones, newer
// ones), merges what they deliver by record id, refreshes on a timer and builds the lines of
// the list. The reads run on the runtime; the page takes their outcomes on a later frame.
//
//     read key changed     -> abandon the reads, start the first read
//     first read done      -> drop what was held, merge
//     older / newer done   -> merge (a newer read of nothing changes nothing)
//     every 4 s (20 s when the window has no focus), and when the page is shown again
//                          -> newer read after the highest id held
//
// An abandoned read is aborted and its slot dropped with it, so a batch of an old key never
// merges. Window thread only.

#include "quorvel/desktop/actions/typed_action_slot.h"
#include "quorvel/desktop/activity/activity_filter.h"
#include "quorvel/desktop/activity/activity_item.h"

#include "quorvel/proto/control_reply.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::chrono::seconds ACTIVITY_REFRESH_FOCUSED{4};
inline constexpr std::chrono::seconds ACTIVITY_REFRESH_UNFOCUSED{20};
inline constexpr std::chrono::milliseconds ACTIVITY_SHORTEST_WAIT{100};
// The page reads further back by itself while this few match...
inline constexpr std::uint64_t READ_BACK_WHILE_MATCHING = 29;
// ...and it holds no more than this.
inline constexpr std::size_t READ_BACK_WHILE_HELD = 19'999;
inline constexpr std::uint64_t READ_BACK_BY_ITSELF = 1000;
inline constexpr std::uint64_t READ_BACK_ASKED = 200;

// What a first or older read delivers: items newest first and where older ones continue.
struct ActivityPageRead {
  std::vector<ActivityItem> items;
  std::uint64_t cursor = 1;
};

// How the page starts its reads with the filter's control-plane part; the app makes them with
// its control plane, tests with their own.
struct ActivityReads {
  std::function<StartedTypedAction<ActivityPageRead>(const ActivityFilter&)> first;
  std::function<StartedTypedAction<ActivityPageRead>(const ActivityFilter&, std::uint64_t cursor,
                                                     std::uint64_t count)>
      older;
  std::function<StartedTypedAction<std::vector<ActivityItem>>(const ActivityFilter&,
                                                              std::uint64_t after)>
      newer;
};

// A day heading with the number of record lines under it, or one record by its index.
struct DayHeading {
  LocalTime date;
  std::uint64_t count = 0;
  friend bool operator==(const DayHeading&, const DayHeading&) = default;
};
struct RecordLine {
  std::size_t index = 0;
  friend bool operator==(const RecordLine&, const RecordLine&) = default;
};
using ActivityLine = std::variant<DayHeading, RecordLine>;

// The record first in view and the scroll offset less the top of its line.
struct ListAnchor {
  std::uint64_t id = 0;
  float offset = 0;
};

struct ActivityModel {
  ActivityFilter filter;
  std::optional<ReadKey> read_key;
  std::optional<ActivityFilter> view_filter;
  std::uint64_t view_generation = 0;
  std::vector<proto::User> people;
  CheckFailures failures;
  // Newest first.
  std::vector<ActivityItem> items;
  std::vector<ActivityLine> lines;
  std::optional<std::string> read_error;
  std::optional<std::chrono::steady_clock::time_point> last_refresh;
  std::set<std::uint64_t> seen_ids;
  std::set<std::uint64_t> open_ids;
  std::map<std::uint64_t, float> detail_heights;
  // 0: nothing read yet; 1: nothing older remains; from 2: where the next older read goes on.
  std::uint64_t cursor = 0;
  // The highest id merged since the last first read.
  std::uint64_t newest_id = 0;
  std::optional<StartedTypedAction<ActivityPageRead>> first_read;
  std::optional<StartedTypedAction<ActivityPageRead>> older_read;
  std::optional<StartedTypedAction<std::vector<ActivityItem>>> newer_read;
  std::uint64_t matching = 0;
  // Raised on every merge, new people list and finished log check.
  std::uint64_t generation = 0;
  std::uint64_t last_frame = 0;
  std::optional<ListAnchor> anchor;
  bool show_all_again = false;
};

// What one frame of the page reads of the app.
struct ActivityFrame {
  // In a network: reads can start.
  bool member = false;
  std::uint64_t frame = 0;
  bool focused = true;
  std::chrono::steady_clock::time_point now;
  // Milliseconds since 1970.
  std::uint64_t now_ms = 0;
};

// Takes the reads' outcomes, starts what the filter and the timer ask for, and gives when the
// page wants its next frame. Steps in order: the skipped-frame count, a new read key, the
// finished reads, the refresh.
std::optional<std::chrono::steady_clock::duration>
advance_activity_reads(ActivityModel& model, const ActivityFrame& frame,
                       const ActivityReads& reads);

// Merges a delivered batch: items already held are dropped, unknown peers take the names of
// known ones, the list is sorted newest first.
void merge_activity_batch(ActivityModel& model, std::vector<ActivityItem> batch);

// Builds the lines again when the filter or the generation changed; true when it did.
bool rebuild_activity_lines(ActivityModel& model, std::uint64_t now_ms);

// Starts an older read of `count` unless one or the first read runs or nothing older remains.
void start_older_read(ActivityModel& model, const ActivityReads& reads, std::uint64_t count);

// Reads further back by itself while few records match, few are held and reads succeed.
void read_back_by_itself(ActivityModel& model, const ActivityReads& reads);

// "Try again" of the read error: refresh at once, and read from the start when nothing was read.
void retry_activity_reads(ActivityModel& model);

// Shows one machine's records, or one device's: the filter is the default but for that (the
// cleared time kept), and the reads and lines start again.
void show_machine_activity(ActivityModel& model, std::string machine);
void show_device_activity(ActivityModel& model, std::string device);

// A change of how long activity is kept: what the page does with the days picked.
enum class KeepDecision {
  // The same as now: nothing.
  Drop,
  // Longer, or forever: changed at once.
  Change,
  // Shorter: asked first.
  Confirm,
};
KeepDecision decide_keep_change(std::uint32_t wanted, std::uint32_t current);

// "1 day", "N days".
std::string days_text(std::uint32_t days);

} // namespace quorvel::desktop
