/*
 * Draws the section that switches SSH names on and off and lists the machines by their status. The
 * switch and the status check both run the tool as started actions; show_ssh_names_section polls
 * them in each frame and moves their results into SshNamesState before it draws. A finished switch
 * run has the setting read again and a fresh check started if names are on, whose parsed output
 * fills the lists. reset_ssh_names_section supplies the tool's path, and without one nothing is
 * run.
 */
#include "quorvel/desktop/ssh/ssh_names_section.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/settings_rows.h"
#include "quorvel/desktop/ssh/ssh_config.h"

#include <fmt/format.h>
#include <imgui.h>

#include <variant>

namespace quorvel::desktop {

namespace {

constexpr float SSH_ROW_MARGIN_X = 10;
constexpr float SSH_ROW_MARGIN_Y = 4;
constexpr float SSH_ROW_RADIUS = 7;
constexpr float SSH_COMMAND_HEIGHT = 28;
constexpr float SSH_SPINNER_SIZE = 16;

// Leaves run empty, so a later frame does not take the aborted run's outcome for a result.
void abort_ssh_run(std::optional<StartedAction>& run) {
  if (run) {
    run->task.abort();
    run.reset();
  }
}

// Needs state.cli to be set, as it is dereferenced here; both callers check it. The word is copied
// because the run outlasts this call.
StartedAction start_ssh_word(const SshNamesState& state, const SshNamesContext& context,
                             std::string_view word) {
  return start_action(context.runner.executor,
                      run_ssh_command(*state.cli, std::string(word), context.clock),
                      context.runner.repaint);
}

// What a run left; none while it runs.
std::optional<ActionSlot::Outcome> finished_ssh_outcome(const StartedAction& run) {
  ActionSlot::Outcome outcome = run.slot->outcome();
  if (std::holds_alternative<ActionSlot::Running>(outcome)) {
    return std::nullopt;
  }
  return outcome;
}

void ssh_wrapped_text(std::string_view text, kit::Colour colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(colour));
  // The length is passed along because a string_view need not end in a zero byte, and the fixed
  // format keeps percent signs in the text literal.
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
}

void ssh_spinner_with(std::string_view text) {
  kit::add_spinner(SSH_SPINNER_SIZE, kit::MUTED);
  ImGui::SameLine();
  kit::add_muted_text(text);
}

// The command in its dark frame, with the copy button at the right; true in the frame it copied.
bool framed_ssh_command(const std::string& command) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(SSH_ROW_MARGIN_X, SSH_ROW_MARGIN_Y));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, SSH_ROW_RADIUS);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, kit::to_imgui(kit::BG));
  ImGui::PushStyleColor(ImGuiCol_Border, kit::to_imgui(kit::BORDER));
  bool copied = false;
  const ImVec2 size(0, SSH_COMMAND_HEIGHT + 2 * SSH_ROW_MARGIN_Y);
  if (ImGui::BeginChild(command.c_str(), size, true,
                        ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar |
                            ImGuiWindowFlags_NoScrollWithMouse)) {
    kit::show_command_row(command, copied);
  }
  // Must follow BeginChild even when that returned false, as it can for a row scrolled out of
  // sight.
  ImGui::EndChild();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  return copied;
}

std::vector<std::string> ssh_names_with(const std::vector<SshName>& names, SshNameStatus status) {
  std::vector<std::string> found;
  for (const SshName& name : names) {
    if (name.status == status) {
      found.push_back(name.name);
    }
  }
  return found;
}

void show_ssh_name_lists(SshNamesState& state, const SshNamesContext& context,
                         SshNamesAsked& asked) {
  // The reference stays valid through the function, since set_ssh_names below starts a run but
  // leaves state.names alone.
  const std::vector<SshName>& names = *state.names;
  if (names.empty()) {
    kit::add_muted_text(NO_MACHINES_YET);
    return;
  }
  const std::vector<std::string> allowed = ssh_names_with(names, SshNameStatus::Allowed);
  if (!allowed.empty()) {
    ssh_wrapped_text(USE_THESE_NAMES, kit::MUTED);
    // Were the first limit 4, ten names would show 4 until show_all is set, and three names would
    // show all 3.
    const std::size_t shown =
        state.show_all ? allowed.size() : std::min(allowed.size(), NAMES_SHOWN_AT_FIRST);
    for (std::size_t i = 0; i < shown; ++i) {
      if (framed_ssh_command(fmt::format(fmt::runtime(SSH_COMMAND_FORMAT), allowed[i]))) {
        context.push_toast(std::string(COMMAND_COPIED), kit::GREEN, kit::SUCCESS_TOAST_SECONDS);
      }
    }
    if (!state.show_all && allowed.size() > NAMES_SHOWN_AT_FIRST &&
        kit::add_accent_text_button(fmt::format(fmt::runtime(SHOW_ALL_NAMES), allowed.size()))
            .clicked) {
      state.show_all = true;
    }
  }
  const std::vector<std::string> fresh = ssh_names_with(names, SshNameStatus::New);
  if (!fresh.empty()) {
    ssh_wrapped_text(std::string(NEW_SINCE_ON) + kit::join_with_and(fresh) + ".", kit::AMBER);
    if (kit::add_accent_text_button(ADD_NEW_NAMES).clicked) {
      // Adding the new names is the same run as switching on.
      set_ssh_names(state, context, true);
    }
  }
  const std::vector<std::string> no_rule = ssh_names_with(names, SshNameStatus::NoRule);
  if (!no_rule.empty()) {
    ssh_wrapped_text(fmt::format(fmt::runtime(NO_RULE_FOR_SSH), kit::join_with_and(no_rule)),
                     kit::MUTED);
    if (context.may_add_rules && kit::add_accent_text_button(kit::ADD_A_RULE).clicked) {
      asked.show_access = true;
    }
  }
}

} // namespace

// Off also covers a missing home folder and a config that cannot be read.
bool ssh_names_on() {
  const std::optional<std::filesystem::path> folder = ssh_folder();
  if (!folder) {
    return false;
  }
  const base::Result<bool> has = ssh_config_has_app_entry(*folder);
  return has && *has;
}

kit::Response show_ssh_names_switch(bool enabled, std::string_view description, bool on) {
  return kit::show_enabled_switch_row(enabled, SSH_NAMES_TITLE, description, on);
}

// Replaces a check under way, so at most one is kept. With names off none is started, and a list
// already in state.names stays.
void run_cli_status_check(SshNamesState& state, const SshNamesContext& context) {
  abort_ssh_run(state.status_run);
  if (state.cli && state.names_on) {
    state.status_run = start_ssh_word(state, context, SSH_STATUS_WORD);
  }
}

void set_ssh_names(SshNamesState& state, const SshNamesContext& context, bool on) {
  if (!state.cli) {
    return;
  }
  state.message.reset();
  // A check begun before the switch could report names from the old setting.
  abort_ssh_run(state.status_run);
  StartedAction started = start_ssh_word(state, context, on ? SSH_ON_WORD : SSH_OFF_WORD);
  if (state.switch_run) {
    state.switch_run->action.task.abort();
  }
  state.switch_run = SshSwitchRun{on, std::move(started)};
}

void reset_ssh_names_section(SshNamesState& state, const SshNamesContext& context,
                             std::optional<std::filesystem::path> cli) {
  state.cli = std::move(cli);
  state.names_on = context.read_names_on();
  state.show_all = false;
  if (!state.switch_run) {
    state.message.reset();
  }
  run_cli_status_check(state, context);
}

SshNamesAsked show_ssh_names_section(SshNamesState& state, const SshNamesContext& context) {
  SshNamesAsked asked;
  ImGui::PushID("ssh-names");
  ImGui::PushTextWrapPos(0.0f);
  if (!state.cli) {
    kit::add_muted_text(CLI_MISSING);
    ImGui::PopTextWrapPos();
    ImGui::PopID();
    return asked;
  }
  // Handled before the status run: a finished switch drops a check still held and starts a new
  // one, so a result from before the change is not shown for the new setting.
  if (state.switch_run) {
    if (std::optional<ActionSlot::Outcome> outcome =
            finished_ssh_outcome(state.switch_run->action)) {
      if (const auto* failed = std::get_if<ActionSlot::Failed>(&*outcome)) {
        state.message = kit::make_sentence(failed->text);
      } else {
        context.push_toast(
            std::string(state.switch_run->on ? SSH_NAMES_ON_TOAST : SSH_NAMES_OFF_TOAST),
            kit::GREEN, kit::SUCCESS_TOAST_SECONDS);
      }
      // The setting is read back instead of taken from switch_run->on, so that after a failed run
      // the switch shows what is in force.
      state.names_on = context.read_names_on();
      state.switch_run.reset();
      // Emptying the list brings the spinner back until the new check ends; with names off no
      // check starts.
      state.names.reset();
      run_cli_status_check(state, context);
    }
  }
  if (state.status_run) {
    if (std::optional<ActionSlot::Outcome> outcome = finished_ssh_outcome(*state.status_run)) {
      if (const auto* done = std::get_if<ActionSlot::Done>(&*outcome)) {
        state.names = parse_ssh_status(done->text);
      } else if (const auto* failed = std::get_if<ActionSlot::Failed>(&*outcome)) {
        // A list from an earlier check stays in place beneath the message.
        state.message = kit::make_sentence(failed->text);
      }
      state.status_run.reset();
    }
  }

  // Disabled during a switch run, so that its result is in before the next change is asked for.
  if (show_ssh_names_switch(!state.switch_run, SSH_NAMES_DESCRIPTION, state.names_on).clicked) {
    set_ssh_names(state, context, !state.names_on);
  }
  // The status spinner shows only while there is no list; a repeated check keeps the old list on
  // view.
  if (state.switch_run) {
    ssh_spinner_with(SSH_SWITCHING);
  } else if (state.status_run && !state.names) {
    ssh_spinner_with(LOOKING_AT_MACHINES);
  }
  if (state.message) {
    kit::show_tinted_note(*state.message, kit::RED);
  }
  // During a switch run the lists are hidden, and with them the button that would start another.
  if (!state.switch_run && state.names_on && state.names) {
    show_ssh_name_lists(state, context, asked);
  }
  ImGui::PopTextWrapPos();
  ImGui::PopID();
  return asked;
}

} // namespace quorvel::desktop
