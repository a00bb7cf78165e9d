#include "quorvel/desktop/notify/machine_notices.h"

#include "quorvel/desktop/kit/sentences.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::desktop {
namespace {

std::string plural_verb(std::string_view verb) {
  std::string plural;
  for (std::size_t at = 0; at < verb.size();) {
    if (verb.substr(at).starts_with("is ")) {
      plural += "are ";
      at += 3;
    } else {
      plural += verb[at++];
    }
  }
  return plural;
}

} // namespace

std::vector<MachineStatus> machine_statuses(const SessionState& session,
                                            const std::optional<crypto::EndpointId>& own) {
  std::vector<MachineStatus> machines;
  for (const proto::Device& device : session.devices) {
    if (device.kind == proto::DeviceKind::Agent && (!own || device.id != *own)) {
      machines.push_back({device.name, device.id, device.online});
    }
  }
  return machines;
}

MachineNotices check_machine_status_changes(MachineStatusMemory& memory,
                                            std::chrono::steady_clock::time_point now,
                                            std::span<const MachineStatus> machines) {
  std::erase_if(memory, [&](const auto& remembered) {
    return std::none_of(machines.begin(), machines.end(), [&](const MachineStatus& machine) {
      return machine.id == remembered.first;
    });
  });
  std::vector<std::string> went_offline;
  std::vector<std::string> back_online;
  MachineNotices due;
  for (const MachineStatus& machine : machines) {
    const auto [at, first_seen] = memory.try_emplace(machine.id, machine.online, std::nullopt);
    RememberedMachine& remembered = at->second;
    if (first_seen || machine.online == remembered.online) {
      remembered.since.reset();
      continue;
    }
    if (!remembered.since) {
      remembered.since = now;
    }
    const auto elapsed = std::max(now - *remembered.since, std::chrono::steady_clock::duration{});
    if (elapsed >= MACHINE_STATE_HOLD) {
      remembered.online = machine.online;
      remembered.since.reset();
      (machine.online ? back_online : went_offline).push_back(machine.name);
      continue;
    }
    const auto remaining = MACHINE_STATE_HOLD - elapsed;
    due.look_again = due.look_again ? std::min(*due.look_again, remaining) : remaining;
  }
  for (const auto& [names, verb] :
       {std::pair{&went_offline, WENT_OFFLINE}, std::pair{&back_online, BACK_ONLINE}}) {
    if (auto notice = notice_sentence(*names, verb)) {
      due.notices.push_back(std::move(*notice));
    }
  }
  return due;
}

std::optional<DesktopNotice> notice_sentence(std::span<const std::string> names,
                                             std::string_view verb) {
  if (names.empty()) {
    return std::nullopt;
  }
  if (names.size() == 1) {
    return DesktopNotice{fmt::format("{} {}", names.front(), verb), ""};
  }
  return DesktopNotice{fmt::format("{} machines {}", names.size(), plural_verb(verb)),
                       kit::join_with_and(names)};
}

} // namespace quorvel::desktop
