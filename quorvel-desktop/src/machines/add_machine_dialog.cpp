#include "quorvel/desktop/machines/add_machine_dialog.h"

#include "quorvel/desktop/dialogs/command_box.h"
#include "quorvel/desktop/dialogs/website_dialogs.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/check_boxes.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/modal_dialog.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <utility>
#include <variant>

#ifndef QUORVEL_DOWNLOAD_BASE
#error "QUORVEL_DOWNLOAD_BASE must name where the install scripts are published"
#endif

namespace quorvel::desktop {

namespace {

constexpr std::string_view THE_COMMAND = "the command";

void show_caption(std::string_view caption) {
  ImGui::PushFont(kit::kit_context().fonts().find(kit::SMALL_FONT).font);
  kit::add_muted_label(caption);
  ImGui::PopFont();
}

void show_offer(float width, AddMachineDraft& draft, const ActionRunner& runner,
                const std::optional<kit::CreateTicket>& create, AddMachineAsked& asked) {
  if (kit::add_option_card(kit::IconKind::Machine, THIS_COMPUTER_CARD, THIS_COMPUTER_DESCRIPTION,
                           false, width)
          .clicked) {
    asked.add_this_computer = true;
    asked.close = true;
  }
  kit::space_of(6);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(ANOTHER_MACHINE_NOTE.data(),
                         ANOTHER_MACHINE_NOTE.data() + ANOTHER_MACHINE_NOTE.size());
  ImGui::PopTextWrapPos();
  kit::add_check_box(SAME_TICKET_CHOICE, draft.reusable);
  if (draft.error) {
    kit::show_error_box(*draft.error);
  }
  kit::space_of(6);
  // The row keeps its own record of the creation; the draft lends it its parts for the call.
  kit::TicketCreation creation{std::move(draft.task), std::move(draft.error), draft.reusable,
                               false};
  kit::show_create_ticket_row(creation, runner, create);
  draft.task = std::move(creation.slot);
  draft.error = std::move(creation.error);
  asked.add_by_id = creation.add_by_id;
  if (asked.add_by_id) {
    asked.close = true;
  }
}

void show_commands(std::string_view ticket, AddMachineAsked& asked) {
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(TICKET_COMMANDS_NOTE.data(),
                         TICKET_COMMANDS_NOTE.data() + TICKET_COMMANDS_NOTE.size());
  ImGui::PopTextWrapPos();
  for (const JoinCommand& command : join_commands(ticket, download_base())) {
    show_caption(command.caption);
    show_command_box(command.command, THE_COMMAND);
  }
  kit::space_of(6);
  if (kit::add_filled_button(kit::NO_ICON, DONE, kit::PRIMARY_BUTTON).clicked) {
    asked.close = true;
  }
}

} // namespace

void take_add_machine_outcome(AddMachineDraft& draft) {
  if (!draft.task) {
    return;
  }
  ActionSlot::Outcome outcome = draft.task->slot->outcome();
  const bool ended = std::visit(
      [&](auto& reached) {
        using Reached = std::decay_t<decltype(reached)>;
        if constexpr (std::is_same_v<Reached, ActionSlot::Done>) {
          draft.ticket = std::move(reached.text);
          return true;
        } else if constexpr (std::is_same_v<Reached, ActionSlot::Failed>) {
          draft.error = std::move(reached.text);
          return true;
        } else {
          return false;
        }
      },
      outcome);
  // An ended action's slot is let go, so that "Create ticket" can start the next one.
  if (ended) {
    draft.task.reset();
  }
}

std::string_view download_base() {
  return QUORVEL_DOWNLOAD_BASE;
}

std::array<JoinCommand, 3> join_commands(std::string_view ticket, std::string_view base) {
  return {
      JoinCommand{LINUX_WITH_QUORVEL,
                  fmt::format("quorveld join {} && quorveld service install", ticket)},
      JoinCommand{LINUX_WITHOUT_QUORVEL,
                  fmt::format("curl -fsSL {}/install.sh | sudo sh -s -- --join {}", base, ticket)},
      JoinCommand{
          WINDOWS_POWERSHELL,
          fmt::format("& ([scriptblock]::Create((irm {}/install.ps1))) -Join {}", base, ticket)},
  };
}

AddMachineAsked show_add_machine_body(float width, AddMachineDraft& draft,
                                      const ActionRunner& runner,
                                      const std::optional<kit::CreateTicket>& create) {
  AddMachineAsked asked;
  if (draft.ticket) {
    show_commands(*draft.ticket, asked);
  } else {
    show_offer(width, draft, runner, create, asked);
  }
  return asked;
}

AddMachineAsked show_add_machine_dialog(AddMachineDraft& draft, const ActionRunner& runner,
                                        const std::optional<kit::CreateTicket>& create) {
  AddMachineAsked asked;
  const bool open =
      kit::show_modal_dialog(ADD_MACHINE_ID, ADD_MACHINE_TITLE, ADD_MACHINE_WIDTH, [&] {
        asked = show_add_machine_body(ADD_MACHINE_WIDTH, draft, runner, create);
      });
  if (!open) {
    asked.close = true;
  }
  return asked;
}

} // namespace quorvel::desktop
