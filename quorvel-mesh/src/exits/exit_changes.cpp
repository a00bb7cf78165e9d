/*
 * Lists the exits that machines offer and carries out changes to them. Approving, taking back,
 * reordering and the rule changes are edits of the signed rules draft: each builds a step function
 * and hands it to a shared runner. Refusing an offer is different, being a single request to the
 * control plane. `run_exit_change` picks the operation for a chosen change and pairs it with the
 * text to show on success. `load_exits_view` puts the current offers and the content of the signed
 * draft together for display.
 */
#include "quorvel/mesh/exits/exit_changes.h"

#include "quorvel/mesh/control_client/control_questions.h"
#include "quorvel/mesh/control_client/network_watch.h"
#include "quorvel/mesh/control_client/rules_questions.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/draft/rules_draft.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

namespace quorvel::mesh {

namespace asio = boost::asio;

namespace {

// For a reply that is neither the awaited kind nor a refusal; its debug text goes into the
// message, so the odd answer can be recognised.
base::Error unexpected_exit_answer(const proto::SubnetReply& reply) {
  return base::Error(fmt::format(fmt::runtime(UNEXPECTED_ANSWER), proto::debug_text(reply.value)),
                     base::ErrorKind::InvalidData);
}

// Wraps failures to reach or read the control plane. A refusal is not wrapped, so it keeps its own
// code and text.
base::Error exits_unknown_around(base::Error failure) {
  return std::move(failure).context("{}", CONTROL_DOES_NOT_KNOW_EXITS);
}

// The signed change of exits with `step`, whose value is not needed.
template <class T>
asio::awaitable<base::Result<void>>
change_exits_signed(RulesAsker asker, base::Clock::duration limit,
                    std::function<base::Result<T>(RulesDraft&)> step) {
  // `T` is what the step yields, an approval or a rule. Dropping it on success gives these
  // operations one common return type, which `text_after` needs.
  auto changing = run_change_of_signed_part<T>(std::move(asker), limit, std::move(step),
                                               EXITS_NEED_SIGNED_RULES);
  base::Result<T> changed = co_await std::move(changing);
  if (!changed) {
    co_return std::move(changed.error());
  }
  co_return base::ok();
}

std::string exit_text(std::string_view format, const std::string& name) {
  return fmt::format(fmt::runtime(format), name);
}

// The text of a change that succeeded, or its failure.
asio::awaitable<base::Result<std::string>> text_after(asio::awaitable<base::Result<void>> change,
                                                      std::string text) {
  // The text is composed before the change runs, but is handed out only once the change has
  // succeeded.
  base::Result<void> done = co_await std::move(change);
  if (!done) {
    co_return std::move(done.error());
  }
  co_return text;
}

} // namespace

asio::awaitable<base::Result<std::vector<proto::ExitOffer>>>
ask_exit_offers(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit) {
  // Taken before `node` is moved into the opening below, as the clock is reached through it.
  base::Clock& clock = *node.runtime.clock;
  auto opening = open_subnet_watch(std::move(node), std::move(control),
                                   proto::SubnetRequest{proto::SubnetRequest::WatchExits{}}, limit);
  base::Result<SubnetWatch> watch = co_await std::move(opening);
  if (!watch) {
    co_return exits_unknown_around(std::move(watch.error()));
  }
  // The answer's limit starts once the request is written; only the first answer counts.
  auto waiting = run_until_deadline(clock, control_deadline(clock, limit), watch->next());
  std::optional<base::Result<proto::SubnetReply>> answer = co_await std::move(waiting);
  // There are two layers: an empty optional means that the deadline passed, while a result inside
  // it may still hold a failure of the watch.
  if (!answer) {
    co_return base::Error(std::string(CONTROL_DOES_NOT_ANSWER_TEXT), base::ErrorKind::TimedOut);
  }
  if (!*answer) {
    co_return exits_unknown_around(std::move(answer->error()));
  }
  if (auto* exits = std::get_if<proto::SubnetReply::Exits>(&(*answer)->value)) {
    // Returning here also ends the watch, which is a local of this coroutine, so later changes of
    // the offers are not followed.
    co_return std::move(exits->exits);
  }
  if (auto* refused = std::get_if<proto::SubnetReply::Refused>(&(*answer)->value)) {
    co_return ControlRefused{std::move(refused->error)}.to_error();
  }
  co_return unexpected_exit_answer(**answer);
}

asio::awaitable<base::Result<proto::SubnetReply>> ask_exit_service(MeshNode node,
                                                                   ControlPlaneAddress control,
                                                                   proto::SubnetRequest request,
                                                                   base::Clock::duration limit) {
  auto asking = ask_control_plane<proto::SubnetReply>(
      std::move(node), std::move(control), proto::SUBNET_PROTOCOL, std::move(request), limit);
  base::Result<proto::SubnetReply> answer = co_await std::move(asking);
  if (!answer) {
    co_return exits_unknown_around(std::move(answer.error()));
  }
  // A refusal by the control plane comes back as a successful result, so the caller has to look
  // for `Refused` itself, as `refuse_exit` does.
  co_return std::move(*answer);
}

asio::awaitable<base::Result<void>> approve_exit(RulesAsker asker, crypto::EndpointId machine,
                                                 base::Clock::duration limit) {
  // Node and control address are copied, because the whole `asker` is still needed for the signed
  // change further down.
  auto asking = ask_exit_offers(asker.node, asker.control, limit);
  base::Result<std::vector<proto::ExitOffer>> offers = co_await std::move(asking);
  if (!offers) {
    co_return std::move(offers.error());
  }
  // A machine without a current offer stops here with `NotFound`, before any signed change is
  // begun.
  if (std::none_of(offers->begin(), offers->end(),
                   [&](const proto::ExitOffer& offer) { return offer.machine == machine; })) {
    co_return base::Error(std::string(MACHINE_DOES_NOT_OFFER_EXIT), base::ErrorKind::NotFound);
  }
  // The type is spelled out because `change_exits_signed` deduces `T` from it; a bare lambda would
  // not match the `std::function` parameter. The machine is captured by value, so the step doesn't
  // depend on this frame.
  std::function<base::Result<ExitApproval>(RulesDraft&)> approve = [machine](RulesDraft& draft) {
    return approve_exit_in_draft(draft, machine);
  };
  auto changing = change_exits_signed(std::move(asker), limit, std::move(approve));
  co_return co_await std::move(changing);
}

asio::awaitable<base::Result<void>> refuse_exit(MeshNode node, ControlPlaneAddress control,
                                                crypto::EndpointId machine,
                                                base::Clock::duration limit) {
  // No draft is touched here, which is why this takes a node and an address where its neighbours
  // take a `RulesAsker`.
  auto asking =
      ask_exit_service(std::move(node), std::move(control),
                       proto::SubnetRequest{proto::SubnetRequest::RefuseExit{machine}}, limit);
  base::Result<proto::SubnetReply> answer = co_await std::move(asking);
  if (!answer) {
    co_return std::move(answer.error());
  }
  // `Done` alone means success. A refusal keeps the control plane's error, and another kind of
  // reply is reported as unexpected.
  if (std::holds_alternative<proto::SubnetReply::Done>(answer->value)) {
    co_return base::ok();
  }
  if (auto* refused = std::get_if<proto::SubnetReply::Refused>(&answer->value)) {
    co_return ControlRefused{std::move(refused->error)}.to_error();
  }
  co_return unexpected_exit_answer(*answer);
}

asio::awaitable<base::Result<void>> take_back_exit(RulesAsker asker, std::uint64_t number,
                                                   base::Clock::duration limit) {
  // An approval is picked by its number here, not by its machine, and no offer is looked up: an
  // approval can be taken back after the machine has stopped offering.
  std::function<base::Result<ExitApproval>(RulesDraft&)> take = [number](RulesDraft& draft) {
    return remove_approved_exit_by_number(draft, number);
  };
  auto changing = change_exits_signed(std::move(asker), limit, std::move(take));
  co_return co_await std::move(changing);
}

asio::awaitable<base::Result<void>> try_exit_first(RulesAsker asker, std::uint64_t number,
                                                   base::Clock::duration limit) {
  // Only the order of the approvals is the subject here; the approval that the step yields is
  // dropped by `change_exits_signed`.
  std::function<base::Result<ExitApproval>(RulesDraft&)> move = [number](RulesDraft& draft) {
    return move_exit_approval_first(draft, number);
  };
  auto changing = change_exits_signed(std::move(asker), limit, std::move(move));
  co_return co_await std::move(changing);
}

asio::awaitable<base::Result<void>> remove_exit_rule(RulesAsker asker, std::uint64_t number,
                                                     base::Clock::duration limit) {
  // This step yields an `ExitRule`, so `T` differs from the approval steps above while the call
  // stays the same.
  std::function<base::Result<ExitRule>(RulesDraft&)> remove = [number](RulesDraft& draft) {
    return remove_exit_in_draft(draft, number);
  };
  auto changing = change_exits_signed(std::move(asker), limit, std::move(remove));
  co_return co_await std::move(changing);
}

asio::awaitable<base::Result<std::string>> run_exit_change(RulesAsker session, ExitChange change) {
  using C = ExitChange;
  const auto limit = EXIT_CHANGE_LIMIT;
  // This function is no coroutine: it returns an awaitable that starts later, when `session` and
  // `change` are gone. Each branch therefore has to pass what it needs by value or by move into
  // the operation's own frame. Capturing by reference is fine for the lambdas themselves, since
  // `visit` runs the chosen one before returning; only one runs, so `session` is moved at most
  // once.
  return std::visit(base::Overloaded{
                        [&](C::ApproveOffer& c) {
                          return text_after(approve_exit(std::move(session), c.machine, limit),
                                            exit_text(EXIT_APPROVED_FORMAT, c.name));
                        },
                        [&](C::RefuseOffer& c) {
                          return text_after(
                              refuse_exit(session.node, session.control, c.machine, limit),
                              exit_text(EXIT_REFUSED_FORMAT, c.name));
                        },
                        [&](C::TakeBack& c) {
                          return text_after(take_back_exit(std::move(session), c.number, limit),
                                            exit_text(EXIT_TAKEN_BACK_FORMAT, c.name));
                        },
                        [&](C::TryFirst& c) {
                          return text_after(try_exit_first(std::move(session), c.number, limit),
                                            exit_text(EXIT_TRIED_FIRST_FORMAT, c.name));
                        },
                        [&](C::RemoveExitRule& c) {
                          return text_after(remove_exit_rule(std::move(session), c.number, limit),
                                            std::string(EXIT_RULE_REMOVED_TEXT));
                        },
                    },
                    change.value);
}

asio::awaitable<base::Result<ExitsView>> load_exits_view(RulesAsker asker,
                                                         base::Clock::duration limit) {
  // The offers are read first, and a failure there ends the call without reading the draft. The
  // copies leave `asker` whole for the second question.
  auto asking = ask_exit_offers(asker.node, asker.control, limit);
  base::Result<std::vector<proto::ExitOffer>> offers = co_await std::move(asking);
  if (!offers) {
    co_return std::move(offers.error());
  }
  ExitsView view;
  view.offers = std::move(*offers);
  auto reading = read_signed_rules_draft(std::move(asker), limit);
  base::Result<std::optional<RulesDraft>> draft = co_await std::move(reading);
  if (!draft) {
    co_return std::move(draft.error());
  }
  // An empty optional is not a failure: the view then carries the offers alone. `signed_rules` is
  // set only after this point, so a reader can tell missing signed rules from signed rules without
  // exits.
  if (!*draft) {
    co_return view;
  }
  view.signed_rules = true;
  Exits shown = shown_exits_of_draft(**draft);
  view.exits = std::move(shown.approved);
  view.rules = std::move(shown.rules);
  co_return view;
}

asio::awaitable<base::Result<ExitRule>> add_exit_rule_signed(RulesAsker asker, ExitRuleSpec spec,
                                                             base::Clock::duration limit) {
  // The runner is called directly, not through `change_exits_signed`, because the added rule is
  // the result here. The step keeps its own copy of `spec` and can't modify it, so running it
  // again would start from the same values.
  std::function<base::Result<ExitRule>(RulesDraft&)> add = [spec](RulesDraft& draft) {
    return add_exit_rule_to_draft(draft, spec);
  };
  auto changing = run_change_of_signed_part<ExitRule>(std::move(asker), limit, std::move(add),
                                                      EXITS_NEED_SIGNED_RULES);
  co_return co_await std::move(changing);
}

} // namespace quorvel::mesh
