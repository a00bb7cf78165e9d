/*
 * Builds the machine choices for the form that opens a port, checks what was typed and draws the
 * form, alone or inside a modal dialog. The check gives either a saved port ready for the list or
 * the problem to show. The drawing takes that result as an argument and edits the form's texts in
 * place, so what it shows as a problem belongs to the texts as they were before this frame's
 * edits.
 */
#include "quorvel/desktop/ports/open_port_form.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/picker.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/ports/port_quick_picks.h"

#include "quorvel/proto/dns_names.h"

#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop::ports {

namespace {

constexpr proto::PortRange EVERY_PORT{1, 65535};

PortProblem port_form_problem(std::string_view text) {
  return PortProblem{std::string(text)};
}

void port_form_space(float points) {
  ImGui::Dummy(ImVec2(0, points));
}

// Wrapped at the form's right edge, in the small font.
void port_form_note(std::string_view text) {
  ImGui::PushFont(kit::kit_context().fonts().find(kit::SMALL_FONT).font);
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(kit::MUTED));
  // The precision bounds the output to the view's length, as a view need not end in a null, and a
  // percent sign in the text is not read as a format.
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

std::string ranges_you_may_use(const proto::PortRanges& ranges) {
  std::string text(YOU_MAY_USE);
  // Puts a space after each comma, so "22,80" becomes "22, 80" and the wrapped note has places to
  // break.
  for (const char c : proto::format_port_ranges(ranges)) {
    text += c;
    if (c == ',') {
      text += ' ';
    }
  }
  return text;
}

std::string no_ranges_note(const PortChoice& machine, const PortFormRights& rights) {
  // Until the allowed ports are known, empty ranges say nothing about the rules, so the note must
  // not claim that a rule is missing.
  if (!rights.allowed_ports_known) {
    return std::string(PORTS_NOT_SAID_YET);
  }
  return fmt::format(fmt::runtime(rights.may_add_rules ? NO_RULE_ADD_ONE : NO_RULE_ASK_ADMIN),
                     machine.name);
}

// Returns a pointer into the caller's choices, valid only as long as they are, or null when no key
// matches, as for a machine that has left the list.
const PortChoice* chosen_machine(std::span<const PortChoice> choices, std::string_view machine) {
  for (const PortChoice& choice : choices) {
    if (choice.key.to_string() == machine) {
      return &choice;
    }
  }
  return nullptr;
}

} // namespace

// Lists the agents that are past pending, then the saved hosts, which may use every port. An agent
// without a grant is still listed, with empty ranges, so that the form can explain why its ports
// cannot be used.
std::vector<PortChoice>
open_port_choices(std::span<const proto::Device> devices,
                  std::optional<std::span<const proto::PortGrant>> allowed_ports,
                  std::span<const MachineRecord> saved_hosts) {
  std::vector<PortChoice> choices;
  for (const proto::Device& device : devices) {
    if (device.kind != proto::DeviceKind::Agent || device.status == proto::DeviceStatus::Pending) {
      continue;
    }
    proto::PortRanges ranges;
    // Unset means that the grants are not known yet. The machine then gets the same empty ranges
    // as one without a grant, and PortFormRights tells the two cases apart.
    if (allowed_ports) {
      for (const proto::PortGrant& grant : *allowed_ports) {
        if (grant.device == device.id) {
          ranges.insert(ranges.end(), grant.ports.begin(), grant.ports.end());
        }
      }
    }
    // Several grants can name the same device, so the joined ranges may overlap or be out of order
    // until they are normalized.
    choices.push_back({device.name, device.id, proto::normalize_port_ranges(std::move(ranges))});
  }
  for (const MachineRecord& host : saved_hosts) {
    choices.push_back({host.name, host.id, {EVERY_PORT}});
  }
  return choices;
}

// Allows white space at both ends and one leading plus sign, then decimal digits alone: " +8080 "
// gives 8080, while "80a", "0" and "65536" give nothing.
std::optional<std::uint16_t> read_port_text(std::string_view text) {
  std::string_view digits = base::trim_white_space(text);
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint32_t port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so the value never exceeds 65535 * 10 + 9 = 655359 and cannot wrap
    // 32 bits, however long the input is.
    if (port > 65535) {
      return std::nullopt;
    }
  }
  if (port == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// Stops at the first problem, taking the machine, the port, the host, the machine's rules and the
// local port in that order.
OpenPortCheck check_open_port_form(const OpenPortForm& form, std::span<const PortChoice> choices) {
  const PortChoice* machine = chosen_machine(choices, form.machine);
  if (machine == nullptr) {
    return port_form_problem(kit::CHOOSE_A_MACHINE);
  }
  // An empty port gets a sentence of its own, because read_port_text returns nothing for empty and
  // malformed text alike.
  if (base::trim_white_space(form.port).empty()) {
    return port_form_problem(ENTER_A_PORT);
  }
  const std::optional<std::uint16_t> port = read_port_text(form.port);
  if (!port) {
    return port_form_problem(PORT_NUMBER_RANGE);
  }
  std::optional<std::string> host;
  const std::string_view host_text = base::trim_white_space(form.host);
  if (!host_text.empty()) {
    base::Result<std::string> parsed = proto::parse_host_behind(host_text);
    if (!parsed) {
      return PortProblem{kit::make_sentence(parsed.error().chain_text())};
    }
    host = std::move(*parsed);
  }
  // A host behind the machine has rules of its own, which the machine checks.
  if (!host && !proto::port_ranges_contain(machine->ranges, *port)) {
    return PortProblem{fmt::format(fmt::runtime(NO_RULE_FOR_PORT), *port, machine->name)};
  }
  // An empty local port is no problem; it stays unset, and open_port then makes its request
  // without a fixed number.
  std::optional<std::uint16_t> local;
  if (!base::trim_white_space(form.local).empty()) {
    local = read_port_text(form.local);
    if (!local) {
      return port_form_problem(PORT_NUMBER_RANGE);
    }
  }
  // Starts switched on, so update_port_rows opens it once it is in the list. The last port stays
  // unset until a forward has listened.
  return SavedPort{
      .machine = machine->name,
      .endpoint = machine->key.to_string(),
      .host = std::move(host),
      .port = *port,
      .local = local,
      .last = std::nullopt,
      .on = true,
  };
}

// Draws the form and reports what was asked in this frame; opening, closing and changing page are
// left to the caller. The ID and the wrap position pushed here must be popped on both ways out.
OpenPortFormFlags show_open_port_form(float width, OpenPortForm& form,
                                      std::span<const PortChoice> choices,
                                      const OpenPortCheck& check, const PortFormRights& rights) {
  OpenPortFormFlags flags;
  ImGui::PushID("open-port-form");
  // The dialog gives the form its width; a narrower area keeps it inside.
  const float inner = std::min(width, ImGui::GetContentRegionAvail().x);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
  if (choices.empty()) {
    kit::add_muted_text(NO_MACHINE_TO_CHOOSE);
    ImGui::PopTextWrapPos();
    ImGui::PopID();
    return flags;
  }

  add_form_caption(MACHINE_CAPTION);
  std::vector<kit::Choice<std::string>> items;
  items.reserve(choices.size());
  for (const PortChoice& choice : choices) {
    items.push_back({choice.key.to_string(), choice.name});
  }
  const std::span<const kit::Choice<std::string>> item_span(items);
  (void)kit::pick_with_search("port-machine", inner, form.machine, kit::CHOOSE_A_MACHINE,
                              item_span);

  // Looked up after the picker, so the notes and quick picks below go by the form's current
  // machine, while the check was made earlier.
  const PortChoice* machine = chosen_machine(choices, form.machine);
  if (machine != nullptr) {
    if (!machine->ranges.empty()) {
      // A machine with the full range has no limit to tell about, so the note is left out.
      if (machine->ranges != proto::PortRanges{EVERY_PORT}) {
        port_form_note(ranges_you_may_use(machine->ranges));
      }
    } else {
      kit::show_tinted_note(no_ranges_note(*machine, rights), kit::AMBER);
      if (rights.may_add_rules) {
        flags.go_to_access = kit::add_accent_text_button(GO_TO_ACCESS).clicked;
      }
    }
  }

  port_form_space(2);
  (void)kit::add_labeled_text_field(HOST_BEHIND_CAPTION, form.host, HOST_BEHIND_HINT);
  const bool no_host = base::trim_white_space(form.host).empty();
  if (!no_host) {
    port_form_note(HOST_BEHIND_NOTE);
  }

  (void)kit::add_labeled_text_field(PORT_CAPTION, form.port, PORT_HINT);
  // The ranges are the machine's own and do not apply to a host behind it, so quick picks are
  // offered only while the host is empty.
  if (machine != nullptr && no_host) {
    offer_port_quick_picks(machine->ranges, form.port);
  }

  (void)kit::add_labeled_text_field(LOCAL_PORT_CAPTION, form.local, LOCAL_PORT_HINT);
  port_form_space(2);
  port_form_note(LOCAL_PORT_NOTE);

  port_form_space(6);
  const auto* problem = std::get_if<PortProblem>(&check);
  const bool holds_port = problem == nullptr;
  // Enter obeys the same condition as the button, so neither can open a form that has a problem.
  if (holds_port && kit::enter_pressed()) {
    flags.open = true;
  }
  const std::string_view reason = problem != nullptr ? std::string_view(problem->text) : "";
  if (kit::add_enabled_button(holds_port, kit::NO_ICON, OPEN_PORT_CONFIRM, kit::PRIMARY_BUTTON,
                              reason)
          .clicked) {
    flags.open = true;
  }
  ImGui::SameLine();
  flags.cancel =
      kit::add_filled_button(kit::NO_ICON, OPEN_PORT_CANCEL, kit::SECONDARY_BUTTON).clicked;
  // While the port is empty the problem is given just as the button's reason, so a newly opened
  // form does not start with a warning in its body.
  if (problem != nullptr && !base::trim_white_space(form.port).empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(kit::AMBER));
    ImGui::TextWrapped("%.*s", static_cast<int>(problem->text.size()), problem->text.data());
    ImGui::PopStyleColor();
  }
  ImGui::PopTextWrapPos();
  ImGui::PopID();
  return flags;
}

OpenPortDialogOutcome show_open_port_dialog(OpenPortForm& form, std::span<const PortChoice> choices,
                                            const OpenPortCheck& check,
                                            const PortFormRights& rights) {
  OpenPortDialogOutcome outcome;
  const bool stays =
      kit::show_modal_dialog(OPEN_PORT_DIALOG_ID, OPEN_PORT_TITLE, OPEN_PORT_DIALOG_WIDTH, [&] {
        outcome.flags = show_open_port_form(OPEN_PORT_DIALOG_WIDTH, form, choices, check, rights);
      });
  // The dialog returns whether it stays, and the caller drops the form when it does not.
  outcome.dismissed = !stays;
  return outcome;
}

} // namespace quorvel::desktop::ports
