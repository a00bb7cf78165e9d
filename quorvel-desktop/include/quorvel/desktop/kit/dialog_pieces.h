#pragma once
// Frames of several dialogs and pages: the machine details body, the two columns of the "Help"
// and "What's new" windows, the scrolling parts of the problem report and of a machine's log,
// the card over a remote screen that is being reached, the decision buttons under a network or
// exit that a machine offers, and the row that creates a join ticket. Their contents belong to
// the dialogs and pages that own the data; the actions they start run in the background and
// land in slots their pages keep.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/kit/release_notes.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr std::string_view APPROVE = "Approve";
inline constexpr std::string_view REFUSE = "Refuse";
inline constexpr std::string_view CLOSE = "Close";
inline constexpr std::string_view CREATE_TICKET = "Create ticket";
inline constexpr std::string_view ADD_BY_ID_INSTEAD = "Add one by ID instead";
inline constexpr float PROBLEM_REPORT_PREVIEW_HEIGHT = 320.0f;

// The dialog's heading, 6 points, then `details` in a scroll area at most the window's height
// less 110.
void show_machine_details_body(float width, std::string_view heading,
                               const std::function<void()>& details);

// A 200-wide column with `topics`, 14 points, and the rest with the chosen topic's text in a
// scroll area of its own per topic.
void show_help_columns(float height, int chosen_topic, const std::function<void()>& topics,
                       const std::function<void()>& text);

// A 220-wide column with `releases`, 14 points, and the rest with the chosen release's notes in
// a scroll area of its own per release; nothing there when `chosen` is past the list.
void show_release_notes_columns(float height, std::size_t chosen,
                                std::span<const ReleaseNotes> releases,
                                const std::function<void()>& release_list);

enum class ScreenCardAction { None, TryAgain, Close };

// A spinner while busy, else the warning icon in RED with "Try again" and "Close".
ScreenCardAction show_screen_connect_card(float width, bool busy, std::string_view heading,
                                          const std::optional<std::string>& detail);

enum class OfferDecision { None, Approve, Refuse };

// "Approve" only while no decision runs and the network's rules are signed by admins; "Refuse"
// while no decision runs.
OfferDecision show_offer_buttons(bool decision_running, bool admins_sign_rules);

// The text of the problem report that would be sent, in a scroll area at most 320 high.
void show_problem_report_preview(std::string_view report);

// A machine's log lines in a scroll area at most `max_height` high whose id is made from the
// machine's name, so each machine's log keeps its own scroll position.
void show_log_view(std::string_view machine, float max_height, const std::function<void()>& lines);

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

// Creating a join ticket, bound by the page to its network session; the choice is "Use the
// same ticket for several machines". The ticket's text is the action's result.
using CreateTicket =
    std::function<boost::asio::awaitable<base::Result<std::string>>(bool reusable)>;

// What the add-machine instructions keep of ticket creation.
struct TicketCreation {
  // The running creation.
  std::optional<StartedAction> slot;
  // Why the last creation failed; the instructions show it.
  std::optional<std::string> error;
  bool reusable = false;
  // Set when the person asks to add a machine by its ID instead.
  bool add_by_id = false;
};

// "Create ticket" while no creation runs, a spinner beside it while one does, then the link
// "Add one by ID instead". A click without a network session (`create` absent) does nothing.
void show_create_ticket_row(TicketCreation& state, const ActionRunner& runner,
                            const std::optional<CreateTicket>& create);

} // namespace quorvel::desktop::kit
