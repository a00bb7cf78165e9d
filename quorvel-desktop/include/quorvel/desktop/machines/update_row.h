#pragma once
// The text column of one row of the Updates page: the device's name, what it is and which
// version it has against the newest it could have, the page's note, and the progress of an
// update under way. The row's badges, buttons and the asking for versions are the page's.
//
//     build-box
//     machine · Windows · has 0.5.0 · newest unknown
//     ▬▬▬▬▭▭▭ Downloading 40%

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view THIS_APP_NAME = "{} (this app)";
inline constexpr std::string_view UPDATE_ROW_VERSIONS = "{} \u00b7 has {} \u00b7 newest {}";
inline constexpr std::string_view NEWEST_UNKNOWN = "unknown";
inline constexpr std::string_view LOOKING_FOR_NEW_VERSION = "Looking for the new version";
inline constexpr std::string_view DOWNLOADING_PERCENT = "Downloading {}%";
inline constexpr std::string_view INSTALLING = "Installing";
inline constexpr std::string_view RESTARTING_WITH_NEW_VERSION = "Restarting with the new version";

// An update's progress as devices report it.
inline constexpr std::uint8_t UPDATE_LOOKING = 2;
inline constexpr std::uint8_t UPDATE_DOWNLOADING = 3;
inline constexpr std::uint8_t UPDATE_INSTALLING = 5;
inline constexpr std::uint8_t UPDATE_RESTARTING = 255;

// What the page hands to the row.
struct UpdateRowInfo {
  std::string name;
  // The row is the app that draws it.
  bool this_app = false;
  // An app (a client device) rather than a machine.
  bool is_app = false;
  // The system word as reported ("windows").
  std::string os;
  // A further word of the device, after the system when present.
  std::optional<std::string> third;
  std::string version;
  // None while not known.
  std::optional<std::string> newest;
  // One of the UPDATE_ values; any other shows no progress.
  std::uint8_t status = 0;
  // The download's progress while `status` is UPDATE_DOWNLOADING.
  std::uint8_t percent = 0;
  // The device was told to restart with its new version.
  bool restart_expected = false;
};

// The first line: THIS_APP_NAME for the app itself, else the name.
std::string update_row_title(const UpdateRowInfo& row);
// The second line: "app" or "machine", the system's word and `third`, the empty ones left out,
// then the version and the newest.
std::string update_row_versions(const UpdateRowInfo& row);

struct UpdateRowProgress {
  std::string text;
  // The bar's fraction, when the row shows a bar.
  std::optional<float> fraction;
};
// What the progress line shows, or none. A restart shows only for a device that was asked to
// update (`asked`, by name) and expects it.
std::optional<UpdateRowProgress> update_row_progress(const UpdateRowInfo& row,
                                                     const std::set<std::string>& asked);

// Draws the column `width` wide: the title in strong text and the versions in MUTED, each cut
// to one line, the `note` in MUTED wrapped when not empty, then after 3 px the status line.
void show_update_row_text(const UpdateRowInfo& row, float width, std::string_view note,
                          const std::set<std::string>& asked);

} // namespace quorvel::desktop
