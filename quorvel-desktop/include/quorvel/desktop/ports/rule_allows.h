#pragma once
// The section of the add-rule form that says what a rule allows: some of the seven
// permissions, or TCP ports, a rule of its own. Choosing one clears the other.

#include "quorvel/proto/permissions.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop::ports {

inline constexpr std::string_view OPEN_PORTS_TITLE = "Open ports";
inline constexpr std::string_view OPEN_PORTS_DESCRIPTION =
    "Web pages, databases and other services, through their TCP ports. This is a rule of its own";
inline constexpr std::string_view RULE_PORTS_HINT = "Ports, such as 443, 5432, 8000-8100";

// The form's permission cards, row by row.
inline constexpr proto::Permission PERMISSION_ROW_RUN[] = {proto::Permission::Exec,
                                                           proto::Permission::Shell};
inline constexpr proto::Permission PERMISSION_ROW_FILES[] = {proto::Permission::Read,
                                                             proto::Permission::Write};
inline constexpr proto::Permission PERMISSION_ROW_DEVICES[] = {proto::Permission::Screen,
                                                               proto::Permission::Device};
inline constexpr proto::Permission PERMISSION_ROW_USB[] = {proto::Permission::Usb};

// The form draws one row of its permission cards, each `card_width` wide, and changes
// `allowed` (bit n for the permission of index n) as they are clicked.
using PermissionCardRow =
    std::function<void(std::span<const proto::Permission> row, float card_width)>;

// Switches the rule between ports (present, empty) and permissions (absent); either way no
// permission stays chosen.
void toggle_open_ports(std::uint8_t& allowed, std::optional<std::string>& ports);

// The section for one frame: the four rows of permission cards, the "Open ports" card across
// the width, and while ports are chosen the field for them. Reading the ports typed is the
// form's business. Window thread only, while a frame is being built.
void choose_what_rule_allows(std::uint8_t& allowed, std::optional<std::string>& ports,
                             const PermissionCardRow& card_row);

} // namespace quorvel::desktop::ports
