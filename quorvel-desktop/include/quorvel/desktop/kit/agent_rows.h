#pragma once
// The rows that the section about this computer's own agent is built from: a waiting line, the
// agent's status row with "Start it again", and the row of a network the computer offers with
// "Stop offering it". The section owns what they read and change; the withdrawal a row starts
// is the section's elevated action, handed in, and runs as a background action in the section's
// slot. Window thread only.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/base/error.h"
#include "quorvel/proto/address.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr std::string_view OFFER_APPROVED = "approved";
inline constexpr std::string_view START_THE_AGENT_AGAIN = "Start it again";
inline constexpr std::string_view STOP_OFFERING_THE_NETWORK = "Stop offering it";

// A spinner as tall as a control, then `text` in MUTED.
void add_waiting_line(std::string_view text);

// The status row of an agent set up for the whole computer: the dot and the text in TEXT, no
// button (changes there take a terminal).
void add_agent_status_row(Colour colour, std::string_view text);

// The status row of the person's own agent: the dot and the text in MUTED, then, only while the
// agent is installed but not running, "Start it again". Its click clears `last_error` in this
// frame and returns true: the section then records the same request as turning the switch on.
bool add_agent_status_row(Colour colour, std::string_view text, bool installed_not_running,
                          std::optional<std::string>& last_error);

// A network this computer offers, with the status its admin gave the offer.
struct OfferedNetwork {
  proto::Subnet network;
  std::string status;
};

// The elevated change that withdraws the offer of one network.
using WithdrawOffer =
    std::function<boost::asio::awaitable<base::Result<void>>(proto::Subnet network)>;

// GREEN when the status is exactly "approved", AMBER otherwise; the network in monospace; and
// "Stop offering it", disabled while `pending` holds an action. Its click starts `withdraw` for
// this network through `runner` into a new slot in `pending`, aborting the action held before.
void add_offer_row(const OfferedNetwork& offer, std::optional<StartedAction>& pending,
                   const ActionRunner& runner, const WithdrawOffer& withdraw);

} // namespace quorvel::desktop::kit
