#pragma once
// The devices an access rule can start from, as the rule form's picker offers them: the
// people's devices, each labelled with the program it is and whose it is.

#include "quorvel/proto/device.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view NOBODYS_TEXT = "nobody's";
inline constexpr std::string_view PRIVATE_NETWORK_KIND = "Private network";
inline constexpr std::string_view APP_KIND = "App";
inline constexpr std::string_view COMMAND_LINE_KIND = "Command line";
inline constexpr std::string_view NETWORK_SERVICE_HOST_SUFFIX = "-network";
inline constexpr std::string_view COMMAND_LINE_HOST_SUFFIX = "-cli";
// A space, the middle dot and a space.
inline constexpr std::string_view CHOICE_SEPARATOR = " \u00b7 ";

// A person as the page knows them: the reference that device entries name their owner by
// ("#<number>") and the name to show.
struct PersonLabel {
  std::string reference;
  std::string name;
};

struct DeviceChoice {
  // The device's name, which the rule holds.
  std::string value;
  std::string label;
  friend bool operator==(const DeviceChoice&, const DeviceChoice&) = default;
};

// What a person's client device is: the computer's network service, the command-line tool
// (also an app that was never seen, which is how the tool looks between its commands), or the
// app.
enum class ClientKind { NetworkService, CommandLine, App };

// The kind of a client device by the rule of `device_program_kind`; none for a machine.
std::optional<ClientKind> device_kind_of(const proto::Device& device);

// "Private network", "Command line", "App".
std::string_view client_kind_label(ClientKind kind);

// The program a client device is: "Private network" for a host name ending "-network"; "App"
// for one not ending "-cli" that is online or was ever seen; else "Command line".
std::string_view device_program_kind(const proto::Device& device);

// The choices in the order of `devices`, machines left out. The label is the name, the program
// (`device_program_kind`) and the owner's trimmed name (their reference when it is blank or
// unknown; "nobody's" without an owner).
std::vector<DeviceChoice> device_rule_choices(std::span<const proto::Device> devices,
                                              std::span<const PersonLabel> people);

} // namespace quorvel::desktop
