/*
 * Turns a loaded exits view into what a page shows and turns a button press into the change to
 * send. exit_offer_state works out how one machine stands, and its result feeds exit_state_line
 * for the text and exit_state_buttons for the operations on offer. A press comes back through
 * exit_change_of. The functions keep no state, so their answers are only as fresh as the view
 * passed in.
 */
#include "quorvel/desktop/exits/exit_states.h"

#include "quorvel/mesh/rules/rule_text.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace quorvel::desktop {

// An approval outranks an offer: a machine in both lists comes back as Approved, even if its offer
// is marked refused. A machine in neither list gives none, and callers then draw nothing.
std::optional<ExitOfferState> exit_offer_state(const mesh::ExitsView& view,
                                               const crypto::EndpointId& machine) {
  const auto offer = std::ranges::find(view.offers, machine, &proto::ExitOffer::machine);
  const bool offers = offer != view.offers.end();
  const auto approved = std::ranges::find(view.exits, machine, &mesh::ExitApproval::machine);
  if (approved != view.exits.end()) {
    // The position is the index in view.exits, so the third approval gets 2. exit_state_buttons
    // relies on 0 meaning the first.
    return ExitOfferState{machine, ExitOfferState::Kind::Approved, offers, approved->id,
                          static_cast<std::size_t>(approved - view.exits.begin())};
  }
  // Must stay ahead of the return below, which dereferences the offer iterator.
  if (!offers) {
    return std::nullopt;
  }
  return ExitOfferState{machine, offer->refused ? ExitOfferState::Kind::Refused
                                                : ExitOfferState::Kind::Offered};
}

ExitStateLine exit_state_line(const ExitOfferState& state, const mesh::ExitsView& view) {
  switch (state.kind) {
  case ExitOfferState::Kind::Offered:
    // Without signed rules the line says so, matching exit_state_buttons, which gives no buttons
    // in that case.
    return {view.signed_rules ? EXIT_OFFERED_WAITS : EXIT_OFFERED_NEEDS_SIGNED, kit::AMBER};
  case ExitOfferState::Kind::Refused:
    return {EXIT_OFFER_REFUSED, kit::MUTED};
  case ExitOfferState::Kind::Approved:
    // Tested before the rules, so an approved machine that stopped offering never shows green.
    if (!state.still_offers) {
      return {APPROVED_NO_LONGER_OFFERS, kit::AMBER};
    }
    return view.rules.empty() ? ExitStateLine{APPROVED_WITHOUT_RULES, kit::AMBER}
                              : ExitStateLine{APPROVED_WITH_RULES, kit::GREEN};
  }
  return {EXIT_OFFERED_WAITS, kit::AMBER};
}

// The order of the list is the order on screen. Signed rules matter only for offers; the buttons
// of an approved exit ignore them.
std::vector<ExitButton> exit_state_buttons(const ExitOfferState& state, bool signed_rules) {
  switch (state.kind) {
  case ExitOfferState::Kind::Offered:
    if (!signed_rules) {
      return {};
    }
    return {{APPROVE_EXIT, ExitOperation::Approve}, {REFUSE_EXIT, ExitOperation::Refuse}};
  case ExitOfferState::Kind::Refused:
    if (!signed_rules) {
      return {};
    }
    return {{APPROVE_EXIT, ExitOperation::Approve}};
  case ExitOfferState::Kind::Approved: {
    std::vector<ExitButton> buttons;
    // The first exit is the one tried first already.
    if (state.position != 0) {
      buttons.push_back({TRY_EXIT_FIRST, ExitOperation::TryFirst});
    }
    // Position 0 yields this button alone; position 2 yields TRY_EXIT_FIRST and then this one.
    buttons.push_back({TAKE_EXIT_BACK, ExitOperation::TakeBack});
    return buttons;
  }
  }
  return {};
}

// Approving and refusing identify the machine by its id, as an offer has no approval number yet.
// The other operations go by number: the approval's id, or the rule's id for RemoveRule.
mesh::ExitChange exit_change_of(ExitPress choice) {
  using C = mesh::ExitChange;
  switch (choice.operation) {
  case ExitOperation::Approve:
    return C{C::ApproveOffer{std::move(choice.name), choice.machine}};
  case ExitOperation::Refuse:
    return C{C::RefuseOffer{std::move(choice.name), choice.machine}};
  case ExitOperation::TakeBack:
    return C{C::TakeBack{choice.number, std::move(choice.name)}};
  case ExitOperation::TryFirst:
    return C{C::TryFirst{choice.number, std::move(choice.name)}};
  case ExitOperation::RemoveRule:
    return C{C::RemoveExitRule{choice.number}};
  }
  return C{C::RemoveExitRule{choice.number}};
}

std::string exit_rule_sentence(const mesh::ExitRuleSpec& spec) {
  std::string sentence = std::holds_alternative<proto::Selector::Any>(spec.from.value)
                             ? std::string(EVERYBODY)
                             : mesh::format_rule_principal(spec.from);
  if (std::holds_alternative<proto::Selector::Any>(spec.via.value)) {
    sentence += MAY_LEAVE_THROUGH_ANY;
  } else {
    sentence += MAY_LEAVE_THROUGH;
    sentence += mesh::format_rule_principal(spec.via);
  }
  return sentence;
}

// Keeps the order of view.exits. An approved machine missing from the devices is skipped, so the
// result can be shorter than the list of approvals.
std::vector<std::string> approved_exit_names(const mesh::ExitsView& view,
                                             std::span<const proto::Device> devices) {
  std::vector<std::string> names;
  for (const mesh::ExitApproval& exit : view.exits) {
    const auto device = std::ranges::find(devices, exit.machine, &proto::Device::id);
    if (device != devices.end()) {
      names.push_back(device->name);
    }
  }
  return names;
}

} // namespace quorvel::desktop
