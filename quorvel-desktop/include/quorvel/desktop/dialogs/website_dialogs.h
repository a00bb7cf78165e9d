#pragma once
// The dialogs of what the network's website asks of this admin device: a wish to confirm, a
// changed address of the website, and the join tickets made on its wish, shown here once. The
// console page draws the first two bodies and acts on the flags after the dialog.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view WEBSITE_WISH_ID = "website-wish";
inline constexpr std::string_view WISH_STANDS_OUT_TITLE =
    "The website asks for a change that stands out";
inline constexpr std::string_view WISH_UNSUPPORTED_TITLE =
    "The website asks for something that this app does not do";
inline constexpr float WEBSITE_WISH_WIDTH = 540;
inline constexpr std::string_view YES_MAKE_THE_CHANGE = "Yes, make the change";
inline constexpr std::string_view NO = "No";

inline constexpr std::string_view OTHER_WEBSITE_ID = "other-website";
inline constexpr std::string_view OTHER_WEBSITE_TITLE = "The website has another address";
inline constexpr float OTHER_WEBSITE_WIDTH = 460;
inline constexpr std::string_view USE_THE_NEW_ADDRESS = "Use the new address";

inline constexpr std::string_view WEBSITE_TICKETS_ID = "website-tickets";
inline constexpr std::string_view WEBSITE_TICKETS_TITLE = "Made on the website's wish";
inline constexpr float WEBSITE_TICKETS_WIDTH = 520;
inline constexpr std::string_view TICKETS_SHOWN_HERE_ONLY =
    "These are shown here only, not on the website. Copy them before you close this.";
// "{}" is the time left, in words.
inline constexpr std::string_view TICKET_WORKS_FOR = "It works for {}.";
inline constexpr std::string_view DONE = "Done";

struct WebsiteWishDialog {
  bool stands_out = false;
  // What the app does not do of the wish; then only "No" is offered.
  std::optional<std::string> unsupported;
  bool yes_enabled = true;
  bool yes = false;
  bool no = false;
};
// `title` is the one the console page chose for the wish.
bool show_website_wish_dialog(WebsiteWishDialog& dialog, std::string_view title,
                              const std::function<void()>& body);

struct OtherWebsiteDialog {
  bool use = false;
  bool cancel = false;
};
bool show_other_website_dialog(OtherWebsiteDialog& dialog, const std::function<void()>& body);

struct MadeTicket {
  std::string name;
  std::string ticket;
  bool expires = false;
  // Milliseconds since 1970.
  std::uint64_t expires_at_ms = 0;
};

struct WebsiteTicketsDialog {
  std::vector<MadeTicket> tickets;
  bool done = false;
};

// The whole dialog; the time left is counted from `now_ms`. The tickets are nowhere else, so
// neither Escape nor a click beside the dialog closes it: false only once "Done" was clicked.
bool show_website_tickets_dialog(WebsiteTicketsDialog& dialog, std::uint64_t now_ms);

} // namespace quorvel::desktop
