/*
 * Loads, removes and adds a network's rules, as coroutines that return a `Result`. A change to an
 * access or port rule first runs as a step on a draft of the signed rules; when that yields
 * neither a value nor a failure, the same change goes to the control plane as a request. Rules for
 * subnets behind a machine have no such second way. A rule for a name is first turned into
 * addresses by asking the candidate machines in turn, and each address found then becomes a subnet
 * rule of its own.
 */
#include "quorvel/desktop/access/access_changes.h"

#include "quorvel/desktop/admin_actions/admin_action.h"

#include "quorvel/mesh/agent_client/forward_connection.h"
#include "quorvel/mesh/computers/network_lists.h"
#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_questions.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"

#include "quorvel/proto/address.h"

#include "quorvel/crypto/ed25519.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace quorvel::desktop {
namespace asio = boost::asio;

namespace {

// Of a parallel group of `Result`s: an escaped exception or a failure cancels the others.
struct CancelOnFailure {
  template <class Outcome>
  asio::cancellation_type_t operator()(const std::exception_ptr& escaped,
                                       const Outcome& outcome) const {
    // `!outcome` tests the `Result` itself, so a returned error cancels the other operation just
    // as an exception does; a success lets it run on.
    return (escaped || !outcome) ? asio::cancellation_type::terminal
                                 : asio::cancellation_type::none;
  }
};

// `co_spawn` delivers an exception beside the value, and `got` means nothing once `escaped` is
// set, so the exception is thrown on before anyone looks at `got`.
template <class T> base::Result<T> rethrown_or(std::exception_ptr escaped, base::Result<T> got) {
  if (escaped) {
    std::rethrow_exception(escaped);
  }
  return got;
}

// Takes the asker by reference, so the caller has to keep it alive until the answer is in; the
// callers here hold it in their own coroutine frame and await at once.
asio::awaitable<base::Result<proto::PortRulesReply>> ask_port_rules(const mesh::RulesAsker& asker,
                                                                    proto::NetworkRequest request) {
  auto asking =
      mesh::ask_network_question(asker.node, asker.control, std::move(request), ADMIN_ACTION_LIMIT);
  co_return co_await std::move(asking);
}

// Narrows a reply to the one alternative the caller asked for. A failed question keeps its own
// error, and a reply of another kind becomes an error too, so callers have a single failure path.
template <class Answer>
base::Result<Answer> port_answer_of_kind(base::Result<proto::PortRulesReply> reply) {
  if (!reply) {
    return std::move(reply.error());
  }
  if (Answer* answer = std::get_if<Answer>(&reply->value)) {
    return std::move(*answer);
  }
  return mesh::unexpected_port_rules_answer(*reply);
}

bool inside(const proto::Subnet& network, const base::IpAddress& address) {
  return network.address.family() == address.family() &&
         proto::same_prefix(network.address.octets(), address.octets(), network.length);
}

} // namespace

// Asks both questions at the same time and needs both answers. `order` holds the indexes in the
// order of completion, 0 for the rules and 1 for the people, and decides whose failure is
// reported.
asio::awaitable<base::Result<AccessRulesAndPeople>>
load_access_rules_and_people(mesh::RulesAsker asker) {
  const auto executor = co_await asio::this_coro::executor;
  auto [order, rules_escaped, rules, people_escaped, people] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, mesh::list_access_rules_for_view(asker, ADMIN_ACTION_LIMIT),
                         asio::deferred),
          asio::co_spawn(executor, mesh::list_people_for_view(asker, ADMIN_ACTION_LIMIT),
                         asio::deferred))
          .async_wait(CancelOnFailure{}, asio::use_awaitable);
  // The one that ended first counts: when it failed, the other was cancelled and what it
  // ended with says nothing.
  if (order[0] == 0) {
    base::Result<std::vector<proto::Rule>> first = rethrown_or(rules_escaped, std::move(rules));
    if (!first) {
      co_return std::move(first.error());
    }
    // `rethrown_or` moved the value out, so a success is put back for the common path below, which
    // reads both results again.
    rules = std::move(first);
  } else {
    base::Result<std::vector<proto::User>> first = rethrown_or(people_escaped, std::move(people));
    if (!first) {
      co_return std::move(first.error());
    }
    people = std::move(first);
  }
  // Here the first to end has succeeded, so a failure found now belongs to the second and is a
  // real one, not the echo of a cancellation.
  base::Result<std::vector<proto::Rule>> got_rules = rethrown_or(rules_escaped, std::move(rules));
  base::Result<std::vector<proto::User>> got_people =
      rethrown_or(people_escaped, std::move(people));
  if (!got_rules) {
    co_return std::move(got_rules.error());
  }
  if (!got_people) {
    co_return std::move(got_people.error());
  }
  co_return AccessRulesAndPeople{std::move(*got_rules), std::move(*got_people)};
}

asio::awaitable<base::Result<std::vector<proto::PortRule>>>
load_access_port_rules(mesh::RulesAsker asker) {
  co_return co_await mesh::fetch_port_rules(std::move(asker), ADMIN_ACTION_LIMIT);
}

asio::awaitable<base::Result<mesh::SubnetsOverview>>
load_access_subnets_view(mesh::RulesAsker asker) {
  co_return co_await mesh::load_subnets_overview(std::move(asker), ADMIN_ACTION_LIMIT);
}

// The returned rule is the one that was removed, whichever of the two ways removed it.
asio::awaitable<base::Result<proto::Rule>> remove_access_rule(mesh::RulesAsker asker,
                                                              std::uint64_t id) {
  std::function<base::Result<proto::Rule>(mesh::RulesDraft&)> step = [id](mesh::RulesDraft& draft) {
    return mesh::remove_rule_from_draft(draft, id);
  };
  // The asker is copied here, not moved, because the request to the control plane below may still
  // need it.
  auto changing = mesh::run_signed_change<proto::Rule>(asker, ADMIN_ACTION_LIMIT, std::move(step));
  base::Result<std::optional<proto::Rule>> changed = co_await std::move(changing);
  if (!changed) {
    co_return std::move(changed.error());
  }
  // `changed` is an optional inside a `Result`: the check above dealt with failure, this one asks
  // whether the signed change took place. Only an empty optional goes on to the request below, so
  // a failed signed change is never tried again the other way.
  if (*changed) {
    co_return std::move(**changed);
  }
  auto asking = ask_control_for<proto::ControlReply::RuleRemoved>(
      asker, proto::ControlRequest{proto::ControlRequest::RemoveRule{id}});
  base::Result<proto::ControlReply::RuleRemoved> removed = co_await std::move(asking);
  if (!removed) {
    co_return std::move(removed.error());
  }
  co_return std::move(removed->rule);
}

namespace {

// Takes the same two ways as `remove_access_rule`, but the second is a network question with its
// own reply type, and both results are wrapped as `RuleForPorts` so that `remove_ports_rule` can
// return either kind.
asio::awaitable<base::Result<RuleForPorts>> remove_port_rule(mesh::RulesAsker asker,
                                                             std::uint64_t id) {
  std::function<base::Result<proto::PortRule>(mesh::RulesDraft&)> step =
      [id](mesh::RulesDraft& draft) {
        return mesh::remove_port_rule_from_draft(draft, id);
      };
  auto changing =
      mesh::run_signed_change<proto::PortRule>(asker, ADMIN_ACTION_LIMIT, std::move(step));
  base::Result<std::optional<proto::PortRule>> changed = co_await std::move(changing);
  if (!changed) {
    co_return std::move(changed.error());
  }
  if (*changed) {
    co_return RuleForPorts{std::move(**changed)};
  }
  auto asking =
      ask_port_rules(asker, proto::NetworkRequest{proto::NetworkRequest::RemovePortRule{id}});
  base::Result<proto::PortRulesReply::PortRuleRemoved> removed =
      port_answer_of_kind<proto::PortRulesReply::PortRuleRemoved>(co_await std::move(asking));
  if (!removed) {
    co_return std::move(removed.error());
  }
  co_return RuleForPorts{std::move(removed->rule)};
}

asio::awaitable<base::Result<RuleForPorts>> remove_rule_behind(mesh::RulesAsker asker,
                                                               std::uint64_t id) {
  std::function<base::Result<mesh::SubnetRule>(mesh::RulesDraft&)> step =
      [id](mesh::RulesDraft& draft) {
        return mesh::remove_subnet_rule_in_draft(draft, id);
      };
  // The result holds no optional, unlike that of `run_signed_change`: there is no request to fall
  // back on, so the text for networks without signed rules is handed in. That also makes this the
  // asker's last use, and it can be moved.
  auto changing = mesh::run_change_of_signed_part<mesh::SubnetRule>(
      std::move(asker), ADMIN_ACTION_LIMIT, std::move(step), mesh::SUBNETS_NEED_SIGNED_RULES);
  base::Result<mesh::SubnetRule> removed = co_await std::move(changing);
  if (!removed) {
    co_return std::move(removed.error());
  }
  co_return RuleForPorts{std::move(*removed)};
}

} // namespace

asio::awaitable<base::Result<RuleForPorts>> remove_ports_rule(mesh::RulesAsker asker,
                                                              RuleForPorts rule) {
  if (const auto* port = std::get_if<proto::PortRule>(&rule)) {
    co_return co_await remove_port_rule(std::move(asker), port->id);
  }
  // Whatever is not a `PortRule` is taken to be a `SubnetRule`; `std::get` would throw for another
  // alternative. The id alone doesn't tell which kind is meant, so the caller passes the whole
  // rule.
  co_return co_await remove_rule_behind(std::move(asker), std::get<mesh::SubnetRule>(rule).id);
}

std::function<base::Result<std::uint64_t>(mesh::RulesDraft&)>
add_rule_step(const std::variant<proto::RuleSpec, proto::PortRuleSpec>& rule) {
  // Captures a copy of the rule, so the step may outlive the caller's variable. It only reads that
  // copy, which lets the same step be run again on another draft.
  return [rule](mesh::RulesDraft& draft) -> base::Result<std::uint64_t> {
    if (const auto* access = std::get_if<proto::RuleSpec>(&rule)) {
      base::Result<proto::Rule> added = mesh::add_rule_to_draft(draft, *access);
      if (!added) {
        return std::move(added.error());
      }
      return added->id;
    }
    base::Result<proto::PortRule> added =
        mesh::add_port_rule_to_draft(draft, std::get<proto::PortRuleSpec>(rule));
    if (!added) {
      return std::move(added.error());
    }
    return added->id;
  };
}

// Lists each approved machine once, in the order of its first approval: approvals for A, B, A give
// A, B. An id whose bytes don't make an Ed25519 public key is left out. The order matters, since
// `find_name_behind` asks in it and stops at the first useful answer.
std::vector<crypto::EndpointId> name_behind_candidates(std::span<const mesh::Approval> approvals) {
  std::vector<crypto::EndpointId> machines;
  for (const mesh::Approval& approval : approvals) {
    if (std::find(machines.begin(), machines.end(), approval.machine) != machines.end()) {
      continue;
    }
    if (crypto::Ed25519PublicKey::from_bytes(approval.machine.bytes())) {
      machines.push_back(approval.machine);
    }
  }
  return machines;
}

std::vector<base::IpAddress> addresses_behind(std::span<const mesh::Approval> approvals,
                                              const crypto::EndpointId& machine,
                                              std::span<const base::IpAddress> found) {
  std::vector<base::IpAddress> kept;
  for (const base::IpAddress& address : found) {
    // Comes before the approvals, so a reserved address is dropped even when an approved subnet
    // contains it.
    if (proto::reserved_network_reason(address)) {
      continue;
    }
    const bool approved =
        std::any_of(approvals.begin(), approvals.end(), [&](const auto& approval) {
          return approval.machine == machine && inside(approval.subnet, address);
        });
    if (approved) {
      kept.push_back(address);
    }
  }
  return kept;
}

// Asks one machine at a time and returns the kept addresses of the first that has some, so a
// success is never an empty list. The spans and the clock are only referred to and must outlive
// the coroutine; `add_name_behind` keeps them by awaiting it in its own frame.
asio::awaitable<base::Result<std::vector<base::IpAddress>>>
find_name_behind(std::span<const mesh::Approval> approvals,
                 std::span<const crypto::EndpointId> candidates, std::string name,
                 AskNameBehind ask, base::Clock& clock, base::Clock::duration limit) {
  std::optional<base::Error> last_failure;
  for (const crypto::EndpointId& machine : candidates) {
    auto asking = ask(machine, name);
    // The deadline is worked out anew for each machine, so a silent one doesn't use up the time of
    // the next. Three silent candidates therefore take about three times `limit`.
    auto bounded =
        mesh::run_until_deadline(clock, mesh::control_deadline(clock, limit), std::move(asking));
    std::optional<base::Result<std::vector<base::IpAddress>>> answer = co_await std::move(bounded);
    // An empty optional means that the deadline passed, while a failure inside it came from the
    // question itself. Both are remembered and the next machine is asked.
    if (!answer) {
      last_failure = base::Error(std::string(MACHINE_DID_NOT_ANSWER), base::ErrorKind::TimedOut);
      continue;
    }
    if (!*answer) {
      last_failure = std::move(answer->error());
      continue;
    }
    // An answer with nothing to keep doesn't touch `last_failure`: if the first machine times out
    // and the second finds only unapproved addresses, the final error still ends with the timeout.
    std::vector<base::IpAddress> kept = addresses_behind(approvals, machine, **answer);
    if (!kept.empty()) {
      co_return kept;
    }
  }
  // Reached also with no candidates at all, in which case the text has no cause after it. The kind
  // is `NotFound` even when the last failure was a timeout.
  std::string text = fmt::format(fmt::runtime(NO_MACHINE_FINDS_NAME), name);
  if (last_failure) {
    text += ": " + last_failure->chain_text();
  }
  co_return base::Error(std::move(text), base::ErrorKind::NotFound);
}

namespace {

asio::awaitable<base::Result<void>>
add_by_rules(mesh::RulesAsker asker, std::variant<proto::RuleSpec, proto::PortRuleSpec> rule) {
  // `add_rule_step` copies the rule, which leaves `rule` whole for the requests below.
  auto changing =
      mesh::run_signed_change<std::uint64_t>(asker, ADMIN_ACTION_LIMIT, add_rule_step(rule));
  base::Result<std::optional<std::uint64_t>> changed = co_await std::move(changing);
  if (!changed) {
    co_return std::move(changed.error());
  }
  // Tests whether there is an id, not its value, so an id of 0 would count as added too.
  if (*changed) {
    co_return base::ok();
  }
  if (auto* access = std::get_if<proto::RuleSpec>(&rule)) {
    auto asking = ask_control_for<proto::ControlReply::RuleAdded>(
        asker, proto::ControlRequest{proto::ControlRequest::AddRule{std::move(*access)}});
    base::Result<proto::ControlReply::RuleAdded> added = co_await std::move(asking);
    if (!added) {
      co_return std::move(added.error());
    }
    co_return base::ok();
  }
  auto asking = ask_port_rules(asker, proto::NetworkRequest{proto::NetworkRequest::AddPortRule{
                                          std::move(std::get<proto::PortRuleSpec>(rule))}});
  base::Result<proto::PortRulesReply::PortRuleAdded> added =
      port_answer_of_kind<proto::PortRulesReply::PortRuleAdded>(co_await std::move(asking));
  if (!added) {
    co_return std::move(added.error());
  }
  co_return base::ok();
}

asio::awaitable<base::Result<void>> add_behind(mesh::RulesAsker asker, mesh::SubnetRuleSpec rule) {
  auto adding = mesh::add_subnet_rule_signed(std::move(asker), std::move(rule), ADMIN_ACTION_LIMIT);
  base::Result<mesh::SubnetRule> added = co_await std::move(adding);
  if (!added) {
    co_return std::move(added.error());
  }
  co_return base::ok();
}

asio::awaitable<base::Result<std::vector<base::IpAddress>>>
ask_machine_for_name(mesh::RulesAsker asker, crypto::EndpointId machine, std::string name) {
  if (!asker.key) {
    // Given back as an ordinary failure, so `find_name_behind` treats it like that of a machine
    // and puts this text into its final error.
    co_return base::Error("this device has no key to ask machines with", base::ErrorKind::NotFound);
  }
  // The answer as the machine gave it: its reserved addresses count as not found here, so they
  // leave the last failure as it was.
  co_return co_await mesh::ask_machine_for_name_behind(asker.node, *asker.key, machine,
                                                       std::move(name));
}

// The name is looked up once, now: the rules hold only the addresses found, and a later change of
// the name's addresses doesn't alter them.
asio::awaitable<base::Result<void>> add_name_behind(mesh::RulesAsker asker, NameBehindRule rule,
                                                    std::vector<mesh::Approval> approvals,
                                                    std::vector<crypto::EndpointId> candidates) {
  // The lambda is no coroutine itself; it hands copies to `ask_machine_for_name`, whose frame owns
  // them, so the awaitable doesn't depend on the lambda staying alive.
  AskNameBehind ask = [asker](crypto::EndpointId machine, std::string name) {
    return ask_machine_for_name(asker, machine, std::move(name));
  };
  // The node's clock, the one its connections and questions wait on.
  auto finding = find_name_behind(approvals, candidates, rule.name, std::move(ask),
                                  *asker.node.runtime.clock, NAME_BEHIND_LIMIT);
  base::Result<std::vector<base::IpAddress>> found = co_await std::move(finding);
  if (!found) {
    co_return std::move(found.error());
  }
  // The rules are added one after the other, and the first failure ends the loop. When the third
  // of three addresses fails, the two rules before it have already been added and nothing here
  // takes them back.
  for (const base::IpAddress& address : *found) {
    // A prefix as long as the address makes a subnet of that single address: /32 for IPv4, /128
    // for IPv6.
    mesh::SubnetRuleSpec one{
        rule.from, proto::Subnet{address, static_cast<std::uint8_t>(address.bit_length())},
        rule.ports};
    auto adding = add_behind(asker, std::move(one));
    if (base::Result<void> added = co_await std::move(adding); !added) {
      co_return std::move(added.error());
    }
  }
  co_return base::ok();
}

} // namespace

// Picks the way by the kind of rule held. `approvals` and `candidates` matter only for a
// `NameBehindRule`; for the other kinds they are ignored and may be empty.
asio::awaitable<base::Result<void>> add_access_rule(mesh::RulesAsker asker, NewRule rule,
                                                    std::vector<mesh::Approval> approvals,
                                                    std::vector<crypto::EndpointId> candidates) {
  // Each awaited call is named first: a temporary argument built inside a co_await expression
  // (the rule converted to the variant) is destroyed twice by this compiler.
  using ByRules = std::variant<proto::RuleSpec, proto::PortRuleSpec>;
  if (auto* access = std::get_if<proto::RuleSpec>(&rule)) {
    ByRules by_rules(std::move(*access));
    auto adding = add_by_rules(std::move(asker), std::move(by_rules));
    co_return co_await std::move(adding);
  }
  if (auto* ports = std::get_if<proto::PortRuleSpec>(&rule)) {
    ByRules by_rules(std::move(*ports));
    auto adding = add_by_rules(std::move(asker), std::move(by_rules));
    co_return co_await std::move(adding);
  }
  if (auto* behind = std::get_if<mesh::SubnetRuleSpec>(&rule)) {
    auto adding = add_behind(std::move(asker), std::move(*behind));
    co_return co_await std::move(adding);
  }
  // The three checks above leave only `NameBehindRule`. A new alternative of `NewRule` needs its
  // own branch before this line, or `std::get` throws.
  auto adding = add_name_behind(std::move(asker), std::get<NameBehindRule>(std::move(rule)),
                                std::move(approvals), std::move(candidates));
  co_return co_await std::move(adding);
}

} // namespace quorvel::desktop
