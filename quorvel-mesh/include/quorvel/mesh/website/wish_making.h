#pragma once
// Making a wish from the website once the admin said yes: the wish is planned again on the
// newest rules and refused when anything the admin saw is different, then
//
//     only Update changes    the devices are asked to update, change after change
//     one UpdateChannel      the control plane's settings get the channel
//     anything else          signed into the next version (signed_change.h, the plan's
//                            descriptions drawn again on each attempt's draft), then the
//                            tickets of its invitations and join keys are made
//
// Only the texts named here reach the website; the failures behind them go to the log.

#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/versions/device_updates.h"
#include "quorvel/mesh/versions/version_client.h"
#include "quorvel/mesh/website/wish_plan.h"

#include "quorvel/proto/console_messages.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// Texts sent to the website are cut to this many bytes.
inline constexpr std::size_t MAX_ANSWER_BYTES = 400;
// Texts of the update requests are cut to this many characters.
inline constexpr std::size_t MAX_UPDATE_TEXT_CHARS = 200;
inline constexpr std::string_view WISH_LOG_TARGET = "quorvel_web::wish";

inline constexpr std::string_view NOT_ASKED = "this was not asked";
inline constexpr std::string_view CANNOT_READ_RULES =
    "This device cannot read the rules of the network now. Try again in a moment.";
inline constexpr std::string_view NETWORK_CHANGED =
    "The network changed after you were asked, so nothing was changed. Ask again on the website.";
inline constexpr std::string_view COULD_NOT_ASK_UPDATES =
    "The computers could not be asked to update. Try again in a moment.";
inline constexpr std::string_view CHANNEL_NOT_TAKEN =
    "The control plane did not take the update channel. Look in this app whether it was changed.";
inline constexpr std::string_view CHANGE_NOT_TAKEN =
    "The network did not take the change. Look in this app whether it was made.";
inline constexpr std::string_view TICKETS_NOT_MADE =
    "The changes were made, but this app could not make the tickets for them. Make new ones in "
    "this app.";
// Log events; "{}" are the wish's id and the failure with its causes.
inline constexpr std::string_view READING_RULES_FOR_WISH = "reading the rules for a wish: {}";
inline constexpr std::string_view STARTING_UPDATES = "starting updates: {}";
inline constexpr std::string_view SETTING_CHANNEL_OF_WISH =
    "setting the update channel of wish {}: {}";
inline constexpr std::string_view SIGNING_WISH = "signing the changes of wish {}: {}";
inline constexpr std::string_view MAKING_TICKET_FOR_WISH = "making a ticket for wish {}: {}";

struct MadeTicket {
  std::string caption;
  // The command prefix and the ticket's text.
  std::string text;
  friend bool operator==(const MadeTicket&, const MadeTicket&) = default;
};

struct WishOutcome {
  // What was done; may be empty.
  std::string done;
  std::vector<MadeTicket> tickets;
  // What failed after something was done.
  std::optional<std::string> failure;
  friend bool operator==(const WishOutcome&, const WishOutcome&) = default;
};

// Asks the devices (ids as 64 lower-case hex digits) to update themselves.
using UpdateChosenDevices = std::function<boost::asio::awaitable<base::Result<UpdateOutcome>>(
    std::vector<std::string> devices)>;

// `update_devices` through `client`.
UpdateChosenDevices update_devices_through(std::shared_ptr<const VersionClient> client);

// Sets the network's update channel on the control plane.
using SetUpdateChannel =
    std::function<boost::asio::awaitable<base::Result<void>>(proto::UpdateChannel channel)>;

// `change_update_channel` on the control plane of `asker`, bounded by `limit`.
SetUpdateChannel update_channel_on_control(RulesAsker asker, base::Clock::duration limit);

// The network session a wish is made in. `asker.key` must be set.
struct WishSession {
  RulesAsker asker;
  base::Clock::duration limit;
  UpdateChosenDevices update_devices;
  SetUpdateChannel set_update_channel;
};

// `text` when it has at most `MAX_ANSWER_BYTES` bytes; else its first 397 bytes, moved back
// to a character boundary, and "...".
std::string cut_answer_text(std::string_view text);

// Makes `wish` as `shown` showed it. A refusal's message is what the website is told; the
// outcome's texts are cut by `cut_answer_text`.
boost::asio::awaitable<base::Result<WishOutcome>> make_wish(WishSession session,
                                                            proto::AskedWish wish, WishPlan shown);

} // namespace quorvel::mesh
