#pragma once
// What a tray menu entry asks for, and the id text that the system's menu hands back when the
// entry is chosen (the only thing it hands back):
//
//     open  settings  quit  copy-id  machines  autostart  keep-running  notify
//     terminal <endpoint id>       exit <index, 0-255>
//
// The ids arrive from another process (the desktop's menu host), so reading one back accepts
// exactly these forms and nothing else.

#include "quorvel/crypto/endpoint_id.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::desktop {

namespace tray_action {
struct OpenWindow {
  friend bool operator==(const OpenWindow&, const OpenWindow&) = default;
};
struct OpenSettings {
  friend bool operator==(const OpenSettings&, const OpenSettings&) = default;
};
struct QuitApp {
  friend bool operator==(const QuitApp&, const QuitApp&) = default;
};
struct CopyDeviceId {
  friend bool operator==(const CopyDeviceId&, const CopyDeviceId&) = default;
};
struct ShowAllMachines {
  friend bool operator==(const ShowAllMachines&, const ShowAllMachines&) = default;
};
// A terminal on the machine or saved host.
struct OpenMachine {
  crypto::EndpointId id;
  friend bool operator==(const OpenMachine&, const OpenMachine&) = default;
};
struct StartAtSignIn {
  friend bool operator==(const StartAtSignIn&, const StartAtSignIn&) = default;
};
struct KeepRunning {
  friend bool operator==(const KeepRunning&, const KeepRunning&) = default;
};
struct Notify {
  friend bool operator==(const Notify&, const Notify&) = default;
};
// The exit choice at `index` of the list the menu was built from.
struct InternetThrough {
  std::uint8_t index = 0;
  friend bool operator==(const InternetThrough&, const InternetThrough&) = default;
};
} // namespace tray_action

// In the order of their action numbers (0-9).
using TrayAction =
    std::variant<tray_action::OpenWindow, tray_action::OpenSettings, tray_action::QuitApp,
                 tray_action::CopyDeviceId, tray_action::ShowAllMachines, tray_action::OpenMachine,
                 tray_action::StartAtSignIn, tray_action::KeepRunning, tray_action::Notify,
                 tray_action::InternetThrough>;

std::string tray_item_id(const TrayAction& action);

// The action of an id text; none for any other text (the choice is then ignored). Case counts;
// "exit " takes a decimal number from 0 to 255 with an optional leading "+".
std::optional<TrayAction> parse_tray_item_id(std::string_view text);

} // namespace quorvel::desktop
