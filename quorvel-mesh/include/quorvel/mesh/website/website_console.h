#pragma once
// An admin's app and the console website: the questions the app asks the control plane's
// console service (`quorvel/console/1`), each on a connection of its own:
//
//     app                                     control plane
//     connect on quorvel/console/1   ---->    (within the time limit)
//     open one stream, request frame ---->
//                                    <----    answer frame
//     close the connection 0 "done"  ---->    (within the time limit again)
//
// The app fetches the wishes that wait with `Wishes` and answers each with `answer_console_wish`:
// `Yes` or `No`, and after a yes `Done` or `Failed` once it made the changes itself.

#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/proto/console_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {

// The time limit the app's console questions run under.
inline constexpr std::chrono::seconds CONSOLE_QUESTION_LIMIT{20};

// The answer to `request`, returned as it came (a `Refused` answer included): `limit` for
// connecting and `limit` again for the answer. Fails with kind TimedOut and "the control plane
// does not answer questions about a console on a website; it may need an update" when no
// connection stands in time, "the control plane does not answer" when no answer comes in time,
// "connecting to the control plane <id>" around the node's failure, and "opening stream" or
// "reading the control plane's answer" around the stream's.
boost::asio::awaitable<base::Result<proto::ConsoleReply>>
ask_console_service(MeshNode node, ControlPlaneAddress control, proto::ConsoleRequest request,
                    base::Clock::duration limit = CONSOLE_QUESTION_LIMIT);

// The network's website console as the control plane reports it.
struct ConsoleState {
  // The website's address in its normal form (`parse_console_address`); none without a website.
  std::optional<std::string> site;
  // This device's console, while one is open.
  std::optional<proto::OpenConsole> open;
};

// Every question below fails, beside the failures of `ask_console_service`, with a refusal's
// text (`ControlRefused`), with `CONSOLE_IS_LOCKED` for `Closed`, and with
// "unexpected response: " and the answer's debug form (kind InvalidData) for an answer of
// another kind.

// Asks `State`. An address that does not read fails as `parse_console_address` says.
boost::asio::awaitable<base::Result<ConsoleState>>
ask_console_state(MeshNode node, ControlPlaneAddress control,
                  base::Clock::duration limit = CONSOLE_QUESTION_LIMIT);

// Registers the digest of a new link secret (`Open`); the answer is `Done`.
boost::asio::awaitable<base::Result<void>>
register_console_link(MeshNode node, ControlPlaneAddress control, proto::ConsoleKey digest,
                      base::Clock::duration limit = CONSOLE_QUESTION_LIMIT);

// Closes this device's console on the website (`Close`); the answer is `Done`.
boost::asio::awaitable<base::Result<void>>
close_website_console(MeshNode node, ControlPlaneAddress control,
                      base::Clock::duration limit = CONSOLE_QUESTION_LIMIT);

// The wishes of this device's console that wait for its answer (`Wishes`), as `Waits` lists
// them.
boost::asio::awaitable<base::Result<std::vector<proto::AskedWish>>>
ask_waiting_wishes(MeshNode node, ControlPlaneAddress control,
                   base::Clock::duration limit = CONSOLE_QUESTION_LIMIT);

// Answers the wish numbered `wish`; the answer is `Done`.
boost::asio::awaitable<base::Result<void>>
answer_console_wish(MeshNode node, ControlPlaneAddress control, std::uint64_t wish,
                    proto::WishAnswer answer, base::Clock::duration limit = CONSOLE_QUESTION_LIMIT);

} // namespace quorvel::mesh
