/*
 * Keeps a screen view connected to a machine. `run_screen_stream` opens a session, forwards input
 * and reads pictures side by side until one of them ends, then backs off and opens the next. The
 * view and the stream share a ScreenStreamState behind its mutex, and input arrives through a
 * channel; the stream stops when every sender of that channel is gone. A refusal is final at once,
 * and so is a failure of the very first opening. After a lost session, failed openings are retried
 * until a time limit has passed.
 */
#include "quorvel/desktop/screens/stream/screen_stream.h"

#include "quorvel/mesh/agent_client/forward_connection.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel::desktop {

namespace asio = boost::asio;
using Outcome = mesh::RemoteScreenOutcome;

namespace {

// An opening failure that may be retried. `limit` is how long after `failing_since` retrying goes
// on, and `text` is what the view is shown once it is given up.
struct PendingFailure {
  std::string text;
  base::Clock::duration limit;
};

void set_screen_phase(ScreenStreamState& state, ScreenPhase phase,
                      const std::function<void()>& repaint) {
  // Declared outside the lock's scope, so the old phase is destroyed after the lock is released.
  // The repaint runs unlocked too.
  ScreenPhase previous;
  {
    const std::lock_guard lock(state.mutex);
    previous = std::exchange(state.phase, std::move(phase));
  }
  repaint();
}

bool is_move(const mesh::ScreenInputItem& item) {
  const auto* input = std::get_if<proto::ScreenInput>(&item);
  return input != nullptr && std::holds_alternative<proto::ScreenInput::MouseMove>(input->value);
}

// Forwards the view's input; false when every sender is gone, true when a write failed.
asio::awaitable<bool> forward_input(ScreenSessionLink& link, mesh::PackedSend& send,
                                    mesh::ScreenInputReceiver& input, std::uint64_t generation) {
  // Holds the item that ended a burst of moves; it goes out in the next round, before the channel
  // is read again. Move A, move B, a copy and move C are sent as B, copy, C if all were queued.
  std::optional<mesh::ScreenInputItem> kept;
  for (;;) {
    std::optional<mesh::ScreenInputItem> item;
    if (kept) {
      item = std::exchange(kept, std::nullopt);
    } else {
      auto received = co_await input.receive();
      item = std::move(received);
    }
    if (!item) {
      co_return false;
    }
    if (is_move(*item)) {
      // Only the newest position of a burst goes out; what follows it keeps its place.
      while (auto next = input.try_receive()) {
        if (!is_move(*next)) {
          kept = std::move(next);
          break;
        }
        item = std::move(next);
      }
    }
    proto::ScreenInput message;
    // The message that goes out carries only the frame's number, so an acknowledgement from
    // another session has to be stopped here, where its generation is still known.
    if (const auto* shown = std::get_if<mesh::FrameShown>(&*item)) {
      if (shown->generation != generation) {
        continue; // drawn in an earlier session
      }
      message = proto::ScreenInput{proto::ScreenInput::Seen{shown->frame}};
    } else {
      message = std::get<proto::ScreenInput>(std::move(*item));
    }
    if (std::holds_alternative<proto::ScreenInput::Copy>(message.value)) {
      // Set before the send is awaited, because the picture branch may read the answer while this
      // coroutine is suspended.
      link.copy_sent_at = link.clock->now();
    }
    auto sent = co_await proto::send_typed_message(send, message);
    if (!sent) {
      co_return true;
    }
  }
}

// The result is true however the pictures ended, so losing this side always asks for a new
// session. A frame's error has already been logged by then and is dropped.
asio::awaitable<bool> read_pictures(ScreenSessionLink& link, mesh::PackedRecv& recv,
                                    StrandWake& parts_taken) {
  ReadScreenMessage read = [&recv] {
    return proto::receive_typed_message<proto::ScreenMessage>(recv);
  };
  (void)co_await run_picture_branch(link, std::move(read), parts_taken);
  co_return true;
}

// Runs one session until a branch ends; whether to reconnect.
asio::awaitable<bool> run_screen_session(mesh::ScreenSession& session,
                                         std::shared_ptr<ScreenStreamState> state,
                                         mesh::ScreenInputReceiver& input,
                                         std::function<void()> repaint, std::uint64_t generation,
                                         base::Clock* clock, asio::any_io_executor blocking,
                                         bool view_only) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  StrandWake parts_taken(strand);
  {
    const std::lock_guard lock(state->mutex);
    // The hook holds its own copy of the wake, which shares the timer. A view that picked the hook
    // up just before it is cleared below can therefore still call it after the session.
    state->parts_taken = [parts_taken]() mutable {
      parts_taken.notify();
    };
  }
  // The link is made anew for each session, so a copy sent in an earlier one does not let
  // clipboard text in. With `view_only` the link is not in control, and such text is dropped as
  // well.
  ScreenSessionLink link{state, std::move(repaint), clock, std::move(blocking), !view_only, {}};
  // The operator cancels the slower branch and waits for it to finish, so neither outlives `link`
  // or `parts_taken`, which both use by reference.
  auto ended = co_await (forward_input(link, session.stream.send, input, generation) ||
                         read_pictures(link, session.stream.recv, parts_taken));
  {
    const std::lock_guard lock(state->mutex);
    state->parts_taken = nullptr;
  }
  // Either alternative holds a bool; only forward_input yields false, when the view has let go of
  // its senders.
  co_return std::visit([](bool reconnect) { return reconnect; }, ended);
}

// Waits out `delay` while dropping input; false as soon as every sender is gone.
asio::awaitable<bool> back_off_or_stop(base::Clock& clock, base::Clock::duration delay,
                                       mesh::ScreenInputReceiver& input) {
  using namespace asio::experimental::awaitable_operators;
  // Index 1 is the clock, so true means that the delay ran out with the input still open.
  auto waited = co_await (mesh::wait_until_input_closed(input) || clock.wait_for(delay));
  co_return waited.index() == 1;
}

asio::awaitable<base::Result<void>> run_screen_stream(ScreenStreamTarget target,
                                                      ScreenViewOptions options,
                                                      std::shared_ptr<ScreenStreamState> state,
                                                      mesh::ScreenInputReceiver input,
                                                      std::function<void()> repaint) {
  base::Clock& clock = *target.node.runtime.clock;
  const asio::any_io_executor blocking = target.node.runtime.blocking;
  std::uint32_t attempts = 0;
  std::optional<base::Clock::time_point> failing_since;
  for (;;) {
    // The first opening has its own time limit; the other applies once a session has been lost.
    const base::Clock::duration limit = failing_since ? base::Clock::duration(LATER_OPEN_LIMIT)
                                                      : base::Clock::duration(FIRST_OPEN_LIMIT);
    const proto::AgentCommand::Screen request{options.view_only, options.monitor};
    Outcome opened = co_await mesh::open_remote_screen_session(
        target.node, target.key, target.machine, limit, request, input);
    // The visitor only sorts the outcome into these locals, because a plain lambda cannot
    // co_await. The steps that wait come after it.
    std::optional<PendingFailure> pending;
    bool stop = false;
    std::optional<mesh::ScreenSession> session;
    std::visit(
        [&](auto& outcome) {
          using O = std::decay_t<decltype(outcome)>;
          if constexpr (std::is_same_v<O, Outcome::Started>) {
            session.emplace(std::move(outcome.session));
          } else if constexpr (std::is_same_v<O, Outcome::Cancelled>) {
            stop = true;
          } else if constexpr (std::is_same_v<O, Outcome::Refused>) {
            set_screen_phase(*state, ScreenPhase{ScreenPhase::Failed{outcome.text}}, repaint);
            stop = true;
          } else if constexpr (std::is_same_v<O, Outcome::Unavailable>) {
            pending = PendingFailure{outcome.text, UNAVAILABLE_WINDOW};
          } else {
            static_assert(std::is_same_v<O, Outcome::Failed>);
            pending = PendingFailure{outcome.error.chain_text(), UNREACHABLE_WINDOW};
          }
        },
        opened.value);
    if (stop) {
      break;
    }
    if (session) {
      const base::Clock::time_point connected_at = clock.now();
      std::uint64_t generation = 0;
      {
        const std::lock_guard lock(state->mutex);
        // The number goes up and the old acknowledgement is cleared under one lock. One that is
        // already in the input channel still has the old number and is dropped by forward_input.
        generation = ++state->generation;
        state->pending_ack.reset();
      }
      const bool reconnect = co_await run_screen_session(
          *session, state, input, repaint, generation, &clock, blocking, options.view_only);
      // Only a wanted stop finishes the sending side properly, and within a limit, so a peer that
      // does not respond cannot hold up the close.
      if (!reconnect) {
        (void)co_await proto::within_time_limit(clock, POLITE_FINISH,
                                                session->stream.send.finish());
      }
      mesh::close_connection_done(session->connection);
      if (!reconnect) {
        break;
      }
      // A steady session, or the first one lost, starts a new failing window and resets the
      // back-off. Shorter sessions keep the old window, so a connection that drops soon after each
      // opening does not gain more time for retries.
      if (clock.now() - connected_at > STEADY_SESSION || !failing_since) {
        failing_since = clock.now();
        attempts = 0;
      }
      {
        const std::lock_guard lock(state->mutex);
        // The next request asks for the monitor last reported, so the view comes back to the same
        // one.
        if (state->monitor) {
          options.monitor = state->monitor;
        }
      }
    }
    if (pending) {
      // Without an earlier session there is no retry. Otherwise, with a limit of 60 s, a failure
      // 59 s into the window is retried and one at 60 s is final.
      if (!failing_since || clock.now() - *failing_since >= pending->limit) {
        set_screen_phase(*state, ScreenPhase{ScreenPhase::Failed{pending->text}}, repaint);
        break;
      }
    }
    set_screen_phase(*state, ScreenPhase{ScreenPhase::Reconnecting{}}, repaint);
    const bool retry = co_await back_off_or_stop(clock, screen_back_off(attempts), input);
    if (!retry) {
      break;
    }
    ++attempts;
  }
  // Every break out of the loop leads here, so the receiving end is closed whatever the reason for
  // stopping.
  input.close();
  co_return base::Result<void>{};
}

} // namespace

std::chrono::milliseconds screen_back_off(std::uint32_t attempts) {
  // The wait doubles with each attempt: 1, 2, 4 times FIRST_BACK_OFF, until BACK_OFF_DOUBLINGS is
  // reached. The cap also keeps the shift small however many attempts there were.
  return FIRST_BACK_OFF * (1U << std::min(attempts, BACK_OFF_DOUBLINGS));
}

// Returns at once while the stream runs on its own strand. The caller must keep the sender, since
// dropping the last one stops the stream. The final result is ignored because failures reach the
// view through the phase.
StartedScreenStream start_screen_stream(ScreenStreamTarget target, ScreenViewOptions options,
                                        std::function<void()> repaint) {
  const asio::any_io_executor strand = base::task_executor(target.node.runtime.executor);
  auto [sender, receiver] = mesh::make_screen_input_channel(strand);
  auto state = std::make_shared<ScreenStreamState>();
  base::spawn(
      strand, "screen stream",
      run_screen_stream(std::move(target), options, state, std::move(receiver), std::move(repaint)),
      [](base::Result<void>) {});
  return {state, std::move(sender)};
}

} // namespace quorvel::desktop
