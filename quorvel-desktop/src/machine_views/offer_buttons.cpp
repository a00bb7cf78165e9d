#include "quorvel/desktop/machine_views/offer_buttons.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/enabled_buttons.h"

#include <imgui.h>

namespace quorvel::desktop {

OfferDecision show_offer_buttons(bool decision_running, bool admins_sign_rules) {
  OfferDecision decision = OfferDecision::None;
  if (kit::add_enabled_button(!decision_running && admins_sign_rules, kit::NO_ICON, kit::APPROVE,
                              kit::PRIMARY_BUTTON)
          .clicked) {
    decision = OfferDecision::Approve;
  }
  ImGui::SameLine();
  if (kit::add_enabled_button(!decision_running, kit::NO_ICON, kit::REFUSE, kit::SECONDARY_BUTTON)
          .clicked) {
    decision = OfferDecision::Refuse;
  }
  return decision;
}

namespace {

template <class Offer>
void start_decision(std::optional<StartedAction>& slot, const OfferContext<Offer>& context,
                    const Offer& offer, OfferDecision choice) {
  if (!context.decide || choice == OfferDecision::None) {
    return;
  }
  replace_action(slot, start_action(context.runner.executor, (*context.decide)(choice, offer),
                                    context.runner.repaint));
}

template <class Offer>
void show_decision_buttons(const Offer& offer, std::optional<StartedAction>& slot,
                           const OfferContext<Offer>& context, bool admins_sign_rules) {
  const OfferDecision choice = show_offer_buttons(slot.has_value(), admins_sign_rules);
  start_decision(slot, context, offer, choice);
}

} // namespace

void start_subnet_decision(std::optional<StartedAction>& slot,
                           const OfferContext<SubnetOffer>& context, const SubnetOffer& offer,
                           OfferDecision choice) {
  start_decision(slot, context, offer, choice);
}

void start_exit_decision(std::optional<StartedAction>& slot, const OfferContext<ExitOffer>& context,
                         const ExitOffer& offer, OfferDecision choice) {
  start_decision(slot, context, offer, choice);
}

void show_subnet_offer_buttons(const SubnetOffer& offer, std::optional<StartedAction>& slot,
                               const OfferContext<SubnetOffer>& context, bool admins_sign_rules) {
  show_decision_buttons(offer, slot, context, admins_sign_rules);
}

void show_exit_offer_buttons(const ExitOffer& offer, std::optional<StartedAction>& slot,
                             const OfferContext<ExitOffer>& context, bool admins_sign_rules) {
  show_decision_buttons(offer, slot, context, admins_sign_rules);
}

} // namespace quorvel::desktop
