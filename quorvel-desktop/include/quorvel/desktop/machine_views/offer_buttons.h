#pragma once
// The decision buttons under a network or an exit that a machine offers, and the decisions they
// start. The decisions run in the background and land in slots the page keeps.

#include "quorvel/desktop/actions/action_slot.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

namespace quorvel::desktop {

enum class OfferDecision { None, Approve, Refuse };

// "Approve" only while no decision runs and the network's rules are signed by admins; "Refuse"
// while no decision runs.
OfferDecision show_offer_buttons(bool decision_running, bool admins_sign_rules);

// A network or an exit that a machine offers, as the Machines page holds it.
struct SubnetOffer {
  proto::EndpointId machine;
  proto::Subnet network{};
  // The text the page gives with the offer.
  std::string text;
};
struct ExitOffer {
  proto::EndpointId machine;
  std::string text;
};

// The decision job of an offer, which the page binds to its network session (the control
// plane's id and the node handle). `OfferDecision::None` is never passed.
template <class Offer>
using DecideOffer =
    std::function<boost::asio::awaitable<base::Result<void>>(OfferDecision choice, Offer offer)>;

// What the decision pieces take of the page: where actions run, and the decision job, absent
// while the app has no network session.
template <class Offer> struct OfferContext {
  ActionRunner runner;
  std::optional<DecideOffer<Offer>> decide;
};

// Starts the decision of `offer` into `slot`, aborting a decision still there; nothing without
// a network session.
void start_subnet_decision(std::optional<StartedAction>& slot,
                           const OfferContext<SubnetOffer>& context, const SubnetOffer& offer,
                           OfferDecision choice);
void start_exit_decision(std::optional<StartedAction>& slot, const OfferContext<ExitOffer>& context,
                         const ExitOffer& offer, OfferDecision choice);

// The offer's "Approve" and "Refuse" (see `show_offer_buttons`); a click starts the decision.
// `slot` holds the running decision; the page empties it when it takes the outcome.
void show_subnet_offer_buttons(const SubnetOffer& offer, std::optional<StartedAction>& slot,
                               const OfferContext<SubnetOffer>& context, bool admins_sign_rules);
void show_exit_offer_buttons(const ExitOffer& offer, std::optional<StartedAction>& slot,
                             const OfferContext<ExitOffer>& context, bool admins_sign_rules);

} // namespace quorvel::desktop
