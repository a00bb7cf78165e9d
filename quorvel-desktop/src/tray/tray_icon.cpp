/*
 * Turns the menu model into entries for the system's tray indicator, writes the icon's two
 * pictures to a folder, and keeps the indicator in step with the menu. TrayIcon::create writes the
 * pictures before it starts the indicator, whose look refers to them by folder and name. A chosen
 * entry comes back as id text and is parsed into an action for the callback. Later menus go
 * through update, which compares them with the last one sent.
 */
#include "quorvel/desktop/tray/tray_icon.h"

#include "quorvel/desktop/tray/png_picture.h"
#include "quorvel/desktop/tray/tray_icon_picture.h"

#include "quorvel/sys/state_file.h"

#include <memory>

namespace quorvel::desktop {
namespace {

// Only actions and check items get an id, the text that create's callback later parses; labels,
// submenus and separators leave it empty.
sys::TrayEntry entry_of(const TrayMenuItem& item) {
  using Kind = sys::TrayEntry::Kind;
  struct Visitor {
    sys::TrayEntry operator()(const tray_item::Label& label) const {
      return {Kind::Label, label.text, "", false, {}};
    }
    sys::TrayEntry operator()(const tray_item::Action& action) const {
      return {Kind::Action, action.text, tray_item_id(action.action), false, {}};
    }
    sys::TrayEntry operator()(const tray_item::Check& check) const {
      return {Kind::Check, check.text, tray_item_id(check.action), check.checked, {}};
    }
    sys::TrayEntry operator()(const tray_item::Submenu& submenu) const {
      // tray_entries calls entry_of for each child, so submenus nest to the depth the model has.
      return {Kind::Submenu, submenu.title, "", false, tray_entries(submenu.items)};
    }
    sys::TrayEntry operator()(const tray_item::Separator&) const {
      return {Kind::Separator, "", "", false, {}};
    }
  };
  return std::visit(Visitor{}, item.value);
}

// The picture is named without its extension; write_tray_pictures adds ".png" to the same two
// names, so both functions must keep using the same constants.
sys::TrayLook look_of(const std::filesystem::path& folder, const TrayMenu& menu) {
  return {folder, std::string(menu.offline ? OFFLINE_TRAY_PICTURE : CONNECTED_TRAY_PICTURE),
          menu.tooltip};
}

} // namespace

std::vector<sys::TrayEntry> tray_entries(const std::vector<TrayMenuItem>& items) {
  std::vector<sys::TrayEntry> entries;
  entries.reserve(items.size());
  for (const TrayMenuItem& item : items) {
    entries.push_back(entry_of(item));
  }
  return entries;
}

// Writes both pictures at once, so a later change between connected and offline needs only the
// other name. It stops at the first failure, which can leave the first picture in the folder
// without the second.
base::Result<void> write_tray_pictures(const std::filesystem::path& folder) {
  std::error_code failed;
  // A folder that already exists is no error, so this can run at each start.
  std::filesystem::create_directories(folder, failed);
  if (failed) {
    return base::Error(failed.message(), base::ErrorKind::Io)
        .context("creating {}", folder.string());
  }
  for (const auto& [name, style] : {std::pair{CONNECTED_TRAY_PICTURE, CONNECTED_TRAY_ICON},
                                    std::pair{OFFLINE_TRAY_PICTURE, OFFLINE_TRAY_ICON}}) {
    auto png = encode_png(TRAY_ICON_PIXELS, TRAY_ICON_PIXELS,
                          render_tray_icon_picture(TRAY_ICON_PIXELS, style));
    if (!png) {
      return std::move(png.error());
    }
    if (auto written = sys::write_state_file(folder / (std::string(name) + ".png"), *png,
                                             sys::FileSecrecy::Plain);
        !written) {
      return written;
    }
  }
  return base::ok();
}

base::Result<std::unique_ptr<TrayIcon>> TrayIcon::create(std::shared_ptr<sys::DesktopLoop> loop,
                                                         std::filesystem::path folder,
                                                         const TrayMenu& menu,
                                                         std::function<void(TrayAction)> on_action,
                                                         std::function<void()> wake) {
  if (auto written = write_tray_pictures(folder); !written) {
    return std::move(written.error()).context("making the tray icon");
  }
  // look_of still reads folder here, so it is moved into the TrayIcon only after the indicator has
  // been started.
  auto indicator = sys::TrayIndicator::start(
      std::move(loop), tray_entries(menu.items), look_of(folder, menu),
      [on_action = std::move(on_action)](const std::string& id) {
        // Ids come from another process; one that reads as no action is ignored.
        if (auto action = parse_tray_item_id(id); action && on_action) {
          on_action(*action);
        }
      },
      std::move(wake));
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(folder), std::move(indicator), menu));
}

TrayIcon::TrayIcon(std::filesystem::path folder, std::shared_ptr<sys::TrayIndicator> indicator,
                   TrayMenu shown)
    : folder_(std::move(folder)), indicator_(std::move(indicator)), shown_(std::move(shown)) {}

void TrayIcon::update(const TrayMenu& menu) {
  // An unchanged menu costs one comparison and sends nothing to the indicator.
  if (menu == shown_) {
    return;
  }
  // Must be worked out before shown_ is replaced, as a menu compared with itself has the same
  // shape. True means that just texts, check marks, the tooltip or the picture differ.
  const bool same_shape = menus_have_same_shape(shown_.items, menu.items);
  indicator_->update(tray_entries(menu.items), look_of(folder_, menu), same_shape);
  shown_ = menu;
}

bool TrayIcon::has_tray() const {
  return indicator_->status() == sys::TrayIndicator::Status::Shown;
}

// Gives a text only in the Failed state. No tray and no failure together mean that the indicator
// is in neither the Shown nor the Failed state.
std::optional<std::string> TrayIcon::failure() const {
  if (indicator_->status() != sys::TrayIndicator::Status::Failed) {
    return std::nullopt;
  }
  return indicator_->failure();
}

} // namespace quorvel::desktop
