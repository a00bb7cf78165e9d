/*
 * Fetches the lists a user sees of the network: devices, people, join keys, access rules and port
 * rules. The device list comes from the control plane, and is turned into a view with the rules
 * the keeper holds. The other lists first bring the kept rules current; a device that signs them
 * and holds the directory then reads its own draft, and another device asks the control plane.
 * Failures travel up as Result values, so each step checks the one before it.
 */
#include "quorvel/mesh/computers/network_lists.h"

#include "quorvel/mesh/computers/rules_lists.h"
#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_questions.h"
#include "quorvel/mesh/network_view/device_list.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/draft/rules_draft.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/control_request.h"
#include "quorvel/proto/exchange.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <optional>
#include <utility>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

using proto::ControlReply;
using proto::ControlRequest;

// The answers of the first contact, in the order asked.
struct FirstContact {
  ControlReply rules;
  ControlReply devices;
};

// Whether the rules are signed, and the devices, each on its own stream of `connection`, at
// the same time.
asio::awaitable<base::Result<FirstContact>>
ask_rules_and_devices(transport::Connection& connection) {
  using namespace asio::experimental::awaitable_operators;
  proto::ControlRequestEnvelope rules_question{proto::CONTROL_REQUEST_VERSION,
                                               {ControlRequest::SignedRules{}}};
  proto::ControlRequestEnvelope devices_question{proto::CONTROL_REQUEST_VERSION,
                                                 {ControlRequest::ListDevices{}}};
  // Creating the two awaitables sends nothing yet; both questions start when the joined awaitable
  // is awaited.
  auto asking_rules =
      proto::send_control_request<ControlReply>(connection, std::move(rules_question));
  auto asking_devices =
      proto::send_control_request<ControlReply>(connection, std::move(devices_question));
  // A failure is a Result value and not an exception, so it doesn't cancel the other question:
  // both are waited for, and the rules' error is reported first when both fail.
  auto [rules, devices] = co_await (std::move(asking_rules) && std::move(asking_devices));
  if (!rules) {
    co_return std::move(rules.error());
  }
  if (!devices) {
    co_return std::move(devices.error());
  }
  co_return FirstContact{std::move(*rules), std::move(*devices)};
}

// Both questions on one connection, answered within `limit` of the connection standing.
asio::awaitable<base::Result<FirstContact>> first_contact(const RulesAsker& asker,
                                                          base::Clock::duration limit) {
  base::Clock& clock = *asker.node.runtime.clock;
  auto connecting = connect_control_plane(asker.node, asker.control, limit);
  base::Result<transport::Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  // The answers get a fresh deadline that starts after connecting. With a limit of 10 s,
  // connecting may take up to 10 s and the answers another 10 s.
  const ControlDeadline deadline = control_deadline(clock, limit);
  auto exchange = ask_rules_and_devices(*connection);
  auto answering = answer_before(clock, deadline, *connection, std::move(exchange));
  co_return co_await std::move(answering);
}

// True only for a SignedRules answer that holds nothing. An error or another kind of reply proves
// no absence and gives false, so the caller takes the longer way through the rules.
bool signed_rules_absent(const ControlReply& reply) {
  const auto* answer = std::get_if<ControlReply::SignedRules>(&reply.value);
  return answer != nullptr && !answer->newest;
}

// The devices of a `Devices` answer; none for another answer.
std::optional<std::vector<proto::Device>> devices_of(ControlReply reply) {
  if (auto* answer = std::get_if<ControlReply::Devices>(&reply.value)) {
    return std::move(answer->devices);
  }
  return std::nullopt;
}

// Goes through request_once and so uses a new connection, with the whole limit for itself. Unlike
// devices_of, it reports a reply of another kind as a failure, since no further attempt follows
// it.
asio::awaitable<base::Result<std::vector<proto::Device>>>
ask_devices_alone(const RulesAsker& asker, base::Clock::duration limit) {
  auto asking = request_once(asker.node, asker.control, limit, {ControlRequest::ListDevices{}});
  base::Result<ControlReply> reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error());
  }
  base::Result<ControlReply::Devices> devices =
      reply_of_kind<ControlReply::Devices>(std::move(*reply));
  if (!devices) {
    co_return std::move(devices.error());
  }
  co_return std::move(devices->devices);
}

// The devices as the control plane lists them, with the rules brought current.
asio::awaitable<base::Result<std::vector<proto::Device>>>
ask_devices_and_rules(const RulesAsker& asker, base::Clock::duration limit) {
  // Only a keeper that is not in step and holds nothing takes the first-contact path. There one
  // connection may settle both questions, while the path below makes separate requests.
  const bool knows_nothing = !asker.keeper->in_step() && !asker.keeper->state()->holds_anything();
  if (knows_nothing) {
    auto contacting = first_contact(asker, limit);
    base::Result<FirstContact> first = co_await std::move(contacting);
    if (!first) {
      co_return std::move(first.error());
    }
    // Without signed rules there is nothing to bring current, so the devices from the same
    // connection can be returned at once. If that reply holds no device list, the code goes on
    // below.
    if (signed_rules_absent(first->rules)) {
      if (auto devices = devices_of(std::move(first->devices))) {
        co_return std::move(*devices);
      }
    }
    // Here the order is strict: the rules are brought current first and the devices are asked for
    // afterwards. Any device list from the first contact is dropped.
    auto bringing = try_ensure_rules_current(asker, limit);
    if (base::Result<void> current = co_await std::move(bringing); !current) {
      co_return std::move(current.error());
    }
    auto asking = ask_devices_alone(asker, limit);
    co_return co_await std::move(asking);
  }

  using namespace asio::experimental::awaitable_operators;
  auto bringing = try_ensure_rules_current(asker, limit);
  auto asking = request_once(asker.node, asker.control, limit, {ControlRequest::ListDevices{}});
  // The usual case costs the time of the slower request rather than the sum of both. A failure
  // with the rules ends the call even when the devices arrived; a failure with the devices only
  // leads to a second attempt.
  auto [current, reply] = co_await (std::move(bringing) && std::move(asking));
  if (!current) {
    co_return std::move(current.error());
  }
  if (reply) {
    // A refusal reaches this point as a failed reply, because request_once turns it into an error,
    // so it too leads to the second attempt below.
    if (auto devices = devices_of(std::move(*reply))) {
      co_return std::move(*devices);
    }
  }
  // The first answer may have come before the rules were current; whatever it was, ask again.
  auto again = ask_devices_alone(asker, limit);
  co_return co_await std::move(again);
}

// The kept rules after bringing them current, and this device's own draft of them when it
// signs them and holds the people directory (none: the control plane's lists are the ones to
// show).
struct RulesAndDraft {
  std::shared_ptr<const Known> known;
  std::optional<RulesDraft> draft;
};

// Has three outcomes: an error, rules without a draft, or rules with a draft. In the second case
// `known` may also be null, so a caller must test it before use.
asio::awaitable<base::Result<RulesAndDraft>> draft_if_signer(const RulesAsker& asker,
                                                             base::Clock::duration limit) {
  auto bringing = ensure_rules_current(asker, limit);
  base::Result<std::shared_ptr<const Known>> rules = co_await std::move(bringing);
  if (!rules) {
    co_return std::move(rules.error());
  }
  RulesAndDraft found{std::move(*rules), std::nullopt};
  // Borrowed from `found.known`, which keeps the rules alive while the draft is being made.
  const Known* known = found.known.get();
  const EndpointId own = asker.node.endpoint.id();
  // Without the directory a signer is treated like a device that doesn't sign, and gets no draft.
  if (!known || !known->directory) {
    co_return found;
  }
  const auto& signers = known->newest().header.signers;
  if (std::find(signers.begin(), signers.end(), own) == signers.end()) {
    co_return found;
  }
  base::Result<RulesDraft> draft = begin_rules_draft(*known, own, base::unix_time_ms());
  // A signer whose draft can't be begun gets the error; it doesn't fall back to the control
  // plane's lists.
  if (!draft) {
    co_return std::move(draft.error());
  }
  found.draft = std::move(*draft);
  co_return found;
}

// The answer `Answer` to `request`, or the failure.
template <class Answer>
asio::awaitable<base::Result<Answer>>
ask_control(const RulesAsker& asker, base::Clock::duration limit, ControlRequest request) {
  // request_once has already turned a refusal into an error, so reply_of_kind below only has to
  // sort out which kind of answer came.
  auto asking = request_once(asker.node, asker.control, limit, std::move(request));
  base::Result<ControlReply> reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error());
  }
  co_return reply_of_kind<Answer>(std::move(*reply));
}

// This device's own draft, read by `from_draft`, when it signs the rules; else what `ask`
// asks the control plane.
template <class List, class FromDraft, class Ask>
asio::awaitable<base::Result<List>>
from_draft_or_asked(RulesAsker asker, base::Clock::duration limit, FromDraft from_draft, Ask ask) {
  // `asker` and the two callables are held by value in the coroutine frame, because the body runs
  // only once it is awaited, when a caller's temporary could be gone.
  auto drafting = draft_if_signer(asker, limit);
  base::Result<RulesAndDraft> rules = co_await std::move(drafting);
  if (!rules) {
    co_return std::move(rules.error());
  }
  if (const std::optional<RulesDraft>& draft = rules->draft) {
    // `from_draft` must return a list that owns its elements, since the draft ends with this
    // coroutine.
    co_return from_draft(*draft);
  }
  // Called only when there is no draft, so a signer sends no request for the list itself.
  auto asking = ask();
  co_return co_await std::move(asking);
}

// The list `listed` of the control plane's answer `Answer` to `request`.
template <class Answer, class List>
asio::awaitable<base::Result<List>> list_of_control(RulesAsker asker, base::Clock::duration limit,
                                                    ControlRequest request, List Answer::* listed) {
  auto asking = ask_control<Answer>(asker, limit, std::move(request));
  base::Result<Answer> answer = co_await std::move(asking);
  if (!answer) {
    co_return std::move(answer.error());
  }
  // The member pointer picks the list out of the answer: with &ControlReply::Users::users, a Users
  // answer gives its `users`. One function thus serves people, join keys and access rules.
  co_return std::move((*answer).*listed);
}

// The port rules the control plane's port-rules service lists.
asio::awaitable<base::Result<std::vector<proto::PortRule>>>
port_rules_of_control(RulesAsker asker, base::Clock::duration limit) {
  // Port rules have a request and a reply type of their own, so list_of_control can't fetch them.
  auto asking =
      ask_network_question(asker.node, asker.control,
                           proto::NetworkRequest{proto::NetworkRequest::ListPortRules{}}, limit);
  base::Result<proto::PortRulesReply> answer = co_await std::move(asking);
  if (!answer) {
    co_return std::move(answer.error());
  }
  if (auto* listed = std::get_if<proto::PortRulesReply::PortRules>(&answer->value)) {
    co_return std::move(listed->rules);
  }
  // A reply that is not a list of port rules becomes an error rather than an empty list, which
  // would read as "no rules".
  co_return unexpected_port_rules_answer(*answer);
}

} // namespace

asio::awaitable<base::Result<std::vector<proto::Device>>>
list_network_devices(RulesAsker asker, base::Clock::duration limit) {
  auto asking = ask_devices_and_rules(asker, limit);
  base::Result<std::vector<proto::Device>> devices = co_await std::move(asking);
  if (!devices) {
    co_return std::move(devices.error());
  }
  // The view combines the answer with what the keeper holds, so it has to be made after
  // ask_devices_and_rules has dealt with the rules.
  co_return list_devices_for_view_locked(*asker.keeper, *devices, asker.node.endpoint.id());
}

asio::awaitable<base::Result<std::vector<proto::User>>>
list_network_people(RulesAsker asker, base::Clock::duration limit) {
  auto listing = from_draft_or_asked<std::vector<proto::User>>(
      asker, limit, people_from_draft, [asker, limit] {
        // The lambda copies `asker` and `limit`, so the request it makes doesn't depend on the
        // variables of this function.
        return list_of_control(asker, limit, {ControlRequest::ListUsers{}},
                               &ControlReply::Users::users);
      });
  co_return co_await std::move(listing);
}

asio::awaitable<base::Result<std::vector<proto::User>>>
list_people_for_view(RulesAsker asker, base::Clock::duration limit) {
  auto listing = list_network_people(std::move(asker), limit);
  co_return co_await std::move(listing);
}

asio::awaitable<base::Result<std::vector<proto::JoinKeyInfo>>>
list_join_keys_for_view(RulesAsker asker, base::Clock::duration limit) {
  auto listing = from_draft_or_asked<std::vector<proto::JoinKeyInfo>>(
      asker, limit,
      [](const RulesDraft& draft) { return join_keys_from_draft(draft, draft.time_ms); },
      [asker, limit] {
        return list_of_control(asker, limit, {ControlRequest::ListKeys{}},
                               &ControlReply::Keys::keys);
      });
  co_return co_await std::move(listing);
}

asio::awaitable<base::Result<std::vector<proto::Rule>>>
list_access_rules_for_view(RulesAsker asker, base::Clock::duration limit) {
  // The lambda returns a copy of the access rules, as the draft they are read from is const and
  // short-lived.
  auto listing = from_draft_or_asked<std::vector<proto::Rule>>(
      asker, limit, [](const RulesDraft& draft) { return draft.document.access; },
      [asker, limit] {
        return list_of_control(asker, limit, {ControlRequest::ListRules{}},
                               &ControlReply::Rules::rules);
      });
  co_return co_await std::move(listing);
}

asio::awaitable<base::Result<std::vector<proto::PortRule>>>
fetch_port_rules(RulesAsker asker, base::Clock::duration limit) {
  auto listing = from_draft_or_asked<std::vector<proto::PortRule>>(
      asker, limit, shown_port_rules_of_draft,
      [asker, limit] { return port_rules_of_control(asker, limit); });
  co_return co_await std::move(listing);
}

// Differs from fetch_port_rules for a device without a draft: it reads the ports of the kept
// signed document and doesn't ask the control plane's port-rules service.
asio::awaitable<base::Result<std::vector<proto::PortRule>>>
port_rules_from_signed_rules(RulesAsker asker, base::Clock::duration limit) {
  auto drafting = draft_if_signer(asker, limit);
  base::Result<RulesAndDraft> rules = co_await std::move(drafting);
  if (!rules) {
    co_return std::move(rules.error());
  }
  if (const std::optional<RulesDraft>& draft = rules->draft) {
    co_return shown_port_rules_of_draft(*draft);
  }
  // No kept rules means an empty list here and not a failure.
  if (!rules->known) {
    co_return std::vector<proto::PortRule>{};
  }
  // Copied, because the kept rules are shared and const.
  co_return rules->known->document.ports;
}

} // namespace quorvel::mesh
