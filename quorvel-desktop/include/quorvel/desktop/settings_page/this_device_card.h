#pragma once
// The body of the Settings page's "This device" section: who and what this computer is in its
// network, each value with a copy button.
//
//     Name        ada-laptop                      [copy]
//     Belongs to  ada@example.org                 [copy]
//     Device ID   4f1c…                           [copy]
//     Role        Admin

#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view THIS_DEVICE_SECTION = "This device";
// The Name caption's note while this computer is in no network.
inline constexpr std::string_view NOT_IN_A_NETWORK_NOTE = "Not in a network";
// "{}" is the row's label.
inline constexpr std::string_view VALUE_COPIED = "{} copied";

// What the card reads of the app's state.
struct ThisDeviceView {
  // This computer's name in its network, when the app holds one.
  std::optional<std::string> name;
  // This device's own entry, when known.
  std::optional<proto::Device> own;
  crypto::EndpointId id;
};

struct ThisDeviceRow {
  std::string label;
  std::string value;
  // The value is an identifier, drawn as code.
  bool identifier = false;
  friend bool operator==(const ThisDeviceRow&, const ThisDeviceRow&) = default;
};

// The value rows in their order: the name when there is one, the owner when the entry names
// one, and always the device ID.
std::vector<ThisDeviceRow> this_device_rows(const ThisDeviceView& view);

// Draws the card's body; the label of the row whose value was copied in this frame.
std::optional<std::string> show_this_device_card(const ThisDeviceView& view);

} // namespace quorvel::desktop
