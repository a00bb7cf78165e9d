#pragma once
// The Console page: the network's website as the control plane describes it, with the buttons
// that open the console in the browser or end it, and the dialogs of the console's wishes,
// drawn over whatever page is shown. The page keeps the app's one `ConsoleLink` and brings it
// up to date every frame, shown or not.
//
//     frame:  settle_page -> update_console_link
//             draw_console_page(view) -> ConsoleAsked -> apply_console_asked(page, ...)
//             draw_page_dialogs -> show_console_dialogs

#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/console/console_link.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

namespace console {

inline constexpr std::string_view CONSOLE_TITLE = "Console";
inline constexpr std::string_view CONSOLE_SUBTITLE =
    "Your network on its website, in a browser. Nothing changes there without a yes here in the "
    "app";
inline constexpr std::string_view ON_THE_WEBSITE = "On the website";
inline constexpr std::string_view OPEN_BADGE = "Open";
inline constexpr std::string_view LOOKING_FOR_WEBSITE = "Looking for the website of your network…";
inline constexpr std::string_view NO_WEBSITE =
    "Your network has no website. Whoever runs its server can set one up.";
inline constexpr std::string_view WEBSITE_INTRO =
    "It shows your people, devices, rules and activity. In a network with signed rules it can "
    "also ask for changes: then this app shows each one in its own words and asks you. Nothing "
    "changes without your yes here. Elsewhere it is for looking only.";
// "{}" are the age and where it was opened from.
inline constexpr std::string_view OPENED_FROM = "Opened {}, from {}";
inline constexpr std::string_view IF_NOT_YOU =
    "If that is not you, end it. Every time it is opened is in the activity too.";
inline constexpr std::string_view NOT_OPENED_BY_THIS_APP =
    "It was not opened by this app since it started, so it cannot ask for changes here. Open it "
    "again to ask for changes from it.";
inline constexpr std::string_view NETWORK_DOES_NOT_ANSWER =
    "Your network does not answer. This may be out of date.";
inline constexpr std::string_view OPEN_IN_BROWSER = "Open in the browser";
inline constexpr std::string_view OPEN_AGAIN = "Open again";
inline constexpr std::string_view OPEN_AGAIN_HOVER = "The one that is open ends";
inline constexpr std::string_view END_IT = "End it";

inline constexpr std::string_view WISH_TITLE = "The website asks for a change";
inline constexpr std::string_view WISH_INTRO =
    "Somebody in the console that you opened on the website asks for this. This is what it "
    "changes:";
inline constexpr std::string_view WISH_STANDS_OUT_NOTE =
    "This stands out. Say yes only if you asked for it yourself, just now.";
// "{}" is the whole minutes left, rounded up.
inline constexpr std::string_view WISH_MINUTES_LEFT =
    "Without an answer nothing changes, in {} min.";
// "{}" is the count.
inline constexpr std::string_view NO_TIMES_IN_A_ROW =
    "You said no {} times in a row, so this app takes no more wishes from that console";
inline constexpr std::string_view UNTIL_NOW_IT_WAS = "Until now it was";
inline constexpr std::string_view SERVER_NOW_SAYS = "and your server now says it is";
inline constexpr std::string_view GO_ON_ONLY_WHEN_MOVED =
    "Whoever runs that website can read what the console shows. Go on only when you know that it "
    "moved there.";

} // namespace console

struct ConsolePage {
  static constexpr Page PAGE = Page::Console;
  console::ConsoleLink link;
  // Shared by the descriptions and yeses of every frame.
  std::shared_ptr<console::VersionClients> versions = std::make_shared<console::VersionClients>();
  // How soon the link's logic, settled outside a frame, wants the next frame; taken by the App.
  std::optional<std::chrono::steady_clock::duration> repaint_after;
};

// What the page draws from.
struct ConsoleView {
  const console::ConsoleLink& link;
  // The website preference.
  const std::optional<WebsiteChoice>& website;
  console::Instant now;
  std::uint64_t now_ms = 0;
};

struct ConsoleAsked {
  // The first button: the current address.
  std::optional<std::string> open;
  bool end = false;
  friend bool operator==(const ConsoleAsked&, const ConsoleAsked&) = default;
};

ConsoleAsked draw_console_page(const ConsoleView& view);
// The first button opens the console, unless the website preference of this control plane
// names another address: then the person is asked first.
void apply_console_asked(console::ConsoleLink& link, const ConsoleAsked& asked,
                         console::ConsoleWorld& world);

// The wish dialog, the tickets dialog or the other-website dialog, whichever is due, and what
// their answers ask.
void show_console_dialogs(console::ConsoleLink& link, console::ConsoleWorld& world,
                          console::Instant now, std::uint64_t now_ms);

// The whole minutes, rounded up, left of the answer time of a wish that arrived at `arrived_at`.
std::int64_t wish_minutes_left(console::Instant arrived_at, console::Instant now);

void show_page(ConsolePage& page, PageContext& context);
// A `console.html` left behind by a run that ended without removing it goes.
void read_page_files(ConsolePage& page, PageContext& context);
void settle_page(ConsolePage& page, PageContext& context);
void draw_page_dialogs(ConsolePage& page, PageContext& context);
// Whether a wish or tickets arrived since the last call.
bool take_attention(ConsolePage& page);
// How soon the settled link wants the next frame, once; none when it waits for nothing.
std::optional<std::chrono::steady_clock::duration> take_repaint_after(ConsolePage& page);

} // namespace quorvel::desktop
