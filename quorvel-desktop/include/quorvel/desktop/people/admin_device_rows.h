#pragma once
// The devices that will decide who may do what once the network's rules are signed, as the
// dialog that turns signed rules on lists them: each active admin's app or command-line device,
// in list order, by its name and, when it has one, its number:
//
//     ada-laptop · #3
//     build-box

#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// "{name} · {number text}".
inline constexpr std::string_view NUMBERED_DEVICE_LINE = "{} \u00b7 {}";
// "#" and the device's number.
inline constexpr std::string_view DEVICE_NUMBER_TEXT = "#{}";

// The devices' numbers where they have one, by id.
using DeviceNumbers = std::map<crypto::EndpointId, std::uint32_t>;

// The lines of the listed devices of `devices`: machines, members' devices, devices that wait
// and expired ones are left out.
std::vector<std::string> admin_device_lines(std::span<const proto::Device> devices,
                                            const DeviceNumbers& numbers);

// Each line as a label in ACCENT, wrapping within the area and never cut, one under the other;
// nothing at all for an empty list.
void show_admin_device_rows(std::span<const proto::Device> devices, const DeviceNumbers& numbers);

} // namespace quorvel::desktop
