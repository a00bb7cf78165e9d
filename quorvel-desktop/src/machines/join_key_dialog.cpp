#include "quorvel/desktop/machines/join_key_dialog.h"

#include "quorvel/desktop/dialogs/command_box.h"
#include "quorvel/desktop/dialogs/network_settings_dialogs.h"
#include "quorvel/desktop/dialogs/website_dialogs.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/check_boxes.h"
#include "quorvel/desktop/kit/choice_lists.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/picker.h"
#include "quorvel/desktop/kit/sentences.h"

#include <imgui.h>

#include <algorithm>
#include <array>

namespace quorvel::desktop {

namespace {

constexpr std::string_view THE_KEY = "the key";
constexpr std::uint8_t FOR_DEVICES_VALUE = 0;
constexpr std::uint8_t FOR_MACHINES_VALUE = 1;

const std::array<OfferedValidity, 5> KEY_LIFETIMES = {
    OfferedValidity{3'600, "1 hour"},   OfferedValidity{86'400, "1 day"},
    OfferedValidity{604'800, "7 days"}, OfferedValidity{2'592'000, "30 days"},
    OfferedValidity{0, "Never"},
};

void wrapped_text(std::string_view text) {
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
}

void show_kind_choice(JoinKeyDraft& draft) {
  const std::array<ChoiceCard, 2> kinds = {
      ChoiceCard{FOR_MACHINES, FOR_MACHINES_DESCRIPTION, kit::IconKind::Machine,
                 FOR_MACHINES_VALUE},
      ChoiceCard{FOR_DEVICES, FOR_DEVICES_DESCRIPTION, kit::IconKind::People, FOR_DEVICES_VALUE},
  };
  std::uint8_t kind = draft.for_machines ? FOR_MACHINES_VALUE : FOR_DEVICES_VALUE;
  show_choice_cards(kinds, kind);
  draft.for_machines = kind == FOR_MACHINES_VALUE;
}

void show_lifetime_row(JoinKeyDraft& draft) {
  std::vector<kit::Choice<std::uint64_t>> choices;
  for (const ValidityChoice& choice : join_key_lifetimes(is_admin_key(draft))) {
    choices.push_back({choice.seconds, choice.label});
  }
  // A lifetime no longer offered (an admin key lasts at most 7 days) falls back to 1 day.
  (void)kit::show_key_lifetime_choice(draft.lifetime_secs, choices);
}

void show_form(JoinKeyDraft& draft, const std::optional<std::string>& failure) {
  show_kind_choice(draft);
  if (!draft.for_machines) {
    kit::add_check_box(THEY_BECOME_ADMINS, draft.make_admin);
  }
  kit::show_fleet_check_box(draft.reusable, !is_admin_key(draft));
  show_lifetime_row(draft);
  if (failure) {
    kit::show_error_box(kit::make_sentence(*failure));
  }
  kit::space_of(6);
}

void show_made(JoinKeyDraft& draft, std::string_view made, JoinKeyAsked& asked) {
  wrapped_text(draft.for_machines ? MACHINE_KEY_NOTE : DEVICE_KEY_NOTE);
  if (show_command_box(made, THE_KEY)) {
    draft.copied = true;
  }
  kit::space_of(6);
  if (kit::add_filled_button(kit::NO_ICON, DONE, kit::PRIMARY_BUTTON).clicked) {
    asked.close = true;
  }
}

} // namespace

bool is_admin_key(const JoinKeyDraft& draft) {
  return draft.make_admin && !draft.for_machines;
}

std::vector<ValidityChoice> join_key_lifetimes(bool admin_key) {
  return key_validity_choices(KEY_LIFETIMES,
                              admin_key ? proto::MemberRole::Admin : proto::MemberRole::Member);
}

JoinKeyAsked show_join_key_body(JoinKeyDraft& draft, const std::optional<std::string>& failure) {
  JoinKeyAsked asked;
  if (draft.made) {
    // A copy: "Done" may be the frame's last word on the draft, and the text stays shown.
    const std::string made = *draft.made;
    show_made(draft, made, asked);
  } else {
    show_form(draft, failure);
  }
  return asked;
}

JoinKeyAsked show_join_key_dialog(JoinKeyDraft& draft, const std::optional<std::string>& failure,
                                  bool busy) {
  const NetworkChangeLook look = network_change_look(NetworkChange::MakeKey);
  JoinKeyAsked asked;
  bool open = true;
  if (draft.made) {
    open = kit::show_modal_dialog(look.id, look.title, look.width,
                                  [&] { asked = show_join_key_body(draft, failure); });
  } else {
    NetworkChangeDialog row = network_change_dialog(NetworkChange::MakeKey);
    row.busy = busy;
    open = show_network_change_dialog(NetworkChange::MakeKey, look.title, row,
                                      [&] { asked = show_join_key_body(draft, failure); });
    asked.make = row.confirm;
    asked.close = asked.close || row.cancel;
  }
  if (!open) {
    asked.close = true;
  }
  return asked;
}

float choice_card_width(std::size_t count, float item_spacing) {
  if (count == 0) {
    return 0;
  }
  const auto cards = static_cast<float>(count);
  return std::max((CHOICE_CARDS_ROW_WIDTH - (cards - 1) * item_spacing) / cards, 0.0f);
}

void show_choice_cards(std::span<const ChoiceCard> choices, std::uint8_t& current) {
  const float width = choice_card_width(choices.size(), ImGui::GetStyle().ItemSpacing.x);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const ChoiceCard& choice = choices[i];
    if (i > 0) {
      ImGui::SameLine();
    }
    ImGui::PushID(static_cast<int>(i));
    if (kit::add_option_card(choice.icon, choice.title, choice.description, choice.value == current,
                             width)
            .clicked) {
      current = choice.value;
    }
    ImGui::PopID();
  }
}

} // namespace quorvel::desktop
