#pragma once
// The Activity page: the filter of the records it shows. Its drawing is not in this build: it
// draws the one line that says so and asks for nothing.
//
//     frame:  draw_activity(view) -> ActivityAsked -> apply_activity_asked(page, ...)

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/page_context.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::desktop {

// The Activity page's filter: whose records, by whom, what text, how far back, which kind.
struct ActivityFilter {
  // The device whose records are the peer side; none: anyone.
  std::optional<std::string> peer;
  // The device that wrote the records; none: any.
  std::optional<std::string> source;
  std::string search;
  // Seconds back; 0: any time.
  std::uint64_t window_seconds = 0;
  // The first choice: all activity.
  std::uint8_t category = 0;
  friend bool operator==(const ActivityFilter&, const ActivityFilter&) = default;
};

// What the page keeps between frames.
struct ActivityPage {
  static constexpr Page PAGE = Page::Activity;
  ActivityFilter filter;
  // The filter of the last load; none: load again.
  std::optional<ActivityFilter> loaded;
};

struct ActivityView {
  const ActivityPage& page;
};

struct ActivityAsked {
  friend bool operator==(const ActivityAsked&, const ActivityAsked&) = default;
};

ActivityAsked draw_activity(const ActivityView& view);
void apply_activity_asked(ActivityPage& page, const ActivityAsked& asked, PageContext& context);

// The page's part of the frame: drawn from its view, what was asked carried out.
void show_page(ActivityPage& page, PageContext& context);
// The records of one device, or with one peer, shown while this device is in its network and
// not expired; otherwise nothing happens.
void take_command(ActivityPage& page, command::ShowActivityFrom& command, PageContext& context);
void take_command(ActivityPage& page, command::ShowActivityWithPeer& command, PageContext& context);
// The records a machine wrote, or those with a client device, shown only on an admin's device:
// a member's device ignores them.
void take_command(ActivityPage& page, command::ShowMachineLogs& command, PageContext& context);
void take_command(ActivityPage& page, command::ShowDeviceLogs& command, PageContext& context);

} // namespace quorvel::desktop
