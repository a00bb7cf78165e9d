#pragma once
// How often the refusals of one asker are written down: one asking again and again for what it
// may not have would otherwise roll a log over within minutes and push out its history.
// Refusals are grouped by a key (an asker, with the kind of refusal where it matters): the first
// of a group is written at once and opens a minute; the refusals within that minute are only
// counted, and when it ends the latest of them is written once, with the count. While refusals
// go on, each minute ends with one such line; a minute without a counted refusal just ends.
//
//     t=0 s   refused    written at once              window opens
//     t=1 s   refused    counted (1)                  report due at t=60 s
//     t=9 s   refused    counted (2)
//     t=60 s             the latest, "(and 2 more in the minute before)"   window goes on
//     t=130 s refused    written at once              (no refusal in the minute to t=120 s)
//
// I/O-free and unlocked: its owner asks it under its own lock and writes what it answers.

#include "quorvel/base/clock.h"

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::base {

inline constexpr std::chrono::seconds REFUSAL_WINDOW{60};
// Groups followed at once; refusals of further groups are written one by one.
inline constexpr std::size_t REFUSAL_GROUPS = 4096;
// Follows the text of a refusal that stands for counted ones; "{}" is their number.
inline constexpr std::string_view REFUSALS_COUNTED = " (and {} more in the minute before)";

// `text` followed by REFUSALS_COUNTED with `count`.
inline std::string counted_refusal_text(std::string_view text, std::uint64_t count) {
  return std::string(text) + fmt::format(fmt::runtime(REFUSALS_COUNTED), count);
}

template <class Key, class Event> class RefusalWindows {
public:
  // What to do with one refusal.
  struct Verdict {
    bool record_now = false;
    // Set when this refusal is the first counted one of its window: the instant its window
    // ends, when `take_due` has a record for it.
    std::optional<Clock::time_point> report_at;
  };
  // The latest refusal of a window that ended, and how many it stands for.
  struct Due {
    Key key;
    Event latest;
    std::uint64_t count = 0;
  };

  // Notes a refusal `event` of `key` at `now`.
  Verdict note(const Key& key, const Event& event, Clock::time_point now) {
    auto found = windows_.find(key);
    if (found == windows_.end() ||
        (found->second.counted == 0 && now >= found->second.started_at + REFUSAL_WINDOW)) {
      if (found == windows_.end() && windows_.size() >= REFUSAL_GROUPS) {
        return Verdict{true, std::nullopt};
      }
      windows_.insert_or_assign(key, Window{now, 0, std::nullopt});
      return Verdict{true, std::nullopt};
    }
    Window& window = found->second;
    window.latest = event;
    if (++window.counted == 1) {
      return Verdict{false, window.started_at + REFUSAL_WINDOW};
    }
    return Verdict{false, std::nullopt};
  }

  // The windows that ended by `now` with counted refusals; those go on for another minute from
  // their end. Windows that ended with none are forgotten.
  std::vector<Due> take_due(Clock::time_point now) {
    std::vector<Due> due;
    for (auto window = windows_.begin(); window != windows_.end();) {
      const Clock::time_point ends = window->second.started_at + REFUSAL_WINDOW;
      if (now < ends) {
        ++window;
        continue;
      }
      if (window->second.counted == 0) {
        window = windows_.erase(window);
        continue;
      }
      due.push_back(Due{window->first, std::move(*window->second.latest), window->second.counted});
      window->second = Window{ends, 0, std::nullopt};
      ++window;
    }
    return due;
  }

private:
  struct Window {
    Clock::time_point started_at;
    std::uint64_t counted = 0;
    // The latest counted refusal.
    std::optional<Event> latest;
  };
  std::map<Key, Window> windows_;
};

} // namespace quorvel::base
