#pragma once
// The two places that tell the person about the app's own updates: the update dialog (an offer,
// a failed update, the progress) and the update panel of the Settings page's Version card; and
// the devices that the Updates page's "update all" reaches. Both read the `AppUpdater` of the
// same frame and act only through its operations and flags. Window thread only.

#include "quorvel/desktop/kit/app_requests.h"
#include "quorvel/desktop/session/session_state.h"
#include "quorvel/desktop/updates/app_updater.h"

#include "quorvel/crypto/endpoint_id.h"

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
inline constexpr std::string_view UPDATE_NOT_INSTALLED = "The update was not installed: ";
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
inline constexpr std::string_view LATER = "Later";
inline constexpr std::string_view HIDE = "Hide";
// "{}" and "{}" are the offer's version text and build number.
inline constexpr std::string_view OFFERED_VERSION = "Version {} (build {})";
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

// "812 B", "14.6 KB", "3.0 MB": below 1000 bytes the number, otherwise divided by 1000 up to
// four times while it stays 1000 or more, with one decimal.
std::string offer_size_text(std::uint64_t bytes);

// "Downloading… 42%", "Installing…", or none while nothing runs.
std::optional<std::string> update_status_line(const AppUpdater& updater);

// What the dialog asks of the App.
struct UpdateDialogServices {
  kit::ModalFrame modal;
  // The update button: `AppUpdater::start_update` with the frame's inputs.
  std::function<void()> start_update;
};

// Once a frame, after the updater's step: while its flag is set and an offer is kept.
// `busy_text` says what quitting would end.
void show_update_dialog(AppUpdater& updater, const std::optional<std::string>& busy_text,
                        const UpdateDialogServices& services);

// The panel in the current layout; `snapshot` gives the session's phase.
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

// The rows that an update of all reaches, in order: answered, updatable, and Ready, Newest or
// Failed.
std::vector<UpdateTargetRow> update_all_targets(std::span<const UpdateTargetRow> rows);

} // namespace quorvel::desktop
