/*
 * Shows this machine's desktop to a remote viewer by starting a helper process and passing frames
 * between it and the viewer's stream. serve_screen_request takes a permit, starts the helper,
 * waits for its first message and records the start before it tells the viewer. Three coroutines
 * then race: one waits for the permission to be revoked, one carries helper output to the viewer
 * and one carries viewer input to the helper. The first to end supplies the reason and cancels the
 * other two. A started helper is ended by end_helper on the failure path and on the normal one.
 */
#include "quorvel/agent/screen/screen_request.h"

#include "commands/command_audit.h"

#include "quorvel/proto/frame.h"
#include "quorvel/proto/screen_messages.h"

#include "quorvel/sys/desktop_session.h"

#include "quorvel/crypto/random.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using proto::ScreenInput;
using proto::ScreenMessage;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::string_view LOG_TARGET = "quorveld::screen";
constexpr std::size_t SESSION_ID_BYTES = 16;

// The 16 random bytes become 32 hex digits; this id ties a session's start and end together in the
// audit.
std::string new_session_id() {
  std::array<std::uint8_t, SESSION_ID_BYTES> bytes{};
  crypto::random_bytes(bytes);
  return base::to_hex(bytes);
}

// Each argument is an element of its own, so no quoting is needed. A view-only request for monitor
// 0 gives screen-helper, --view-only, --monitor and 0: the test is whether a monitor was named,
// not whether its number is nonzero.
std::vector<std::string> helper_arguments(const proto::AgentCommand::Screen& request) {
  std::vector<std::string> arguments{"screen-helper"};
  if (request.view_only) {
    arguments.emplace_back("--view-only");
  }
  if (request.monitor) {
    arguments.emplace_back("--monitor");
    arguments.push_back(std::to_string(*request.monitor));
  }
  return arguments;
}

// The stream is finished only after the reply has gone out. A failed send is dropped, as there is
// no other way here to tell the viewer.
asio::awaitable<void> answer_unavailable(mesh::PackedSend& send, std::string text) {
  const proto::AgentReply reply{
      proto::ErrorBody{proto::AgentErrorCode::Unavailable, std::move(text)}};
  base::Result<void> sent = co_await proto::send_typed_message(send, reply);
  if (sent) {
    (void)co_await send.finish();
  }
}

// The started helper as the session holds it.
struct Helper {
  Descriptor input;
  Descriptor output;
  // Held here until end_helper takes it and leaves -1 in its place.
  int pid = -1;
};

// Closes the helper's input, gives it HELPER_END_LIMIT to end by itself (its output then
// ends), and then ends whatever of it is left.
asio::awaitable<void> end_helper(const CommandContext& context, Helper& helper) {
  boost::system::error_code ignored;
  helper.input.close(ignored);
  if (helper.output.is_open()) {
    // Reads and throws away, so that a helper still writing is not stuck on a full pipe and can
    // reach its own end. Any read error stops the loop, end of file included.
    auto drain = [](Descriptor& output) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buffer(HELPER_OUTPUT_PIECE);
      for (;;) {
        auto [error, count] = co_await output.async_read_some(asio::buffer(buffer),
                                                              asio::as_tuple(asio::use_awaitable));
        if (error) {
          co_return;
        }
      }
    };
    auto drained = drain(helper.output);
    // The drain and the timer race, so a helper that ends early is not waited for until the limit,
    // and one that keeps writing cannot hold the session past it.
    auto limit = context.clock->wait_for(HELPER_END_LIMIT);
    (void)co_await (std::move(drained) || std::move(limit));
    helper.output.close(ignored);
  }
  const int pid = std::exchange(helper.pid, -1);
  // The pid is captured by value, so that the closure uses nothing of this coroutine's frame when
  // it runs on the blocking pool.
  auto end = [pid] {
    sys::end_desktop_process(pid);
    return true;
  };
  // Without a blocking pool the call runs right here and holds up the loop for as long as it
  // takes.
  if (context.blocking != nullptr) {
    (void)co_await base::run_blocking(*context.blocking, std::move(end));
  } else {
    end();
  }
}

// The helper's first message, or the failure text of the start.
asio::awaitable<std::variant<ScreenMessage, std::string>>
first_message(const CommandContext& context, Helper& helper) {
  auto read = proto::read_frame(helper.output, proto::MAX_FRAME_LEN);
  auto limit = context.clock->wait_for(HELPER_FIRST_MESSAGE_LIMIT);
  auto raced = co_await (std::move(read) || std::move(limit));
  // Index 1 is the timer: no whole frame came within the limit. Each string returned from this
  // coroutine means a failed start, and a ScreenMessage means a good one.
  if (raced.index() == 1) {
    co_return std::string(DESKTOP_SILENT_TEXT);
  }
  base::Result<base::Bytes>& frame = std::get<0>(raced);
  if (!frame) {
    co_return fmt::format("{}: {}", HELPER_STOPPED_TEXT, frame.error().chain_text());
  }
  auto message = proto::decode<ScreenMessage>(*frame);
  if (!message) {
    co_return fmt::format("{}: {}", HELPER_STOPPED_TEXT,
                          proto::FrameError(proto::FrameError::Codec{std::move(message.error())})
                              .to_error()
                              .chain_text());
  }
  // The helper's own account of its failure is passed on as it is, without the prefix used for
  // broken or undecodable output.
  if (const auto* failed = std::get_if<ScreenMessage::Failed>(&message->value)) {
    co_return failed->text;
  }
  co_return std::move(*message);
}

// Gives the wait a text as its result, so that all three sides of the race yield a reason for the
// end.
asio::awaitable<std::string> watch_permission(const CommandContext& context,
                                              proto::EndpointId peer) {
  co_await wait_until_permission_revoked(context, peer, proto::Permission::Screen);
  co_return std::string(SCREEN_REVOKED_REASON);
}

// False stands for a failed write as well as a failed end_message; towards_viewer takes either as
// a lost connection.
asio::awaitable<bool> write_to_viewer(mesh::PackedSend& send, base::ByteView bytes) {
  auto [error, written] = co_await asio::async_write(send, asio::buffer(bytes.data(), bytes.size()),
                                                     asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return false;
  }
  base::Result<void> ended = co_await send.end_message();
  co_return ended.has_value();
}

// The answer, the first message, then the helper's output as it comes.
asio::awaitable<std::string> towards_viewer(mesh::PackedSend& send, Descriptor& output,
                                            base::Bytes first) {
  const proto::AgentReply started{proto::AgentReply::ScreenStarted{}};
  if (base::Result<void> sent = co_await proto::send_typed_message(send, started); !sent) {
    co_return std::string(CONNECTION_LOST_REASON);
  }
  // This frame was already taken from the helper's output during the start, so the loop below will
  // not read it again; without this write the viewer would miss it.
  if (!co_await write_to_viewer(send, first)) {
    co_return std::string(CONNECTION_LOST_REASON);
  }
  std::vector<std::uint8_t> buffer(HELPER_OUTPUT_PIECE);
  for (;;) {
    // Bytes go out as they were read, with no regard to frame borders: one piece may hold part of
    // a frame or several of them.
    auto [error, count] =
        co_await output.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return std::string(HELPER_STOPPED_TEXT);
    }
    if (!co_await write_to_viewer(send, base::ByteView(buffer.data(), count))) {
      co_return std::string(CONNECTION_LOST_REASON);
    }
  }
}

// Sorts a failed read into three reasons. An I/O error rooted in an early end of file means that
// the viewer closed the screen, any other I/O error is a lost connection, and everything else
// counts as nonsense from the client.
std::string end_of_viewer_input(const base::Error& error) {
  const auto* frame = error.reason<proto::FrameError>();
  if (frame != nullptr && frame->get_if<proto::FrameError::Io>() != nullptr) {
    const auto& io = frame->get_if<proto::FrameError::Io>()->error;
    if (io.root_cause() == proto::EARLY_EOF_TEXT) {
      return std::string(SCREEN_CLOSED_REASON);
    }
    return std::string(CONNECTION_LOST_REASON);
  }
  return fmt::format(fmt::runtime(CLIENT_NONSENSE_REASON), error.chain_text());
}

asio::awaitable<std::string> towards_helper(mesh::PackedRecv& recv, Descriptor& input,
                                            bool view_only) {
  // A helper whose input broke ends its output too; the session ends with that.
  bool helper_takes_input = true;
  for (;;) {
    base::Result<base::Bytes> body = co_await proto::read_frame(recv, proto::MAX_VIEWER_FRAME_LEN);
    if (!body) {
      co_return end_of_viewer_input(body.error());
    }
    ViewerInputDecision decision = decide_viewer_input(*body, view_only);
    if (auto* end = std::get_if<ViewerInputDecision::End>(&decision.value)) {
      co_return std::move(end->reason);
    }
    auto* forward = std::get_if<ViewerInputDecision::Forward>(&decision.value);
    // Dropped input and input for a broken helper are both skipped, but reading goes on, so that a
    // viewer who closes the stream or sends nonsense still ends the session.
    if (forward == nullptr || !helper_takes_input) {
      continue;
    }
    auto [error, written] = co_await asio::async_write(input, asio::buffer(forward->frame),
                                                       asio::as_tuple(asio::use_awaitable));
    helper_takes_input = !error;
  }
}

} // namespace

// Judges one frame body without any I/O. Undecodable input ends the session; the rest is dropped
// or forwarded. What is forwarded is encoded afresh from the decoded message, so the helper never
// gets the viewer's raw bytes.
ViewerInputDecision decide_viewer_input(base::ByteView body, bool view_only) {
  auto input = proto::decode<ScreenInput>(body);
  if (!input) {
    const base::Error error =
        proto::FrameError(proto::FrameError::Codec{std::move(input.error())}).to_error();
    return {ViewerInputDecision::End{
        fmt::format(fmt::runtime(CLIENT_NONSENSE_REASON), error.chain_text())}};
  }
  // These two kinds concern the view and pass even when it is view-only; any other input is then
  // dropped silently, and the session stays open.
  const bool follows_view = std::holds_alternative<ScreenInput::Seen>(input->value) ||
                            std::holds_alternative<ScreenInput::ShowMonitor>(input->value);
  if (view_only && !follows_view) {
    return {ViewerInputDecision::Drop{}};
  }
  // An X desktop has no way for the agent itself to press Ctrl+Alt+Del: the helper answers
  // it with a notice.
  auto frame = proto::encode_screen_frame(*input);
  // Input that cannot be encoded again costs only that one message, not the session.
  if (!frame) {
    return {ViewerInputDecision::Drop{}};
  }
  return {ViewerInputDecision::Forward{std::move(*frame)}};
}

// The references are used across many suspensions, so context, screens and stream must outlive the
// coroutine.
asio::awaitable<void> serve_screen_request(const CommandContext& context, Screens& screens,
                                           proto::EndpointId peer,
                                           proto::AgentCommand::Screen request,
                                           mesh::AgentStream& stream) {
  // The permit stays in scope until the coroutine returns, which is after the helper has been
  // ended. A viewer turned away here gets an answer but leaves no audit event.
  std::optional<Screens::Permit> permit = screens.try_take(peer);
  if (!permit) {
    std::string busy(TOO_MANY_VIEWERS_TEXT);
    co_await answer_unavailable(stream.send, std::move(busy));
    co_return;
  }
  const std::string session = new_session_id();
  const base::log::Logger log =
      base::log::Logger(std::string(LOG_TARGET)).with("peer", peer.short_id());

  // Once the start is over, either failure is set, or both helper and first are. failure and
  // helper can be set together, when the process started but gave no usable first message.
  std::optional<std::string> failure;
  std::optional<Helper> helper;
  std::optional<ScreenMessage> first;
  auto program = screens.program();
  if (!program) {
    failure = fmt::format("{}: {}", LOCATING_QUORVELD_TEXT, program.error().chain_text());
  } else {
    const std::vector<std::string> arguments = helper_arguments(request);
    std::optional<std::string> display = screens.display();
    std::filesystem::path path = *program;
    // Path, arguments and display are captured as copies, because finding the session and starting
    // the process may run on a pool thread.
    auto start = [path, arguments, display]() -> base::Result<sys::DesktopProcess> {
      auto found = sys::find_desktop_session(display);
      if (!found) {
        return std::move(found.error());
      }
      return sys::start_in_desktop(path, arguments, *found);
    };
    std::optional<base::Result<sys::DesktopProcess>> outcome;
    if (context.blocking != nullptr) {
      outcome.emplace(co_await base::run_blocking(*context.blocking, std::move(start)));
    } else {
      outcome.emplace(start());
    }
    base::Result<sys::DesktopProcess>& started = *outcome;
    if (!started) {
      failure = fmt::format("{}: {}", STARTING_HELPER_TEXT, started.error().chain_text());
    } else {
      const auto executor = co_await asio::this_coro::executor;
      // release hands the descriptors over to the asio objects, which close them from here on.
      helper.emplace(Helper{Descriptor(executor, started->input.release()),
                            Descriptor(executor, started->output.release()), started->pid});
      auto answer = co_await first_message(context, *helper);
      if (auto* text = std::get_if<std::string>(&answer)) {
        failure = std::move(*text);
      } else {
        first = std::move(std::get<ScreenMessage>(answer));
      }
    }
  }
  if (failure) {
    if (helper) {
      co_await end_helper(context, *helper);
    }
    // The event takes a copy of the text, since the answer below moves it away. By this point a
    // helper that did start has been ended.
    proto::AuditEvent refused{proto::AuditEvent::ScreenStart{
        session, request.view_only, {proto::Outcome::Failed{*failure}}}};
    co_await detail::record_audit_event(context, peer, std::move(refused));
    co_await answer_unavailable(stream.send, std::move(*failure));
    co_return;
  }

  log.with("view_only", request.view_only).info("screen shown");
  proto::AuditEvent shown{
      proto::AuditEvent::ScreenStart{session, request.view_only, {proto::Outcome::Ok{}}}};
  co_await detail::record_audit_event(context, peer, std::move(shown));
  // The start is already in the audit, so a first message that cannot be encoded does not return
  // early: it only sets the reason and goes on to the same ending, which records the matching
  // ScreenEnd.
  auto first_frame = proto::encode_screen_frame(*first);
  std::string reason;
  if (!first_frame) {
    reason = fmt::format("{}: {}", HELPER_STOPPED_TEXT, first_frame.error().chain_text());
  } else {
    auto revoked = watch_permission(context, peer);
    auto out = towards_viewer(stream.send, helper->output, std::move(*first_frame));
    auto in = towards_helper(stream.recv, helper->input, request.view_only);
    // The three coroutines begin to run only here, when they are awaited together. The index tells
    // which one ended first, and visit takes out its text.
    auto ended = co_await (std::move(revoked) || std::move(out) || std::move(in));
    reason = std::visit([](std::string& text) { return std::move(text); }, ended);
    // Index 0 is the revoked permission: both directions are cut off with a code of their own,
    // where the other endings leave the streams as they are.
    if (ended.index() == 0) {
      stream.send.stream().reset(SCREEN_REVOKED_CODE);
      stream.recv.stream().stop(SCREEN_REVOKED_CODE);
    }
  }
  // helper is set on every path that gets here, as a missing one would have set failure. It is
  // ended before ScreenEnd is recorded.
  co_await end_helper(context, *helper);
  log.with("reason", reason).info("screen ended");
  proto::AuditEvent finished{proto::AuditEvent::ScreenEnd{session, reason}};
  co_await detail::record_audit_event(context, peer, std::move(finished));
}

} // namespace quorvel::agent
