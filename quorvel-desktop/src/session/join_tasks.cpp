/*
 * Takes this device into a network with a ticket: by a plain key, by a sign-in in the browser, by
 * a sign-in with a code, or by a code sent by email. `join_by_key_kind` picks the way for a
 * ticket, while the email sign-in is split into a start and a finish with the person's input
 * between them. The control plane's answer goes to `mesh::join_network`, and the outcome to
 * `enter_session`. Failures travel as results, and what the person should see is published as a
 * phase or an email-code state, followed by a repaint.
 */
#include "quorvel/desktop/session/join_tasks.h"
#include "quorvel/desktop/session/join_failure.h"

#include "fleet_log.h"

#include "quorvel/desktop/session/device_description.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/control_stream.h"
#include "quorvel/mesh/joining/join_network.h"
#include "quorvel/mesh/sign_in/redirect_listener.h"
#include "quorvel/mesh/sign_in/sign_in.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/saturating.h"
#include "quorvel/base/utf8_text.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

// Hands a control plane's answer to the join: a `Joined` makes this device a member.
asio::awaitable<base::Result<JoinedNetwork>> finish_join(const SessionContext& session,
                                                         const mesh::MeshNode& node,
                                                         const proto::JoinTicket& target,
                                                         proto::ControlReply answer) {
  // Copied out first, because the answer is moved into the join below. For an answer other than
  // `Joined` it stays empty, and `join_network` still receives that answer and decides the result.
  std::string network;
  if (const auto* joined = std::get_if<proto::ControlReply::Joined>(&answer.value)) {
    network = joined->network;
  }
  const mesh::JoinDevice device{session.state_folder, node, session.key, session.keeper_files};
  auto joining = mesh::join_network(device, target, std::move(answer));
  base::Result<proto::Device> joined = co_await std::move(joining);
  if (!joined) {
    co_return std::move(joined.error());
  }
  co_return JoinedNetwork{std::move(network), std::move(*joined)};
}

// One question and one answer, with nobody's help needed in between.
asio::awaitable<base::Result<JoinedNetwork>> join_with_key(const SessionContext& session,
                                                           const mesh::MeshNode& node,
                                                           const proto::JoinTicket& target,
                                                           std::string key) {
  const mesh::ControlPlaneAddress control{target.control, target.control_addrs};
  proto::ControlRequest request{
      proto::ControlRequest::Join{std::move(key), device_name_and_version()}};
  // Bounded as a whole: a control plane that takes the question and never answers ends it.
  auto asking = mesh::request_once(node, control, JOIN_ANSWER_LIMIT, std::move(request));
  base::Result<proto::ControlReply> answer = co_await std::move(asking);
  if (!answer) {
    co_return std::move(answer.error());
  }
  auto finishing = finish_join(session, node, target, std::move(*answer));
  co_return co_await std::move(finishing);
}

asio::awaitable<base::Result<proto::ControlReply>> receive_reply(transport::RecvStream& recv) {
  co_return co_await proto::receive_typed_message<proto::ControlReply>(recv);
}

// The control plane's next answer within `limit`; none when the limit passed first.
asio::awaitable<std::optional<base::Result<proto::ControlReply>>>
next_reply(transport::RecvStream& recv, base::Clock& clock, base::Clock::duration limit) {
  // Callers have to tell three outcomes apart: none when the limit passed, an error when the read
  // failed, or a reply. The outer optional must be checked before the result inside it.
  auto reading =
      mesh::run_until_deadline(clock, mesh::control_deadline(clock, limit), receive_reply(recv));
  co_return co_await std::move(reading);
}

// The control plane's next message on the browser sign-in's stream, read once by a task of its
// own from the moment the listener is up: the wait for the browser ends when it comes (a refusal,
// or the stream's end), and the answer to the browser's return is the same read, so no byte of
// it is lost when the browser comes first.
using PendingReply = base::WatchValue<std::optional<base::Result<proto::ControlReply>>>;

// The task owns its stream handle and a share of `pending`, so it stays valid even if the sign-in
// that started it has already returned.
asio::awaitable<base::Result<void>> read_pending_reply(transport::RecvStream recv,
                                                       std::shared_ptr<PendingReply> pending) {
  base::Result<proto::ControlReply> reply = co_await receive_reply(recv);
  // A failed read is stored just like a reply, so whoever waits is also woken by the end of the
  // stream.
  pending->set(std::optional<base::Result<proto::ControlReply>>(std::move(reply)));
  co_return base::ok();
}

// The pending message once it came.
asio::awaitable<base::Result<proto::ControlReply>>
pending_reply(std::shared_ptr<PendingReply> pending) {
  // Version 0 is the empty starting value, so a message that came before this call is returned at
  // once. The wait can be cancelled and started again without disturbing the read itself.
  base::Result<PendingReply::Seen> seen = co_await pending->changed_since(0);
  if (!seen) {
    co_return std::move(seen.error());
  }
  // The optional is filled here: the only value ever set after the empty start is a finished read.
  co_return std::move(*seen->value);
}

// What ended the wait for the browser first: the browser's return, or the control plane's next
// message. A record, not a variant: raced against a deadline, a variant's alternatives would
// merge with the deadline's.
struct BrowserOrControl {
  std::variant<base::Result<proto::BrowserReturn>, base::Result<proto::ControlReply>> first;
};

asio::awaitable<BrowserOrControl> browser_or_control(mesh::RedirectListener& listener,
                                                     std::string state, base::Clock& clock,
                                                     std::shared_ptr<PendingReply> pending) {
  using namespace asio::experimental::awaitable_operators;
  auto browser = listener.wait_for_browser_callback(std::move(state), clock);
  // If the browser wins the race, only this wait is cancelled. The reading task goes on and its
  // message can still be collected afterwards.
  auto control = pending_reply(std::move(pending));
  // Awaited outside the record's initializer, which g++ 12 miscompiles around a co_await.
  std::variant<base::Result<proto::BrowserReturn>, base::Result<proto::ControlReply>> first =
      co_await (std::move(browser) || std::move(control));
  co_return BrowserOrControl{std::move(first)};
}

// `expires_in_secs` and the grace, saturating.
base::Clock::duration sign_in_wait(std::uint64_t expires_in_secs) {
  // Saturating, as the first number comes from the control plane: a value near the 64-bit maximum
  // stays there instead of wrapping to a short wait.
  const std::uint64_t seconds = base::saturating_add(expires_in_secs, SIGN_IN_GRACE.count());
  // Half of the clock's longest duration, so that a deadline of now plus this wait does not
  // overflow. For a clock counting nanoseconds in 64 bits that is about 4.6 billion seconds, so an
  // expiry of 600 seconds passes through with just the grace added.
  const std::uint64_t most =
      std::chrono::duration_cast<std::chrono::seconds>(base::Clock::duration::max()).count() / 2;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, most)));
}

base::Error timed_out_waiting() {
  return base::Error(std::string(TIMED_OUT_WAITING_TEXT), base::ErrorKind::TimedOut);
}

// A stream of its own on a new connection, with `request` written on it.
asio::awaitable<base::Result<mesh::ControlStream>>
open_sign_in_stream(const mesh::MeshNode& node, const proto::JoinTicket& target,
                    proto::ControlRequest request) {
  const mesh::ControlPlaneAddress control{target.control, target.control_addrs};
  // The limit given here is for the opening; callers set their own for the answers they read from
  // the stream. They also close the connection, which serves this one sign-in.
  auto opening = mesh::open_control_stream(
      node, control, JOIN_ANSWER_LIMIT,
      proto::ControlRequestEnvelope{proto::CONTROL_REQUEST_VERSION, std::move(request)},
      OPENING_STREAM_TEXT);
  co_return co_await std::move(opening);
}

// The browser sign-in; none when the control plane cannot sign in through the browser.
asio::awaitable<std::optional<base::Result<JoinedNetwork>>>
sign_in_in_browser(const SessionContext& session, const mesh::MeshNode& node,
                   const proto::JoinTicket& target, std::string key) {
  base::Clock& clock = *node.runtime.clock;
  auto opening = open_sign_in_stream(
      node, target,
      proto::ControlRequest{proto::ControlRequest::LoginBrowser{key, device_name_and_version()}});
  base::Result<mesh::ControlStream> stream = co_await std::move(opening);
  // A failure to connect is final. None is not returned here, so the sign-in with a code is not
  // tried after it.
  if (!stream) {
    co_return base::Result<JoinedNetwork>(std::move(stream.error()));
  }
  // Closes the whole connection, not just the stream. It is called before `finish_join` on the
  // paths that lead there, so the sign-in's connection is not held open during the join.
  const auto close = [&stream] {
    stream->connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  };
  auto reading = next_reply(stream->recv, clock, JOIN_ANSWER_LIMIT);
  std::optional<base::Result<proto::ControlReply>> first = co_await std::move(reading);
  if (!first) {
    close();
    co_return base::Result<JoinedNetwork>(timed_out_waiting());
  }
  // The stream opened but the first answer could not be read: this is taken as a control plane
  // that does not know the browser sign-in. None sends the caller on to the sign-in with a code,
  // while the time limit above is a final failure.
  if (!*first) {
    close();
    co_return std::nullopt;
  }
  // Points into `first`, which lives until the end of this coroutine, so the port and the expiry
  // can be read from it further down.
  const auto* open = std::get_if<proto::ControlReply::LoginOpen>(&(*first)->value);
  // Another kind of reply, such as a refusal or an immediate `Joined`, already settles the matter
  // and goes to the join.
  if (open == nullptr) {
    close();
    auto finishing = finish_join(session, node, target, std::move(**first));
    co_return co_await std::move(finishing);
  }
  // The state ties the browser's return to this sign-in, and the listener's wait is given it
  // below. Without one in the page's address there is nothing to match, so the sign-in stops
  // before a page is opened.
  const std::optional<std::string> state = mesh::read_callback_state_param(open->url);
  if (!state) {
    close();
    co_return base::Result<JoinedNetwork>(
        base::Error(std::string(SIGN_IN_PAGE_HAS_NO_STATE_TEXT), base::ErrorKind::InvalidData));
  }
  const auto executor = co_await asio::this_coro::executor;
  // Bound before the browser is opened, for two reasons: the return needs somewhere to arrive, and
  // the listener's redirect address has to be part of the page's address.
  base::Result<mesh::RedirectListener> listener =
      mesh::RedirectListener::bind(executor, open->port);
  if (!listener) {
    close();
    co_return base::Result<JoinedNetwork>(std::move(listener.error()));
  }
  const std::string address = mesh::add_redirect_uri_param(open->url, listener->redirect_address());
  // Not fatal: the phase published next carries the same address, so the person can still open the
  // page by hand.
  if (base::Result<void> opened = mesh::open_sign_in_page_in_browser(address); !opened) {
    detail::fleet_logger().warn(OPENING_BROWSER_FORMAT, opened.error());
  }
  // The second field, the code to type, is empty because the browser way has none.
  session.state->publish_phase(SessionPhase{SessionPhase::SignInPrompt{address, ""}});
  if (session.repaint) {
    session.repaint();
  }
  // Whatever ends this sign-in closes its connection, which ends the read.
  struct CloseWhenDone {
    mesh::ControlStream& stream;
    // Covers the ways out that never reach the `close` calls, such as an exception or a
    // cancellation. The guard is declared after `stream` and so is destroyed before it, while the
    // connection still exists.
    ~CloseWhenDone() { stream.connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason); }
  } closing{*stream};
  auto pending = std::make_shared<PendingReply>(std::nullopt);
  // From here on this task is the only reader of the stream; the code below takes the message from
  // `pending`. Its own result needs no handling, since the read's outcome is stored there.
  base::spawn(executor, "sign-in answer", read_pending_reply(stream->recv, pending),
              [](base::Result<void>) {});
  // One deadline covers the person's whole time in the browser, taken from the expiry in the
  // control plane's answer plus the grace.
  auto waiting = mesh::run_until_deadline(
      clock, mesh::control_deadline(clock, sign_in_wait(open->expires_in_secs)),
      browser_or_control(*listener, *state, clock, pending));
  std::optional<BrowserOrControl> raced = co_await std::move(waiting);
  if (!raced) {
    close();
    co_return base::Result<JoinedNetwork>(
        base::Error(std::string(NOBODY_FINISHED_IN_BROWSER_TEXT), base::ErrorKind::TimedOut));
  }
  // The control plane spoke first: its refusal, or the stream's end, ends the sign-in.
  if (auto* spoke = std::get_if<1>(&raced->first)) {
    close();
    if (!*spoke) {
      co_return base::Result<JoinedNetwork>(
          std::move(spoke->error()).context("{}", WAITING_FOR_SIGN_IN_TEXT));
    }
    // A message that was read in full is handed on like any other answer, so a refusal gets its
    // error from the join.
    auto finishing = finish_join(session, node, target, std::move(**spoke));
    co_return co_await std::move(finishing);
  }
  base::Result<proto::BrowserReturn>* back = &std::get<0>(raced->first);
  if (!*back) {
    close();
    co_return base::Result<JoinedNetwork>(
        std::move(back->error()).context("{}", WAITING_FOR_SIGN_IN_TEXT));
  }
  auto writing = proto::send_typed_message(stream->send, **back);
  base::Result<void> written = co_await std::move(writing);
  // The send side is finished only after a successful write, which tells the control plane that
  // nothing more follows. The result of that step replaces the first, so one check below covers
  // both.
  if (written) {
    auto finishing_send = stream->send.finish();
    written = co_await std::move(finishing_send);
  }
  if (!written) {
    close();
    co_return base::Result<JoinedNetwork>(
        std::move(written.error()).context("{}", WAITING_FOR_SIGN_IN_TEXT));
  }
  // Collects the message of the task started earlier, which may already be there; a second read
  // would compete with that task for the same bytes. The limit is the short one for answers, as no
  // person is waited for any more.
  auto last = mesh::run_until_deadline(clock, mesh::control_deadline(clock, JOIN_ANSWER_LIMIT),
                                       pending_reply(pending));
  std::optional<base::Result<proto::ControlReply>> final_answer = co_await std::move(last);
  // Closed before the outcome is looked at, so the three cases below need no call of their own.
  close();
  if (!final_answer) {
    co_return base::Result<JoinedNetwork>(timed_out_waiting());
  }
  if (!*final_answer) {
    co_return base::Result<JoinedNetwork>(
        std::move(final_answer->error()).context("{}", WAITING_FOR_SIGN_IN_TEXT));
  }
  auto finishing = finish_join(session, node, target, std::move(**final_answer));
  co_return co_await std::move(finishing);
}

asio::awaitable<base::Result<JoinedNetwork>> sign_in_with_code(const SessionContext& session,
                                                               const mesh::MeshNode& node,
                                                               const proto::JoinTicket& target,
                                                               std::string key) {
  base::Clock& clock = *node.runtime.clock;
  auto opening = open_sign_in_stream(node, target,
                                     proto::ControlRequest{proto::ControlRequest::Login{
                                         std::move(key), device_name_and_version()}});
  base::Result<mesh::ControlStream> stream = co_await std::move(opening);
  if (!stream) {
    co_return std::move(stream.error());
  }
  // The request is all this side sends, so sending ends at once. The result is dropped, because
  // the read that follows decides how the sign-in goes on.
  auto finishing_send = stream->send.finish();
  (void)co_await std::move(finishing_send);
  const auto close = [&stream] {
    stream->connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  };
  auto reading = next_reply(stream->recv, clock, JOIN_ANSWER_LIMIT);
  std::optional<base::Result<proto::ControlReply>> first = co_await std::move(reading);
  if (!first) {
    close();
    co_return timed_out_waiting();
  }
  // Final here, unlike in the browser sign-in, as there is no further way to fall back on.
  if (!*first) {
    close();
    co_return std::move(first->error()).context("{}", READING_SIGN_IN_PROMPT_TEXT);
  }
  // As in the browser sign-in, another kind of reply skips the prompt and goes straight to the
  // join.
  const auto* prompt = std::get_if<proto::ControlReply::LoginPrompt>(&(*first)->value);
  if (prompt == nullptr) {
    close();
    auto finishing = finish_join(session, node, target, std::move(**first));
    co_return co_await std::move(finishing);
  }
  // The complete address already contains the code, so it is preferred. Without it the person
  // opens the plain one and types the code, which is published in both cases.
  session.state->publish_phase(SessionPhase{SessionPhase::SignInPrompt{
      prompt->verification_uri_complete.value_or(prompt->verification_uri), prompt->user_code}});
  if (session.repaint) {
    session.repaint();
  }
  // A second read on the same stream: the control plane answers there when the sign-in is done, so
  // nothing is polled. The limit is the code's expiry plus the grace, and when it passes first the
  // code is reported as expired.
  auto last = next_reply(stream->recv, clock, sign_in_wait(prompt->expires_in_secs));
  std::optional<base::Result<proto::ControlReply>> final_answer = co_await std::move(last);
  close();
  if (!final_answer) {
    co_return base::Error(std::string(SIGN_IN_CODE_EXPIRED_TEXT), base::ErrorKind::TimedOut);
  }
  if (!*final_answer) {
    co_return std::move(final_answer->error()).context("{}", WAITING_FOR_SIGN_IN_TEXT);
  }
  auto finishing = finish_join(session, node, target, std::move(**final_answer));
  co_return co_await std::move(finishing);
}

// The join by the kind of the ticket's key.
asio::awaitable<base::Result<JoinedNetwork>> join_by_key_kind(const SessionContext& session,
                                                              const mesh::MeshNode& node,
                                                              const proto::JoinTicket& target,
                                                              std::string key) {
  // Such a ticket cannot be used for a direct join: the email sign-in needs an address and a code
  // from the person, which `start_email_sign_in` and `finish_email_sign_in` take.
  if (key == EMAIL_SIGN_IN_KEY) {
    co_return base::Error(std::string(EMAIL_TICKET_TEXT), base::ErrorKind::InvalidInput);
  }
  // Without the sign-in prefix the key itself is what admits the device, and it is presented in a
  // single request.
  if (!key.starts_with(PEOPLE_SIGN_IN_PREFIX)) {
    auto joining = join_with_key(session, node, target, std::move(key));
    co_return co_await std::move(joining);
  }
  // The key is copied here because the sign-in with a code needs it again if the browser way gives
  // none.
  auto browsing = sign_in_in_browser(session, node, target, key);
  std::optional<base::Result<JoinedNetwork>> signed_in = co_await std::move(browsing);
  // A failure counts as a result too. A browser sign-in that timed out, for example, ends the join
  // and does not start the sign-in with a code.
  if (signed_in) {
    co_return std::move(*signed_in);
  }
  auto coding = sign_in_with_code(session, node, target, std::move(key));
  co_return co_await std::move(coding);
}

} // namespace

asio::awaitable<void> join_with_ticket(SessionContext session, proto::JoinTicket target) {
  // Comes first because the requests that follow run on the node this returns, bound with the
  // ticket's relays.
  auto rebinding = rebind_node(session, target.relays);
  base::Result<mesh::MeshNode> node = co_await std::move(rebinding);
  if (!node) {
    // The node is bound with the ticket's relays: one that does not read is the ticket's fault.
    session.state->publish_phase(SessionPhase{SessionPhase::JoinFailed{join_failure_text(
        node.error(), node.error().is(base::ErrorKind::InvalidInput) ? JoinFailureAt::ReadingTicket
                                                                     : JoinFailureAt::Joining)}});
    if (session.repaint) {
      session.repaint();
    }
    co_return;
  }
  // Trimmed so that white space around a pasted key does not defeat the exact and prefix
  // comparisons in `join_by_key_kind`.
  std::string key(base::trim_white_space(target.key));
  auto joining = join_by_key_kind(session, *node, target, std::move(key));
  base::Result<JoinedNetwork> outcome = co_await std::move(joining);
  const crypto::EndpointId control = target.control;
  // Takes success and failure alike, so nothing is published here after the join. The session is
  // moved only now, since the join has been using it by reference.
  auto entering = enter_session(std::move(session), std::move(outcome), control);
  co_await std::move(entering);
}

asio::awaitable<void> start_email_sign_in(SessionContext session, proto::JoinTicket service,
                                          std::string email) {
  auto rebinding = rebind_node(session, service.relays);
  base::Result<mesh::MeshNode> node = co_await std::move(rebinding);
  // Collects the failure of whichever step went wrong, so the phase is published in one place
  // below. It stays a success only if the node was bound and the mail was confirmed as sent.
  base::Result<void> sent = base::ok();
  if (!node) {
    sent = std::move(node.error());
  } else {
    const mesh::ControlPlaneAddress control{service.control, service.control_addrs};
    proto::ControlRequest request{proto::ControlRequest::EmailStart{
        std::string(base::trim_white_space(email)), device_name_and_version()}};
    auto asking = mesh::request_once(*node, control, EMAIL_START_LIMIT, std::move(request));
    base::Result<proto::ControlReply> answer = co_await std::move(asking);
    if (!answer) {
      sent = std::move(answer.error());
    } else if (!std::holds_alternative<proto::ControlReply::EmailSent>(answer->value)) {
      // Only `EmailSent` counts as success, so a refusal or an unrelated reply turns into an error
      // here.
      sent = mesh::unexpected_response(*answer);
    }
  }
  if (sent) {
    // The address is kept as the person typed it, while a trimmed copy went into the request. The
    // empty second field means there is no error to show beside the code entry yet.
    session.state->publish_phase(
        SessionPhase{SessionPhase::EmailCode{std::move(email), std::nullopt}});
  } else {
    session.state->publish_phase(SessionPhase{
        SessionPhase::JoinFailed{join_failure_text(sent.error(), JoinFailureAt::Joining)}});
  }
  if (session.repaint) {
    session.repaint();
  }
}

// Receives a node that is already bound, so unlike the start it does not rebind before asking.
asio::awaitable<void> finish_email_sign_in(SessionContext session, mesh::MeshNode node,
                                           proto::JoinTicket service, std::string code,
                                           std::string email) {
  const mesh::ControlPlaneAddress control{service.control, service.control_addrs};
  proto::ControlRequest request{proto::ControlRequest::EmailFinish{
      std::string(base::trim_white_space(code)), device_name_and_version()}};
  auto asking = mesh::request_once(node, control, EMAIL_FINISH_LIMIT, std::move(request));
  base::Result<proto::ControlReply> answer = co_await std::move(asking);
  // Only a starting value, as both branches below replace it.
  base::Result<JoinedNetwork> outcome = base::Error("no answer");
  if (!answer) {
    outcome = std::move(answer.error());
  } else {
    std::string network;
    if (const auto* joined = std::get_if<proto::ControlReply::Joined>(&answer->value)) {
      // Copied before the answer is moved into the join, as in `finish_join`.
      network = joined->network;
    }
    const mesh::JoinDevice device{session.state_folder, node, session.key, session.keeper_files};
    auto joining = mesh::join_network(device, service, std::move(*answer));
    base::Result<proto::Device> joined = co_await std::move(joining);
    if (joined) {
      outcome = JoinedNetwork{std::move(network), std::move(*joined)};
    } else {
      outcome = std::move(joined.error());
    }
  }
  if (!outcome) {
    const std::optional<proto::ControlErrorCode> refusal =
        mesh::control_refusal_code(outcome.error());
    // Decides whether the person may try again. A wrong code, or a failure that carries no refusal
    // code, such as a lost connection, returns to the code entry with the error and the same
    // address. Other refusals cannot be mended by typing again and go on to `enter_session` as a
    // failed join.
    if (!refusal || *refusal == proto::ControlErrorCode::WrongCode) {
      session.state->publish_email_code(outcome.error(), std::move(email));
      if (session.repaint) {
        session.repaint();
      }
      // Returns without entering the session, so the sign-in stays at the code entry and can be
      // finished by a later call.
      co_return;
    }
  }
  const crypto::EndpointId control_id = service.control;
  auto entering = enter_session(std::move(session), std::move(outcome), control_id);
  co_await std::move(entering);
}

} // namespace quorvel::desktop
