#pragma once
// A device that waits for an admin's yes before it may join, as the signed rules' state lists
// it (and the console's overview after it).
//
// Wire layouts, fields in order:
//
//     Place    0 Machine | 1 App | 2 Service
//     Waiting  id [32 bytes], name, place Place, host u16?, info DeviceInfo, email?,
//              since_ms u64, again bool

#include "quorvel/proto/device.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::proto {

// What kind of program a device of the signed rules is.
enum class Place { Machine, App, Service };
constexpr std::uint32_t variant_count(Place) {
  return 3;
}

struct Waiting {
  EndpointId id;
  std::string name;
  Place place = Place::Machine;
  // Its host number in the network's address range, when it has one.
  std::optional<std::uint16_t> host;
  DeviceInfo info;
  // The e-mail of its person.
  std::optional<std::string> email;
  // Since when it waits, milliseconds since 1970.
  std::uint64_t since_ms = 0;
  // It is in the rules already and asks again (a renewal).
  bool again = false;

  friend bool operator==(const Waiting&, const Waiting&) = default;
};

} // namespace quorvel::proto
