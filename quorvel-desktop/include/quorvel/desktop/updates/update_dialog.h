#pragma once
// The places that tell the person about updates: the update prompt of this app (an offer, a
// failed update, the progress) and its installed form, the update panel of the Settings page's
// Version card, the What's new window, and on the Updates page the button of this app's update
// state, the confirmation before devices are asked to update, one line per device with its
// "Update" button, and the devices that "update all" reaches. The prompt and the panel read the
// `AppUpdater` of the same frame and act only through its operations and flags; the other
// dialogs write request flags into records that their openers own and read right after drawing
// them. Window thread only.

#include "quorvel/desktop/kit/app_requests.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/response.h"
#include "quorvel/desktop/session/session_state.h"
#include "quorvel/desktop/updates/app_updater.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view UPDATE_DIALOG_ID = "update";
inline constexpr std::string_view UPDATE_DIALOG_TITLE = "Update Quorvel";
inline constexpr float UPDATE_DIALOG_WIDTH = 420.0f;
inline constexpr std::string_view INSTALLING = "Installing\u2026";
// "{}" is the percentage.
inline constexpr std::string_view DOWNLOADING = "Downloading\u2026 {}%";
// "{}" is why the last attempt failed.
inline constexpr std::string_view UPDATE_NOT_INSTALLED = "The update was not installed: {}";
inline constexpr std::string_view ADMIN_ASKS_TO_UPDATE =
    "An admin of your network asks this computer to update Quorvel.";
// "{}" is the installer's size.
inline constexpr std::string_view DOWNLOADS_AND_OPENS =
    "Quorvel downloads it ({}), installs it and opens again. Your system may ask for an "
    "administrator the first time.";
inline constexpr std::string_view CLOSES_AND_OPENS =
    "Quorvel closes and opens again by itself. This takes a minute or less.";
inline constexpr std::string_view UPDATE_NOW = "Update now";
inline constexpr std::string_view TRY_UPDATE_AGAIN = "Try again";
using kit::LATER;
inline constexpr std::string_view HIDE = "Hide";
// "{}" and "{}" are the offer's version text and build number.
inline constexpr std::string_view OFFERED_VERSION = "Version {} (build {})";
// "{}" and "{}" are OFFERED_VERSION and the running version.
inline constexpr std::string_view IS_READY = "{} is ready. You have {}.";
inline constexpr std::string_view WHATS_NEW = "What's new";
inline constexpr std::string_view IS_AVAILABLE = " is available.";
inline constexpr std::string_view CANNOT_UPDATE_ITSELF =
    "This copy did not come from a Quorvel installer, so it cannot update itself.";
inline constexpr std::string_view LOOKING_FOR_VERSION = "Looking for a new version\u2026";
inline constexpr std::string_view COULD_NOT_LOOK = "Could not look for a new version: ";
inline constexpr std::string_view NEWEST_VERSION = "This is the newest version.";
inline constexpr std::string_view LOOKS_WHILE_CONNECTED =
    "Quorvel looks for new versions while it is connected to your network.";
inline constexpr std::string_view CHECK_NOW = "Check now";
inline constexpr std::string_view UPDATE_QUORVEL = "Update Quorvel";

inline constexpr std::string_view UPDATE_INSTALLED_TITLE = "Open the new version";
inline constexpr std::string_view NEW_VERSION_INSTALLED =
    "A new version of Quorvel is installed on this computer.";
inline constexpr std::string_view REOPENS_BY_ITSELF =
    "Quorvel closes and opens again. It does this by itself once nothing is open in it.";
inline constexpr std::string_view OPEN_IT_NOW = "Open it now";

inline constexpr std::string_view UPDATE_DEVICES_DIALOG_ID = "update-devices";
inline constexpr float UPDATE_DEVICES_DIALOG_WIDTH = 440.0f;
inline constexpr std::string_view UPDATE = "Update";
using kit::CANCEL;
inline constexpr std::string_view GETS_SIGNED_NEWEST =
    "Each one gets the newest Quorvel from your own server and installs it only when Quorvel "
    "signed it.";
inline constexpr std::string_view UNREACHABLE_FOR_A_MINUTE =
    "Machines are unreachable for about a minute, and open terminals on them end. Where "
    "somebody works in the app, the app asks them first.";

inline constexpr std::string_view WHATS_NEW_WINDOW_ID = "whats-new-window";
inline constexpr float WHATS_NEW_WINDOW_WIDTH = 760.0f;
// "{}" is the build whose notes are missing.
inline constexpr std::string_view NOTES_NOT_PUBLISHED =
    "Release notes for build {} are not published yet; showing notes up to this build.";

inline constexpr kit::Colour WARNING = kit::AMBER;

// The update list's line: the cell at its right end is given this much, the rest is the left
// block, at least this high.
inline constexpr float UPDATE_ROW_CELL_WIDTH = 260.0f;
inline constexpr float UPDATE_ROW_MIN_HEIGHT = 34.0f;

// "Downloading… 42%", "Installing…", or none while nothing runs.
std::optional<std::string> update_status_line(const AppUpdater& updater);
// The text of the rail's update button: the status line while an update runs, else "Update
// Quorvel" while a newer version is offered; none while there is nothing to do.
std::optional<std::string> rail_update_text(const AppUpdater& updater);

// What the prompt shows and what its buttons ask for in this frame.
struct UpdatePrompt {
  // While the update runs: "Downloading… 42%" or "Installing…".
  std::optional<std::string> status;
  // Why the last attempt failed.
  std::optional<std::string> error;
  // An admin of the network asked this computer to update.
  bool asked = false;
  proto::Release release;
  // Shown as a warning, such as what quitting would end.
  std::optional<std::string> note;
  // Set by "Update now" or "Try again".
  bool start = false;
  // Set by "Later" and "Hide".
  bool later = false;
  // Raised by the link "What's new".
  bool whats_new = false;
};

// The prompt's content under its title.
void draw_update_prompt_body(UpdatePrompt& prompt);

// What the dialog asks of the App.
struct UpdateDialogServices {
  kit::ModalFrame modal;
  // The update button: `AppUpdater::start_update` with the frame's inputs.
  std::function<void()> start_update;
  // The link "What's new".
  std::function<void()> open_whats_new;
};

// Once a frame, after the updater's step: while its flag is set and an offer is kept.
// `note` says what quitting would end.
void show_update_dialog(AppUpdater& updater, const std::optional<std::string>& note,
                        const UpdateDialogServices& services);

// The prompt once a new version is installed here and waits to be opened.
struct UpdateInstalled {
  std::optional<std::string> note;
  // Set by "Open it now".
  bool open_now = false;
  // Set by "Later".
  bool later = false;
};

void draw_update_installed_body(UpdateInstalled& installed);
// The installed form in the update dialog's place; false once the person closed it.
bool show_update_installed_dialog(UpdateInstalled& installed, const kit::ModalFrame& modal);

// The confirmation before devices are asked to update.
struct UpdateDevicesDialog {
  std::size_t count = 0;
  // Set by "Update".
  bool confirm = false;
  // Set by "Cancel".
  bool cancel = false;
};

// "Update 1 device?", "Update 3 devices?".
std::string update_devices_title(std::size_t count);
// "Update", disabled while the request runs, "Cancel", and the spinner while it runs.
void draw_update_devices_row(UpdateDevicesDialog& dialog, bool running);
// What the update does to the devices, 8 points, then the row.
void draw_update_devices_body(UpdateDevicesDialog& dialog, bool running);
// False once the person closed it.
bool show_update_devices_dialog(UpdateDevicesDialog& dialog, bool running,
                                const kit::ModalFrame& modal);

// The window of release notes.
struct WhatsNewWindow {
  // The offered build when its own notes are not published yet.
  std::optional<std::uint64_t> unpublished_build;
  // The height of the notes' area.
  float available_height = 0.0f;
  // Set by "Close".
  bool close = false;
};

void draw_whats_new_body(WhatsNewWindow& window, const std::function<void()>& notes);
// False once the person closed it.
bool show_whats_new_window(WhatsNewWindow& window, const kit::ModalFrame& modal,
                           const std::function<void()>& notes);

// On the Updates page: after 10 points, the primary button with `text` ("Update Quorvel",
// "Downloading… 42%"…), whose click raises `open_prompt`. Nothing without a text.
void draw_app_update_button(const std::optional<std::string>& text, bool& open_prompt);

// The release the What's new window shows, kept in the kit's memory under "whats-new"; none
// while the window is closed.
std::optional<std::size_t> read_whats_new_selection();
// Opens the window at its first release.
void open_whats_new_window();
void choose_whats_new_release(std::size_t index);
void close_whats_new();

// "Version {}" with this app's version, then "What's new", whose click opens that window at
// its first release.
void show_version_line();

// The panel in the current layout, under the version line; `snapshot` gives the session's phase.
void draw_update_panel(AppUpdater& updater, const SessionState& snapshot);

// A machine or app as the Updates page lists it.
struct UpdateTargetRow {
  crypto::EndpointId device;
  // What the device said of its own update; none when it said nothing.
  std::optional<UpdateStatus> status;
  bool answered = false;
  // A newer build can be installed on it.
  bool can_update = false;
  friend bool operator==(const UpdateTargetRow&, const UpdateTargetRow&) = default;
};

// What the Updates page knows of one device's update.
struct DeviceUpdateEntry {
  crypto::EndpointId device;
  std::string name;
  std::string kind;
  std::string platform;
  bool online = false;
  // A newer version is offered for it.
  bool can_update = false;
  // 1 cannot update itself, 2 looks for the new version, 3 downloads, 4 asks the person there,
  // 5 installs, 7 did not work, 255 reported nothing; any other value: no update under way.
  std::uint8_t update_state = 255;
  friend bool operator==(const DeviceUpdateEntry&, const DeviceUpdateEntry&) = default;
};

// Online, a newer version offered, and no update under way or unknown.
bool offers_update(const DeviceUpdateEntry& entry);

// The pill with the entry's state and, when offered, "Update" to its right, whose click puts a
// copy of the entry in `pending` in place of what it held.
void draw_update_cell(const DeviceUpdateEntry& entry, std::string_view pill, kit::Colour colour,
                      std::optional<DeviceUpdateEntry>& pending);
// One line of the list: name, kind and platform on the left, the cell at the right edge.
void draw_update_row(const DeviceUpdateEntry& entry, std::string_view pill, kit::Colour colour,
                     std::optional<DeviceUpdateEntry>& pending);

// The rows that an update of all reaches, in order: answered, updatable, and Ready, Newest or
// Failed.
std::vector<UpdateTargetRow> update_all_targets(std::span<const UpdateTargetRow> rows);

} // namespace quorvel::desktop
