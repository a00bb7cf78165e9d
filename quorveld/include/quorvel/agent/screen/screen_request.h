#pragma once
// The Screen request: the agent starts a screen helper in the machine's graphical desktop and
// joins the viewer's stream to it until one side ends or the viewer loses the screen
// permission.
//
//     viewer                                  agent                      helper
//     AgentRequest {Screen}            ---->        start, first frame  <----  ScreenMessage
//                                      <----  ScreenStarted | Error (Unavailable), finish
//                                      <----  the first message, then the helper's output
//     ScreenInput frames (at most 1 MiB + 64)  ---->  checked, view-only filtered  ---->
//
// A revoked permission stops the stream with code 403. The agent never looks into the
// helper's pictures; it reads every frame of the viewer and passes on only what decodes.

#include "quorvel/agent/commands/command_context.h"
#include "quorvel/agent/screen/screens.h"

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/endpoint_id.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace quorvel::agent {

inline constexpr std::string_view TOO_MANY_VIEWERS_TEXT =
    "too many people are looking at this screen";
inline constexpr std::string_view LOCATING_QUORVELD_TEXT = "locating quorveld";
inline constexpr std::string_view STARTING_HELPER_TEXT = "starting the screen helper";
inline constexpr std::string_view DESKTOP_SILENT_TEXT = "the desktop does not answer";
inline constexpr std::string_view HELPER_STOPPED_TEXT = "the screen helper stopped";
// Reasons of a session's end.
inline constexpr std::string_view SCREEN_REVOKED_REASON = "revoked";
inline constexpr std::string_view SCREEN_CLOSED_REASON = "closed";
inline constexpr std::string_view CONNECTION_LOST_REASON = "the connection was lost";
// "{}" is the framing or decoding error.
inline constexpr std::string_view CLIENT_NONSENSE_REASON = "the client sent nonsense: {}";

inline constexpr std::uint64_t SCREEN_REVOKED_CODE = 403;
// How long the helper has for its first message, and for ending after its input closed.
inline constexpr std::chrono::seconds HELPER_FIRST_MESSAGE_LIMIT{20};
inline constexpr std::chrono::seconds HELPER_END_LIMIT{2};
// The helper's output is passed on in pieces of at most this many bytes.
inline constexpr std::size_t HELPER_OUTPUT_PIECE = std::size_t{256} * 1024;

// What to do with one frame body from the viewer: pass it on (encoded again), use it up in
// the agent, or end the session with the reason.
struct ViewerInputDecision {
  struct Forward {
    base::Bytes frame;
  };
  struct Drop {};
  struct End {
    std::string reason;
  };
  std::variant<Forward, Drop, End> value;
};

// Decodes one viewer frame body and decides: in view-only mode only `Seen` and
// `ShowMonitor` go on; anything that does not decode ends the session with
// CLIENT_NONSENSE_REASON.
ViewerInputDecision decide_viewer_input(base::ByteView body, bool view_only);

// Serves `request` for `peer` on `stream`, whose request frame was read already, from the
// permit to the audit record of the end: all outcomes go to the viewer, the log and the
// audit log. `screens` must outlive the call.
boost::asio::awaitable<void> serve_screen_request(const CommandContext& context, Screens& screens,
                                                  proto::EndpointId peer,
                                                  proto::AgentCommand::Screen request,
                                                  mesh::AgentStream& stream);

} // namespace quorvel::agent
