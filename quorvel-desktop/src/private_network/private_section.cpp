/*
 * Draws the private network section: a switch, the state of the network service, its addresses,
 * and the parts for names, subnets and the exit for internet traffic. Drawing reads the last
 * reports held in PrivateSection, and a click starts a change through one of the start functions
 * instead of editing those reports. While a change runs, its controls are disabled or replaced by
 * a spinner. The functions after the helpers turn reports into plain values and lines, without
 * drawing.
 */
#include "quorvel/desktop/private_network/private_section.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/picker.h"
#include "quorvel/desktop/session/device_description.h"
#include "quorvel/desktop/updates/service_version_notice.h"

#include "quorvel/ip/packets/block_translation.h"

#include "quorvel/base/ip_address.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

using Request = ip::NetworkPipeRequest;

namespace {

constexpr float PRIVATE_GAP = 4;
constexpr float EXIT_PICKER_WIDTH = 320;

kit::Colour colour_of(LineTone tone) {
  switch (tone) {
  case LineTone::Good:
    return kit::GREEN;
  case LineTone::Warning:
    return kit::AMBER;
  case LineTone::Plain:
    return kit::MUTED;
  }
  // Reached for a value outside the enum; the switch has no default.
  return kit::MUTED;
}

void show_tone_line(const ToneLine& line) {
  const kit::Colour colour = colour_of(line.tone);
  kit::add_status_dot(colour);
  ImGui::SameLine();
  kit::add_colored_label(line.text, colour);
}

// Goes through IpAddress to share its text form with the IPv6 row.
std::string ipv4_text(const base::Ipv4Address& address) {
  return base::IpAddress(address).to_string();
}

// The title is both the label above the value and the name given to the copy button; a click also
// confirms the copied value in a toast.
void show_address_row(std::string_view title, const std::string& value, PageContext& context) {
  kit::add_muted_label(title);
  kit::show_code_text(value);
  ImGui::SameLine();
  if (kit::add_copy_button(value, title).clicked) {
    context.state.toasts.push_success(fmt::format(fmt::runtime(IS_COPIED_FORMAT), value));
  }
}

void show_addresses(const ip::ServiceStatus& status, PageContext& context) {
  if (status.dns_name) {
    show_address_row("Name", *status.dns_name, context);
  }
  if (status.own_ipv4) {
    // The address shown is the one that works on this computer, which can differ from the one the
    // network gave out; see shown_ipv4.
    show_address_row("IPv4", ipv4_text(shown_ipv4(status, *status.own_ipv4)), context);
  }
  if (status.own_ipv6) {
    show_address_row("IPv6", base::IpAddress(*status.own_ipv6).to_string(), context);
  }
  // Both ranges must be known and differ. Then the IPv4 address above holds on this computer
  // alone, and the label warns against passing it on.
  if (status.addresses && status.link.ipv4_range &&
      *status.link.ipv4_range != status.addresses->v4) {
    kit::add_colored_label(IPV4_ONLY_HERE, kit::AMBER);
  }
}

// Expects section.names to hold a report; show_own_service checks that before the call.
void show_names_part(PrivateSection& section, PageContext& context) {
  const ip::NamesReport& names = *section.names;
  ImGui::Dummy(ImVec2(0, PRIVATE_GAP));
  // Disabled while a names change runs, so a second one cannot be started on top of it. The click
  // is stored and handled after EndDisabled, which keeps the Begin and End calls paired.
  ImGui::BeginDisabled(section.names_change.has_value());
  const bool clicked =
      kit::add_switch_row(NAMES_SWITCH_TITLE, NAMES_SWITCH_DESCRIPTION, names.network_names)
          .clicked;
  ImGui::EndDisabled();
  if (clicked) {
    // Asks for the opposite of what the report says. The switch is drawn from the report, so it
    // follows the service and not the click.
    start_names_change(section, context, !names.network_names);
  }
  if (names.network_names) {
    kit::add_muted_label(names_in_use_line(names));
  }
  for (const std::string& warning : names.problems) {
    kit::show_tinted_note(warning, kit::AMBER);
  }
}

// Works like the names part, and also expects its report to be present. The list of routes is
// drawn when the service uses subnets.
void show_subnets_part(PrivateSection& section, PageContext& context) {
  const ip::SubnetsReport& subnets = *section.subnets;
  ImGui::Dummy(ImVec2(0, PRIVATE_GAP));
  ImGui::BeginDisabled(section.subnets_change.has_value());
  const bool clicked =
      kit::add_switch_row(SUBNETS_SWITCH_TITLE, SUBNETS_SWITCH_DESCRIPTION, subnets.use_subnets)
          .clicked;
  ImGui::EndDisabled();
  if (clicked) {
    start_subnets_change(section, context, !subnets.use_subnets);
  }
  if (!subnets.use_subnets) {
    return;
  }
  for (const ip::SubnetEntry& route : subnets.subnets) {
    // The address of the entry serves as ID, so the copy controls of two routes with the same
    // network text do not clash.
    ImGui::PushID(&route);
    kit::add_status_dot(route.note ? kit::AMBER : kit::GREEN);
    ImGui::SameLine();
    const std::string network = subnet_text(route.prefix);
    kit::add_copyable_text(network, network, "the network");
    ImGui::SameLine();
    kit::add_muted_label(fmt::format(fmt::runtime(THROUGH_MACHINE_FORMAT), route.name));
    // A note means the route is not in use and gives the reason, so it takes precedence over the
    // exception in `via`.
    if (route.note) {
      kit::add_colored_label(fmt::format(fmt::runtime(NOT_IN_USE_FORMAT), *route.note), kit::AMBER);
    } else if (route.via) {
      kit::add_muted_label(
          fmt::format("Except {}, which this computer reaches in another way", *route.via));
    }
    ImGui::PopID();
  }
  const std::size_t listed = subnets.subnets.size();
  // `value` is the number of usable subnets, which can exceed the entries listed: 12 with 10
  // listed gives a line about 2 more. Comparing first also keeps the subtraction from going below
  // zero.
  if (subnets.value == 0) {
    kit::add_muted_label(NO_USABLE_SUBNETS);
  } else if (subnets.value > listed) {
    kit::add_muted_label(fmt::format(fmt::runtime(MORE_SUBNETS_FORMAT), subnets.value - listed));
  }
}

void show_internet_through(PrivateSection& section, PageContext& context) {
  if (!internet_through_shown(section.exit_state)) {
    return;
  }
  const ip::ExitReport& exit = *section.exit_state;
  ImGui::Dummy(ImVec2(0, PRIVATE_GAP * 2));
  kit::add_heading(INTERNET_THROUGH);
  kit::add_muted_label(INTERNET_THROUGH_TEXT);
  const std::vector<ExitChoice> picks = build_exit_choices(exit);
  std::vector<kit::Choice<std::string>> choices;
  choices.reserve(picks.size());
  for (const ExitChoice& pick : picks) {
    choices.push_back({pick.value, pick.label});
  }
  // build_exit_choices adds the current choice when it is missing from the list, so a match is
  // expected; the raw choice is the fallback for the prompt.
  const auto current = std::find_if(picks.begin(), picks.end(),
                                    [&](const ExitChoice& p) { return p.value == exit.choice; });
  const std::string prompt = current != picks.end() ? current->label : exit.choice;
  // One flag for both the picker and the LAN switch, since both go through section.exit_change.
  const bool busy = section.exit_change.has_value();
  std::string picked = exit.choice;
  ImGui::BeginDisabled(busy);
  const bool chose =
      kit::pick_with_search<std::string>("exit", EXIT_PICKER_WIDTH, picked, prompt,
                                         std::span<const kit::Choice<std::string>>(choices));
  ImGui::EndDisabled();
  // Picking the current entry again sends nothing to the service.
  if (chose && picked != exit.choice) {
    start_exit_change(section, context, Request{Request::SetExit{std::move(picked)}});
  }
  // The LAN switch has a meaning only while traffic goes through an exit, so it is hidden when the
  // choice is off.
  if (exit.choice != EXIT_OFF) {
    ImGui::BeginDisabled(busy);
    const bool lan_clicked =
        kit::add_switch_row(LAN_SWITCH_TITLE, LAN_SWITCH_DESCRIPTION, exit.lan).clicked;
    ImGui::EndDisabled();
    if (lan_clicked && !busy) {
      start_exit_change(section, context, Request{Request::SetLan{!exit.lan}});
    }
  }
  show_tone_line(exit_state_line(exit));
  if (exit.problem) {
    kit::show_tinted_note(*exit.problem, kit::AMBER);
  }
}

// Steps 8 to 11 for a service of this network.
void show_own_service(PrivateSection& section, PageContext& context,
                      const ip::ServiceStatus& status, std::string_view control) {
  show_tone_line(private_status_line(status));
  if (status.status_text) {
    kit::show_tinted_note(*status.status_text, kit::AMBER);
  }
  for (const std::string& note : status.link.problems) {
    kit::show_tinted_note(note, kit::AMBER);
  }
  // A service that is off can still have an exit choice or kill switch in force, so the internet
  // part is shown here too. It hides itself when there is nothing to say.
  if (!status.on) {
    show_internet_through(section, context);
    return;
  }
  // The button needs both a text from the service and a join that is still due. The service is
  // already there, so the change skips the set-up, and the function returns because the state
  // drawn from is about to change.
  if (status.status_text && needs_join(status, control)) {
    if (kit::add_accent_text_button(CONNECT_AGAIN).clicked) {
      start_private_network_change(section, context, true, SkipSetUp{});
      return;
    }
  }
  // Addresses, names and subnets describe a running service, so they are left out here.
  if (!status.running) {
    show_internet_through(section, context);
    return;
  }
  show_addresses(status, context);
  if (section.names) {
    show_names_part(section, context);
  }
  if (section.subnets) {
    show_subnets_part(section, context);
  }
  show_internet_through(section, context);
}

} // namespace

// The order is off, any exit, the named exits, and last the current choice if it is none of these.
// With exits {berlin} and choice paris the list ends in berlin and then paris, labelled as not
// allowed. Keeping it lets the picker show the true setting instead of another entry.
std::vector<ExitChoice> build_exit_choices(const ip::ExitReport& exit) {
  std::vector<ExitChoice> picks{{std::string(EXIT_OFF), std::string(EXIT_DIRECTLY)}};
  // "Any" makes sense only when there is at least one exit to take.
  if (!exit.exits.empty()) {
    picks.push_back({std::string(EXIT_ANY), std::string(EXIT_ANY_LABEL)});
  }
  for (const std::string& name : exit.exits) {
    picks.push_back({name, name});
  }
  if (std::none_of(picks.begin(), picks.end(),
                   [&](const ExitChoice& pick) { return pick.value == exit.choice; })) {
    picks.push_back({exit.choice, fmt::format(fmt::runtime(EXIT_NOT_ALLOWED_FORMAT), exit.choice)});
  }
  return picks;
}

// Hidden when there is no report, or when no exits exist, the choice is off and the kill switch is
// off. A kill switch that is still on is enough to show the part, so the user can see why traffic
// is held back.
bool internet_through_shown(const std::optional<ip::ExitReport>& exit) {
  return exit && !(exit->exits.empty() && exit->choice == EXIT_OFF && !exit->kill_switch_on);
}

ToneLine exit_state_line(const ip::ExitReport& exit) {
  // A choice alone is not enough: `through` names the exit in use now. Without it the line warns,
  // in different words when the kill switch is on.
  if (exit.choice != EXIT_OFF) {
    if (!exit.through) {
      return {std::string(exit.kill_switch_on ? NO_EXIT_KILL_SWITCH : NO_EXIT_NOW),
              LineTone::Warning};
    }
    return {fmt::format(fmt::runtime(LEAVES_THROUGH_FORMAT), *exit.through), LineTone::Good};
  }
  // The kill switch outlasting the choice is a state of its own and gets a warning, not the plain
  // "directly" line.
  if (exit.kill_switch_on) {
    return {std::string(KILL_SWITCH_STILL_ON), LineTone::Warning};
  }
  return {std::string(LEAVES_DIRECTLY), LineTone::Plain};
}

// Tests `on` before `running`, so a service switched off on purpose reads as off and not as
// failing.
ToneLine private_status_line(const ip::ServiceStatus& status) {
  if (!status.on) {
    return {std::string(PRIVATE_OFF), LineTone::Plain};
  }
  if (!status.running) {
    return {std::string(PRIVATE_NOT_WORKING), LineTone::Warning};
  }
  // Without a known member the place is empty and the line just says that the network is on.
  const std::string where = status.member ? fmt::format(fmt::runtime(THIS_COMPUTER_IS_FORMAT),
                                                        status.member->name, status.member->network)
                                          : std::string();
  // The record has no separate word on whether the control plane answers: a running service
  // has its network map from it.
  return {fmt::format(fmt::runtime(PRIVATE_ON_FORMAT), where), LineTone::Good};
}

// A status without a control belongs to no network here and gives false.
bool status_belongs_here(const ip::ServiceStatus& status, std::string_view control) {
  return status.control && *status.control == control;
}

// Gives the default value, which carries nothing, unless a service has answered, is running and
// knows its addresses. `moved_base` is filled from the link's range, next to the network's own
// range in `base`.
PrivateNetworkHere private_network_here_of(const PrivateStatus& status) {
  const auto* answered = std::get_if<PrivateStatus::Answered>(&status.value);
  if (answered == nullptr || !answered->status->running || !answered->status->addresses) {
    return {};
  }
  const ip::ServiceStatus& running = *answered->status;
  return PrivateNetworkHere{.carries = true,
                            .v6_range = running.addresses->v6,
                            .base = running.addresses->v4,
                            .moved_base = running.link.ipv4_range};
}

// Moves an address from the network's IPv4 range into the range used on this computer. If either
// range is unknown, the address is returned unchanged.
base::Ipv4Address shown_ipv4(const ip::ServiceStatus& status, const base::Ipv4Address& address) {
  if (!status.addresses || !status.link.ipv4_range) {
    return address;
  }
  return ip::move_into_ipv4_block(address, status.addresses->v4, *status.link.ipv4_range);
}

std::string names_in_use_line(const ip::NamesReport& names) {
  // The first missing thing decides: with no own servers the network line wins, whatever
  // internet_names says.
  std::string line(!names.own_dns          ? NETWORK_HAS_NO_SERVERS
                   : !names.internet_names ? SERVERS_ANSWER_SOME
                                           : SERVERS_ANSWER_ALL);
  if (names.blocked != 0) {
    line += fmt::format(fmt::runtime(NAMES_BLOCKED_FORMAT), names.blocked);
  }
  return line;
}

std::string subnet_text(const ip::IpNetwork& network) {
  const base::IpAddress address =
      std::visit([](const auto& each) { return base::IpAddress(each); }, network.address);
  if (network.prefix_len == address.bit_length()) {
    return address.to_string();
  }
  return fmt::format("{}/{}", address.to_string(), network.prefix_len);
}

// The early returns run from the least settled state to the most settled: a running change, a
// status not loaded yet, no network, and no way to set up the service. Past them, there is a
// control ID, and either a status or a helper program.
void show_private_network_section(PrivateSection& section, PageContext& context) {
  if (section.change) {
    kit::add_spinner(16, kit::MUTED);
    ImGui::SameLine();
    kit::add_muted_label(PRIVATE_CHANGE_RUNS);
    return;
  }
  if (std::holds_alternative<PrivateStatus::NotLoaded>(section.private_status.value)) {
    kit::add_spinner(16, kit::MUTED);
    return;
  }
  if (!context.state.session.control_id) {
    kit::add_muted_label(PRIVATE_NEEDS_NETWORK);
    return;
  }
  const std::string control = context.state.session.control_id->to_string();
  const std::optional<std::filesystem::path> helper = section.services.helper_program();
  const auto* answered = std::get_if<PrivateStatus::Answered>(&section.private_status.value);
  const ip::ServiceStatus* status = answered != nullptr ? answered->status.get() : nullptr;
  // The service may be serving another network, so an answer alone does not make it this one's.
  const bool here = status != nullptr && status_belongs_here(*status, control);
  // Without an answer the service would have to be set up, which needs the helper. With an answer
  // the switch works even if the helper is missing.
  if (status == nullptr && !helper) {
    kit::add_muted_label(NETWORK_HELPER_MISSING);
    return;
  }
  // A service that is on for another network shows as off here, so a click asks to turn this
  // network on.
  const bool shown_on = here && status->on;
  if (kit::add_switch_row(PRIVATE_SWITCH_TITLE, PRIVATE_SWITCH_DESCRIPTION, shown_on).clicked) {
    // A service that answers needs no set-up, just the change. If none answers, the helper is
    // there, as checked above, and the service is set up with it first.
    NetworkSetUpMode mode = SkipSetUp{};
    if (helper && status == nullptr) {
      mode = HelperOrElevate{*helper};
    }
    start_private_network_change(section, context, !shown_on, std::move(mode));
    return;
  }
  // NotLoaded has returned above, so it needs no branch here.
  std::visit(
      [&]<class Status>(const Status& each) {
        if constexpr (std::is_same_v<Status, PrivateStatus::NotSetUp>) {
          kit::add_muted_label(SERVICE_NOT_SET_UP);
        } else if constexpr (std::is_same_v<Status, PrivateStatus::Failed>) {
          kit::show_tinted_note(fmt::format(fmt::runtime(SETS_IT_UP_FORMAT), each.text),
                                kit::AMBER);
        } else if constexpr (std::is_same_v<Status, PrivateStatus::Answered>) {
          if (!here) {
            // Nothing is said about a foreign service that is off or does not name its network.
            if (each.status->on && each.status->member) {
              kit::show_tinted_note(fmt::format(fmt::runtime(CONNECTED_ELSEWHERE_FORMAT),
                                                each.status->member->network),
                                    kit::AMBER);
            }
          } else {
            show_own_service(section, context, *each.status, control);
          }
        }
      },
      section.private_status.value);
  // A service of another version is set up again from this app's, keeping what the switch
  // shows; without the helper program there is nothing to set it up from.
  if (helper && status != nullptr && status->version != APP_VERSION) {
    const std::string version = status->version;
    if (show_service_version_notice(version, APP_VERSION)) {
      start_private_network_change(section, context, shown_on, HelperOrElevate{*helper});
      return;
    }
  }
  // Drawn last, below the state it refers to; frames that returned earlier do not show it.
  if (section.error) {
    kit::show_tinted_note(*section.error, kit::RED);
  }
}

} // namespace quorvel::desktop
