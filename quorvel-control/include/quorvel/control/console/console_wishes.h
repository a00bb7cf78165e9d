#pragma once
// Wishes: the changes that the console website asks for on behalf of its visitor. The control
// plane never makes them; it keeps each wish in the console's session, hands it to the app of
// the admin device that opened the console, records what happens in the network's activity
// and tells the website how the wish ended (console.h has the wish's states and times).
//
//     AskWish     website   Asked (the wish's number), Closed or Refused
//     CheckWish   website   Ended (the wish's state) or Closed
//     Wishes      admin     Waits (the first wish that waits for an answer, fetched now)
//     AnswerWish  admin     Done or Refused
//
// Wishes are only taken for networks with signed rules, so that nothing changes without a yes
// in an admin's app. Activity is written with the console lock released; the session and the
// wish are looked up again afterwards, and the session's `asking` and the wish's `answering`
// keep a second request out of that gap.

#include "quorvel/control/console/console_server.h"
#include "quorvel/control/devices/store/devices.h"

#include "quorvel/proto/console_messages.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

// What an app reports of making a wish is kept to this many characters.
inline constexpr std::size_t MAX_WISH_REPORT_CHARS = 400;

// Activity texts; the wish's label is WISH_LABEL with its number.
inline constexpr std::string_view WISH_ASKED_TEXT =
    "asked in the console on the website, wish {}: {}";
inline constexpr std::string_view WISH_LABEL = "wish {} from the console on the website";
inline constexpr std::string_view SAID_YES_TEXT = "said yes to {}";
inline constexpr std::string_view SAID_NO_TEXT = "said no to {}";
inline constexpr std::string_view WISH_MADE_TEXT = "made {}";
inline constexpr std::string_view WISH_FAILED_TEXT = "{} failed: {}";
// With the wish's number and the console's device name.
inline constexpr std::string_view WISH_EXPIRED_TEXT =
    "nobody answered wish {} from {}'s console on the website";
inline constexpr std::string_view WISH_WAITS_LOG = "a wish on the website waits for the app";

boost::asio::awaitable<proto::ConsoleReply> answer_ask_wish(std::shared_ptr<ConsoleState> state,
                                                            proto::ConsoleRequest::AskWish ask);
boost::asio::awaitable<proto::ConsoleReply>
answer_check_wish(std::shared_ptr<ConsoleState> state, proto::ConsoleRequest::CheckWish check);
boost::asio::awaitable<proto::ConsoleReply> answer_wishes(std::shared_ptr<ConsoleState> state,
                                                          DeviceRow admin);
boost::asio::awaitable<proto::ConsoleReply>
answer_answer_wish(std::shared_ptr<ConsoleState> state, DeviceRow admin,
                   proto::ConsoleRequest::AnswerWish answer);

// Wishes of the device's session (of any age) whose answer window passed become NoAnswer, each
// logged and recorded with WISH_EXPIRED_TEXT.
boost::asio::awaitable<void> expire_unanswered_wishes(std::shared_ptr<ConsoleState> state,
                                                      proto::EndpointId device);

// Logs and records WISH_EXPIRED_TEXT for each of `expired`, wishes of the console of the device
// `name` in `network`.
boost::asio::awaitable<void> record_expired_wishes(ConsoleParts parts, std::string network,
                                                   std::string name,
                                                   std::vector<std::uint64_t> expired);

} // namespace quorvel::control
