/*
 * Keeps the list behind the activity page: it starts and collects the log reads, merges their
 * records and turns the matching ones into lines to draw. Records arriving in
 * advance_activity_reads go through merge_activity_batch, which raises the generation;
 * rebuild_activity_lines compares that number to learn that its lines are stale. A first read
 * fills the list, newer reads continue from newest_id and older reads go back from the cursor.
 * Resetting read_key is the signal that makes a member's next frame start over with a first read.
 */
#include "quorvel/desktop/activity/activity_model.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::desktop {
namespace {

// The abort goes through the handle that the reset destroys, so it has to come first.
template <class T> void abandon(std::optional<StartedTypedAction<T>>& read) {
  if (read) {
    read->task.abort();
    read.reset();
  }
}

// The record's calendar day in the computer's time zone.
bool same_day(const LocalTime& a, const LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

void forget_reads(ActivityModel& model) {
  model.read_key.reset();
  model.view_filter.reset();
}

} // namespace

// Ids already seen are dropped, so batches may overlap. Sorting moves items, so the indexes held
// by RecordLine are stale until the next rebuild.
void merge_activity_batch(ActivityModel& model, std::vector<ActivityItem> batch) {
  for (ActivityItem& item : batch) {
    if (!model.seen_ids.insert(item.entry.id).second) {
      continue;
    }
    model.newest_id = std::max(model.newest_id, item.entry.id);
    model.items.push_back(std::move(item));
  }
  fill_unknown_peers(model.items);
  std::stable_sort(model.items.begin(), model.items.end(), newest_first);
  ++model.generation;
}

std::optional<std::chrono::steady_clock::duration>
advance_activity_reads(ActivityModel& model, const ActivityFrame& frame,
                       const ActivityReads& reads) {
  // True when frames passed without this call: after frame 10, frame 11 gives false and frame 15
  // true.
  const bool skipped = frame.frame > model.last_frame + 1;
  model.last_frame = frame.frame;

  if (frame.member) {
    const ReadKey key = read_key_of(model.filter);
    if (!model.read_key || *model.read_key != key) {
      model.read_key = key;
      abandon(model.older_read);
      abandon(model.newer_read);
      model.read_error.reset();
      model.cursor = 0;
      replace_typed_action(model.first_read, reads.first(model.filter));
    }
  }

  if (auto first = take_typed_outcome(model.first_read)) {
    if (*first) {
      // The old list stays until the new one has arrived. newest_id returns to 0 because a merge
      // can only raise it.
      model.items.clear();
      model.seen_ids.clear();
      model.cursor = (*first)->cursor;
      model.newest_id = 0;
      model.read_error.reset();
      model.last_refresh = frame.now;
      merge_activity_batch(model, std::move((*first)->items));
    } else {
      model.read_error = first->error().chain_text();
    }
  }
  if (auto older = take_typed_outcome(model.older_read)) {
    if (*older) {
      model.cursor = (*older)->cursor;
      merge_activity_batch(model, std::move((*older)->items));
    } else {
      model.read_error = older->error().chain_text();
    }
  }
  if (auto newer = take_typed_outcome(model.newer_read)) {
    if (*newer) {
      model.read_error.reset();
      // An empty batch leaves the generation alone, so the lines are not rebuilt for nothing.
      if (!(*newer)->empty()) {
        merge_activity_batch(model, std::move(**newer));
      }
    } else {
      model.read_error = newer->error().chain_text();
    }
  }

  if (model.cursor == 0) {
    // After a failed first read, coming back to the page drops the key and asks for another frame
    // at once, which starts the read again.
    if (skipped && model.read_error) {
      model.read_key.reset();
      return std::chrono::steady_clock::duration::zero();
    }
    return std::nullopt;
  }
  const std::chrono::steady_clock::duration period =
      frame.focused ? ACTIVITY_REFRESH_FOCUSED : ACTIVITY_REFRESH_UNFOCUSED;
  std::chrono::steady_clock::duration remaining{0};
  // With a period of 10 s and 4 s gone, 6 s remain. Before any refresh, nothing remains and the
  // read is due now.
  if (model.last_refresh && frame.now - *model.last_refresh < period) {
    remaining = period - (frame.now - *model.last_refresh);
  }
  if (!model.newer_read && frame.member && (skipped || remaining.count() == 0)) {
    model.last_refresh = frame.now;
    model.newer_read = reads.newer(model.filter, model.newest_id);
  }
  return std::max<std::chrono::steady_clock::duration>(remaining, ACTIVITY_SHORTEST_WAIT);
}

bool rebuild_activity_lines(ActivityModel& model, std::uint64_t now_ms) {
  if (model.view_filter && *model.view_filter == model.filter &&
      model.view_generation == model.generation) {
    return false;
  }
  model.view_filter = model.filter;
  model.view_generation = model.generation;
  model.matching = 0;
  model.lines.clear();
  // An index rather than a pointer, since growing lines can move its elements. Items are sorted,
  // so two records of one day and one of the day before give heading (2), record, record, heading
  // (1), record.
  std::optional<std::size_t> heading;
  const ActivityMatcher matches(model.filter);
  for (std::size_t index = 0; index < model.items.size(); ++index) {
    const ActivityItem& item = model.items[index];
    if (!matches(item, model.people, model.failures, now_ms)) {
      continue;
    }
    ++model.matching;
    if (heading && same_day(std::get<DayHeading>(model.lines[*heading]).date, item.local_time)) {
      ++std::get<DayHeading>(model.lines[*heading]).count;
    } else {
      heading = model.lines.size();
      model.lines.emplace_back(DayHeading{item.local_time, 1});
    }
    model.lines.emplace_back(RecordLine{index});
  }
  return true;
}

void start_older_read(ActivityModel& model, const ActivityReads& reads, std::uint64_t count) {
  if (model.older_read || model.first_read || model.cursor < 2) {
    return;
  }
  model.read_error.reset();
  model.older_read = reads.older(model.filter, model.cursor, count);
}

void read_back_by_itself(ActivityModel& model, const ActivityReads& reads) {
  // An error stops the automatic reading: start_older_read clears the error, so a failing read
  // would otherwise repeat without end.
  if (model.cursor >= 2 && model.matching <= READ_BACK_WHILE_MATCHING && !model.first_read &&
      model.items.size() <= READ_BACK_WHILE_HELD && !model.read_error) {
    start_older_read(model, reads, READ_BACK_BY_ITSELF);
  }
}

void retry_activity_reads(ActivityModel& model) {
  // Without a last refresh the newer read is due on the next frame. With no cursor yet, the first
  // read has to run again instead.
  model.last_refresh.reset();
  model.read_error.reset();
  if (model.cursor == 0) {
    model.read_key.reset();
  }
}

// The mark of the cleared list survives, while the other filters give way to the one machine.
void show_machine_activity(ActivityModel& model, std::string machine) {
  model.filter = cleared_filters(model.filter.cleared_at);
  model.filter.place.value = ActivityPlace::Machine{std::move(machine)};
  forget_reads(model);
}

void show_device_activity(ActivityModel& model, std::string device) {
  model.filter = cleared_filters(model.filter.cleared_at);
  model.filter.by.value = ActivityBy::Device{std::move(device)};
  forget_reads(model);
}

KeepDecision decide_keep_change(std::uint32_t wanted, std::uint32_t current) {
  if (wanted == current) {
    return KeepDecision::Drop;
  }
  // 0 means kept forever. From 30 days to 90 or to 0 nothing is lost, so the change goes ahead;
  // from 90 or 0 to 30 needs a confirmation.
  if (wanted == 0 || (current != 0 && current < wanted)) {
    return KeepDecision::Change;
  }
  return KeepDecision::Confirm;
}

std::string days_text(std::uint32_t days) {
  return days == 1 ? std::string("1 day") : fmt::format("{} days", days);
}

} // namespace quorvel::desktop
