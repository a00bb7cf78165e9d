/*
 * Turns a network's devices into the choices of a rule form, leaving out devices that are not
 * clients. A choice holds the device's name and a label made of that name, the kind of program and
 * the owner. The kind is read from the ending of the host name and from whether the device was
 * ever seen.
 */
#include "quorvel/desktop/session/device_choices.h"

#include "quorvel/base/utf8_text.h"

#include <algorithm>

namespace quorvel::desktop {

namespace {

// Falls back in steps: a device without a user gets the fixed text, and a user with no label, or
// one whose name is only white space, is shown by the bare reference.
std::string owner_text(const proto::Device& device, std::span<const PersonLabel> people) {
  if (!device.user) {
    return std::string(NOBODYS_TEXT);
  }
  const auto person = std::ranges::find_if(
      people, [&device](const PersonLabel& label) { return label.reference == *device.user; });
  if (person != people.end()) {
    const std::string_view name = base::trim_white_space(person->name);
    if (!name.empty()) {
      return std::string(name);
    }
  }
  return *device.user;
}

// The rule alone, whatever the device's kind: the rule form labels every device it is given.
ClientKind kind_by_host_name(const proto::Device& device) {
  const std::string_view host = device.info.hostname;
  if (host.ends_with(NETWORK_SERVICE_HOST_SUFFIX)) {
    return ClientKind::NetworkService;
  }
  // A client that is offline and was never seen counts as command line whatever its host name. A
  // host "desk" becomes an app once it is online or has a last-seen time.
  if (!host.ends_with(COMMAND_LINE_HOST_SUFFIX) && (device.online || device.last_seen_ms)) {
    return ClientKind::App;
  }
  return ClientKind::CommandLine;
}

} // namespace

std::optional<ClientKind> device_kind_of(const proto::Device& device) {
  if (device.kind != proto::DeviceKind::Client) {
    return std::nullopt;
  }
  return kind_by_host_name(device);
}

std::string_view client_kind_label(ClientKind kind) {
  switch (kind) {
  case ClientKind::NetworkService:
    return PRIVATE_NETWORK_KIND;
  case ClientKind::CommandLine:
    return COMMAND_LINE_KIND;
  case ClientKind::App:
    return APP_KIND;
  }
  // Reached only by a value outside the enum.
  return APP_KIND;
}

std::string_view device_program_kind(const proto::Device& device) {
  return client_kind_label(kind_by_host_name(device));
}

std::vector<DeviceChoice> device_rule_choices(std::span<const proto::Device> devices,
                                              std::span<const PersonLabel> people) {
  std::vector<DeviceChoice> choices;
  choices.reserve(4);
  for (const proto::Device& device : devices) {
    if (device.kind != proto::DeviceKind::Client) {
      continue;
    }
    std::string label = device.name;
    label += CHOICE_SEPARATOR;
    label += device_program_kind(device);
    label += CHOICE_SEPARATOR;
    label += owner_text(device, people);
    // Input order and repeated names are kept.
    choices.push_back({device.name, std::move(label)});
  }
  return choices;
}

} // namespace quorvel::desktop
