#pragma once
// The app's side of the console on the network's website, kept on the window thread: what the
// control plane says of the website, the console this app opened with its one-time link, the
// short-lived `console.html` that hands the link to the browser, and the wish that waits for a
// yes or a no. `update_console_link` runs once a frame before the pages draw:
//
//     reset when the control plane or this node changed -> the yes -> refresh result -> open
//     result (console.html, browser) -> end result -> the file's removal -> the refresh
//     schedule -> poll result -> description -> no result -> the answer time -> polling
//
// The console this app opened:
//
//     NotOpened --open--> LinkPending --refresh shows a new console--> Opened
//     LinkPending --150 s unused--> NotOpened
//     Opened --no console, another one, 8 h, three unanswered or three noes--> NotOpened

#include "quorvel/desktop/actions/typed_action_slot.h"
#include "quorvel/desktop/app_state/toasts.h"
#include "quorvel/desktop/console/console_actions.h"
#include "quorvel/desktop/preferences/preferences_file.h"

#include "quorvel/mesh/website/website_console.h"
#include "quorvel/mesh/website/wish_making.h"

#include "quorvel/proto/console_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop::console {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds LINK_VALIDITY{150};
inline constexpr std::chrono::seconds CONSOLE_FILE_LIFE{120};
// While a console is open or being opened.
inline constexpr std::chrono::seconds BUSY_REFRESH{5};
// While the Console page is shown.
inline constexpr std::chrono::seconds PAGE_REFRESH{20};
inline constexpr std::chrono::seconds WISH_POLL{2};
// How long a console this app opened is trusted for wishes.
inline constexpr std::chrono::hours CONSOLE_LIFE{8};
inline constexpr std::chrono::seconds ANSWER_TIME{300};
// Wishes in a row without a yes after which this app takes no more from that console.
inline constexpr std::uint32_t UNANSWERED_LIMIT = 3;

inline constexpr std::string_view CONSOLE_FILE_NAME = "console.html";
inline constexpr std::string_view CONSOLE_FILE_BEFORE_LINK =
    "<!doctype html><meta charset=utf-8><meta name=referrer content=no-referrer>"
    "<title>Quorvel</title><meta http-equiv=refresh content=\"0;url=";
inline constexpr std::string_view CONSOLE_FILE_AFTER_LINK = "\"><p>Opening the Quorvel console…";
inline constexpr std::string_view NO_BROWSER_OPENED = "no browser opened";

// Toasts; "{}" as named.
inline constexpr std::string_view DONE_TOAST = "Done. {}";
inline constexpr std::string_view WEBSITE_NOT_TOLD = "the website was not told how it went: {}";
inline constexpr std::string_view CONSOLE_OPEN_FROM =
    "Your console is open on the website, from {}";
inline constexpr std::string_view CONSOLE_HAS_ENDED = "The console on the website has ended";
inline constexpr std::string_view NOTHING_WAS_CHANGED = "Nothing was changed";
// "{}" is the count.
inline constexpr std::string_view UNANSWERED_ENDS_IT =
    "Nothing was changed. {} wishes in a row got no yes, so this app takes no more from that "
    "console, and ends it";
inline constexpr std::string_view NOT_ANSWERED_IN_TIME =
    "Nothing was changed: the website's wish was not answered in time";
inline constexpr std::string_view CONSOLE_ENDED_NOTHING_CHANGED =
    "The console on the website ended, so nothing was changed";
inline constexpr std::string_view SETTINGS_NOT_SAVED_FORMAT = "Could not save your settings: {}";
inline constexpr std::string_view LOG_TARGET = "quorvel::console";
inline constexpr std::string_view NO_WISH_FROM_WEBSITE = "no wish from the website: {}";

// The control plane and this app's node that the state was built for.
struct ConsoleIds {
  crypto::EndpointId control;
  crypto::EndpointId node;
  friend bool operator==(const ConsoleIds&, const ConsoleIds&) = default;
};

// What the control plane says of the network's website.
struct SiteUnknown {
  friend bool operator==(const SiteUnknown&, const SiteUnknown&) = default;
};
struct NoWebsite {
  friend bool operator==(const NoWebsite&, const NoWebsite&) = default;
};
struct SiteAddress {
  std::string address;
  friend bool operator==(const SiteAddress&, const SiteAddress&) = default;
};
using SiteState = std::variant<SiteUnknown, NoWebsite, SiteAddress>;

struct NotOpened {
  friend bool operator==(const NotOpened&, const NotOpened&) = default;
};
// A link was handed to the browser and the website has not shown its use yet.
struct LinkPending {
  std::optional<proto::OpenConsole> prior;
  Instant deadline;
  friend bool operator==(const LinkPending&, const LinkPending&) = default;
};
// The website shows a console opened with this app's link.
struct Opened {
  std::string from;
  std::uint64_t since_ms = 0;
  // The wish ids already taken.
  std::vector<std::uint64_t> seen;
  Instant opened_at;
  // Wishes in a row that got no yes.
  std::uint32_t no_in_a_row = 0;
  friend bool operator==(const Opened&, const Opened&) = default;
};
using OwnConsole = std::variant<NotOpened, LinkPending, Opened>;

// `console.html`, removed (errors ignored) when the record goes.
class ConsoleFile {
public:
  ConsoleFile(std::filesystem::path path, Instant remove_at)
      : path_(std::move(path)), remove_at_(remove_at) {}
  ~ConsoleFile();
  ConsoleFile(ConsoleFile&& other) noexcept;
  ConsoleFile& operator=(ConsoleFile&& other) noexcept;
  ConsoleFile(const ConsoleFile&) = delete;
  ConsoleFile& operator=(const ConsoleFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  Instant remove_at() const { return remove_at_; }

private:
  std::filesystem::path path_;
  Instant remove_at_;
};

struct PendingWish {
  DescribedWish wish;
  Instant arrived_at;
  // Set by the dialog when it first shows the wish.
  std::optional<Instant> first_shown_at;
};

template <class T> using ConsoleSlot = std::optional<StartedTypedAction<T>>;

// One per app, touched only on the window thread.
struct ConsoleLink {
  std::optional<ConsoleIds> ids;
  SiteState site;
  std::optional<proto::OpenConsole> open_on_site;
  std::optional<std::string> refresh_error;
  OwnConsole own;
  std::optional<ConsoleFile> file;
  // A new website address that waits for the person's word.
  std::optional<std::string> other_address;
  std::optional<PendingWish> pending_wish;
  std::optional<std::vector<mesh::MadeTicket>> tickets;
  std::optional<Instant> last_refresh;
  std::optional<Instant> last_poll;
  std::optional<Instant> describe_started;
  // The frame in which the Console page was last drawn; none before it ever was.
  std::optional<std::uint64_t> page_frame;
  // What describing and answering wishes need; none this frame: they wait.
  std::optional<WishTools> tools;
  // A wish or tickets arrived: the window comes to the front.
  bool attention = false;

  ConsoleSlot<mesh::ConsoleState> refresh;
  ConsoleSlot<OpenedLink> open;
  ConsoleSlot<void> end;
  ConsoleSlot<std::optional<proto::AskedWish>> poll;
  ConsoleSlot<DescribedWish> describe;
  ConsoleSlot<YesOutcome> yes;
  ConsoleSlot<bool> no;
};

// How the console's actions are started and the browser given the file; the tests put their
// own in place.
struct ConsoleStarts {
  std::function<StartedTypedAction<mesh::ConsoleState>()> refresh;
  std::function<StartedTypedAction<OpenedLink>(std::string address)> open;
  std::function<StartedTypedAction<void>()> end;
  std::function<StartedTypedAction<std::optional<proto::AskedWish>>(
      std::vector<std::uint64_t> seen)>
      poll;
  std::function<StartedTypedAction<DescribedWish>(proto::AskedWish wish, WishTools tools)> describe;
  std::function<StartedTypedAction<YesOutcome>(proto::AskedWish wish, mesh::WishPlan shown,
                                               WishTools tools)>
      yes;
  std::function<StartedTypedAction<bool>(std::uint64_t wish, bool end)> no;
  std::function<base::Result<void>(const std::filesystem::path& file)> open_browser;
};

// The actions of console_actions.h on `runner`, asking through `asker`, and the browser of
// sys/web_browser.h.
ConsoleStarts console_starts(ActionRunner runner, RulesAskerMaker asker);

// What the console works with in one frame.
struct ConsoleWorld {
  Toasts& toasts;
  PreferencesStore& preferences;
  const ConsoleStarts& starts;
  // Where `console.html` is written.
  std::filesystem::path state_folder;
  // The latest moment the frame logic must run again; the earliest asked is kept.
  std::optional<std::chrono::steady_clock::duration> repaint_after = std::nullopt;

  void repaint_in(std::chrono::steady_clock::duration delay);
};

// What the frame knows of the session.
struct ConsoleFrame {
  Instant now;
  // None while the session has no control plane or no usable network overview.
  std::optional<ConsoleIds> ids;
  bool connected = false;
  std::uint64_t frame = 0;
  std::optional<WishTools> tools;
};

void update_console_link(ConsoleLink& link, const ConsoleFrame& frame, ConsoleWorld& world);

// Stores the website preference for this control plane and starts making a link for
// `address`; nothing without ids, nor when the preference cannot be saved.
void open_console(ConsoleLink& link, ConsoleWorld& world, const std::string& address);

// Forgets the console this app opened and asks the control plane to end it.
void end_console(ConsoleLink& link, ConsoleWorld& world);

// Whether `control` is the control plane of this state, as 64 lower-case hex digits.
bool website_is_for_control(const ConsoleLink& link, std::string_view control);

// The page that forwards to `link`, sending no referrer.
std::string console_file_text(std::string_view link);

// Writes `console.html` in `folder` afresh, readable by this account alone (whatever was there
// is removed first).
base::Result<std::filesystem::path> write_console_file(const std::filesystem::path& folder,
                                                       std::string_view link);

// A `console.html` left by a run that ended without removing it; errors ignored.
void remove_stale_console_file(const std::filesystem::path& folder);

} // namespace quorvel::desktop::console
