#pragma once
// The ports the open-a-port form offers as quick picks once a machine is chosen: those the
// access rules let the person use on it, so that a port number rarely needs typing.

#include "quorvel/proto/port_ranges.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop::ports {

// Offered when a wider range holds them, in this order.
inline constexpr std::uint16_t WELL_KNOWN_QUICK_PICKS[] = {80, 443, 3389, 5432, 3306, 8080};

// The ports of the ranges that hold one port, in the order of `ranges`.
std::vector<std::uint16_t> single_port_rules(const proto::PortRanges& ranges);

// The single ports, then each well-known port that a wider range holds and no single-port
// range names already.
std::vector<std::uint16_t> port_quick_picks(const proto::PortRanges& ranges);

// The form's caption, in the muted colour.
void add_form_caption(std::string_view text);

// The quick picks of `ranges` as a wrapped row of buttons that write a picked port into
// `port_text`; nothing when there are none. The form calls it only while no host behind the
// machine is typed. Window thread only, while a frame is being built.
void offer_port_quick_picks(const proto::PortRanges& ranges, std::string& port_text);

} // namespace quorvel::desktop::ports
