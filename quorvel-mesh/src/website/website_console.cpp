/*
 * Asks the control plane about the website console: its state, opening and closing it, and the
 * wishes that wait for an answer. The questions go through ask_console, which turns refusals into
 * errors, to ask_console_service, which sends them and returns the raw reply. Those with no data
 * in their answer pass through ask_for_done first. A reply of an unexpected kind becomes an
 * InvalidData error that shows its content. No state is kept here between calls.
 */
#include "quorvel/mesh/website/website_console.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_questions.h"
#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/website/console_address.h"
#include "quorvel/mesh/website/console_session.h"

#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/protocol_ids.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace asio = boost::asio;

// `Closed` and `Refused` come back from here as ordinary replies, so a direct caller has to handle
// them; ask_console does so for the functions below.
asio::awaitable<base::Result<proto::ConsoleReply>>
ask_console_service(MeshNode node, ControlPlaneAddress control, proto::ConsoleRequest request,
                    base::Clock::duration limit) {
  auto asking = ask_control_plane<proto::ConsoleReply>(
      std::move(node), std::move(control), proto::CONSOLE_PROTOCOL, std::move(request), limit);
  co_return co_await std::move(asking);
}

namespace {

// The answer's variant by its name, with its fields.
base::Error unexpected_console_answer(const proto::ConsoleReply& reply) {
  return base::Error(
      fmt::format(fmt::runtime(UNEXPECTED_RESPONSE_FORMAT), proto::debug_text(reply.value)),
      base::ErrorKind::InvalidData);
}

// `request`'s answer, with a refusal and a closed console made failures, as every question of
// the app takes them.
asio::awaitable<base::Result<proto::ConsoleReply>> ask_console(MeshNode node,
                                                               ControlPlaneAddress control,
                                                               proto::ConsoleRequest request,
                                                               base::Clock::duration limit) {
  auto asking = ask_console_service(std::move(node), std::move(control), std::move(request), limit);
  base::Result<proto::ConsoleReply> reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error());
  }
  // After this check and the next, a caller need only look for the kind of reply it expects.
  if (std::holds_alternative<proto::ConsoleReply::Closed>(reply->value)) {
    co_return base::Error(std::string(CONSOLE_IS_LOCKED));
  }
  if (auto* refused = std::get_if<proto::ConsoleReply::Refused>(&reply->value)) {
    co_return ControlRefused{std::move(*refused)}.to_error();
  }
  co_return std::move(*reply);
}

// The question whose answer must be `Done`.
asio::awaitable<base::Result<void>> ask_for_done(MeshNode node, ControlPlaneAddress control,
                                                 proto::ConsoleRequest request,
                                                 base::Clock::duration limit) {
  auto asking = ask_console(std::move(node), std::move(control), std::move(request), limit);
  base::Result<proto::ConsoleReply> reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error());
  }
  // A reply that is well formed but not `Done` is still a failure, so success here means the
  // control plane confirmed the request.
  if (!std::holds_alternative<proto::ConsoleReply::Done>(reply->value)) {
    co_return unexpected_console_answer(*reply);
  }
  co_return base::ok();
}

} // namespace

asio::awaitable<base::Result<ConsoleState>>
ask_console_state(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit) {
  auto asking =
      ask_console(std::move(node), std::move(control), {proto::ConsoleRequest::State{}}, limit);
  base::Result<proto::ConsoleReply> reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error());
  }
  // `state` points into `reply`, which must stay alive and unmoved while it is used. `open` is
  // moved out first, which leaves `site` readable below.
  auto* state = std::get_if<proto::ConsoleReply::State>(&reply->value);
  if (state == nullptr) {
    co_return unexpected_console_answer(*reply);
  }
  ConsoleState out{std::nullopt, std::move(state->open)};
  // No text: the network has no website console.
  if (!state->site.empty()) {
    // The control plane's text gets the full address check. A site that does not pass fails the
    // whole question, instead of being reported as a network without a console. What is kept is
    // the form parse_console_address returns, in lower case and without trailing slashes.
    base::Result<std::string> site = parse_console_address(state->site);
    if (!site) {
      co_return std::move(site.error());
    }
    out.site = std::move(*site);
  }
  co_return out;
}

// `digest` is sent as given; nothing is computed from it here.
asio::awaitable<base::Result<void>> register_console_link(MeshNode node,
                                                          ControlPlaneAddress control,
                                                          proto::ConsoleKey digest,
                                                          base::Clock::duration limit) {
  auto asking = ask_for_done(std::move(node), std::move(control),
                             {proto::ConsoleRequest::Open{digest}}, limit);
  co_return co_await std::move(asking);
}

asio::awaitable<base::Result<void>>
close_website_console(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit) {
  auto asking =
      ask_for_done(std::move(node), std::move(control), {proto::ConsoleRequest::Close{}}, limit);
  co_return co_await std::move(asking);
}

asio::awaitable<base::Result<std::vector<proto::AskedWish>>>
ask_waiting_wishes(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit) {
  auto asking =
      ask_console(std::move(node), std::move(control), {proto::ConsoleRequest::Wishes{}}, limit);
  base::Result<proto::ConsoleReply> reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error());
  }
  // An empty list of wishes is a success; a reply other than `Waits` is not.
  auto* waits = std::get_if<proto::ConsoleReply::Waits>(&reply->value);
  if (waits == nullptr) {
    co_return unexpected_console_answer(*reply);
  }
  co_return std::move(waits->wishes);
}

// `wish` is not compared with the waiting wishes here; if the control plane refuses it, the
// refusal comes back as the error.
asio::awaitable<base::Result<void>> answer_console_wish(MeshNode node, ControlPlaneAddress control,
                                                        std::uint64_t wish,
                                                        proto::WishAnswer answer,
                                                        base::Clock::duration limit) {
  auto asking = ask_for_done(std::move(node), std::move(control),
                             {proto::ConsoleRequest::AnswerWish{wish, std::move(answer)}}, limit);
  co_return co_await std::move(asking);
}

} // namespace quorvel::mesh
