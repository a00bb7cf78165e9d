#pragma once
// The name a device gives for itself: the one its owner chose in the environment, else the
// computer's name.

#include <string>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view DEVICE_NAME_VARIABLE = "QUORVEL_DEVICE_NAME";

// DEVICE_NAME_VARIABLE's value as it is set, when it holds more than white space; else the
// computer's name (empty when the system has none).
std::string device_name();

} // namespace quorvel::mesh
