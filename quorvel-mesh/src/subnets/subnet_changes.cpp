#include "quorvel/mesh/subnets/subnet_changes.h"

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

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace asio = boost::asio;

bool offer_is(const proto::SubnetOffer& offer, const crypto::EndpointId& machine,
              const proto::Subnet& subnet) {
  return offer.machine == machine && offer.subnet == subnet;
}

asio::awaitable<base::Result<std::vector<proto::SubnetOffer>>>
ask_subnet_offers(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit) {
  base::Clock& clock = *node.runtime.clock;
  auto opening = open_subnet_watch(std::move(node), std::move(control),
                                   proto::SubnetRequest{proto::SubnetRequest::Watch{}}, limit);
  base::Result<SubnetWatch> watch = co_await std::move(opening);
  if (!watch) {
    co_return std::move(watch.error());
  }
  // The answer's limit starts once the request is written; only the first answer counts.
  auto waiting = run_until_deadline(clock, control_deadline(clock, limit), watch->next());
  std::optional<base::Result<proto::SubnetReply>> answer = co_await std::move(waiting);
  if (!answer) {
    co_return base::Error(std::string(CONTROL_DOES_NOT_ANSWER_TEXT), base::ErrorKind::TimedOut);
  }
  if (!*answer) {
    co_return std::move(answer->error());
  }
  if (auto* offers = std::get_if<proto::SubnetReply::Offers>(&(*answer)->value)) {
    co_return std::move(offers->offers);
  }
  if (auto* refused = std::get_if<proto::SubnetReply::Refused>(&(*answer)->value)) {
    co_return ControlRefused{std::move(refused->error)}.to_error();
  }
  co_return base::Error(
      fmt::format(fmt::runtime(UNEXPECTED_ANSWER), proto::debug_text((*answer)->value)),
      base::ErrorKind::InvalidData);
}

asio::awaitable<base::Result<void>> wait_for_subnet_offer(MeshNode node,
                                                          ControlPlaneAddress control,
                                                          crypto::EndpointId machine,
                                                          proto::Subnet subnet) {
  base::Clock& clock = *node.runtime.clock;
  for (;;) {
    auto asking = ask_subnet_offers(node, control, SUBNET_OFFER_QUESTION_LIMIT);
    base::Result<std::vector<proto::SubnetOffer>> offers = co_await std::move(asking);
    if (!offers) {
      co_return std::move(offers.error());
    }
    if (std::any_of(offers->begin(), offers->end(), [&](const proto::SubnetOffer& offer) {
          return offer_is(offer, machine, subnet);
        })) {
      co_return base::ok();
    }
    if (base::Result<void> paused = co_await clock.wait_for(SUBNET_OFFER_PAUSE); !paused) {
      co_return std::move(paused.error());
    }
  }
}

asio::awaitable<base::Result<Approval>> add_subnet_signed(RulesAsker asker,
                                                          crypto::EndpointId machine,
                                                          proto::Subnet subnet,
                                                          base::Clock::duration limit) {
  auto asking = ask_subnet_offers(asker.node, asker.control, limit);
  base::Result<std::vector<proto::SubnetOffer>> offers = co_await std::move(asking);
  if (!offers) {
    co_return std::move(offers.error());
  }
  if (std::none_of(offers->begin(), offers->end(), [&](const proto::SubnetOffer& offer) {
        return offer_is(offer, machine, subnet);
      })) {
    co_return base::Error(
        fmt::format(fmt::runtime(MACHINE_DOES_NOT_OFFER_SUBNET), proto::to_string(subnet)),
        base::ErrorKind::NotFound);
  }
  std::function<base::Result<Approval>(RulesDraft&)> approve = [machine,
                                                                subnet](RulesDraft& draft) {
    return approve_machine_subnet_in_draft(draft, machine, subnet);
  };
  auto changing = run_change_of_signed_part(std::move(asker), limit, std::move(approve),
                                            SUBNETS_NEED_SIGNED_RULES);
  co_return co_await std::move(changing);
}

asio::awaitable<base::Result<SubnetRule>>
add_subnet_rule_signed(RulesAsker asker, SubnetRuleSpec spec, base::Clock::duration limit) {
  std::function<base::Result<SubnetRule>(RulesDraft&)> add = [spec](RulesDraft& draft) {
    return add_subnet_rule_to_draft(draft, spec);
  };
  auto changing =
      run_change_of_signed_part(std::move(asker), limit, std::move(add), SUBNETS_NEED_SIGNED_RULES);
  co_return co_await std::move(changing);
}

asio::awaitable<base::Result<void>> refuse_subnet(MeshNode node, ControlPlaneAddress control,
                                                  crypto::EndpointId machine, proto::Subnet subnet,
                                                  base::Clock::duration limit) {
  auto asking = ask_control_plane<proto::SubnetReply>(
      std::move(node), std::move(control), proto::SUBNET_PROTOCOL,
      proto::SubnetRequest{proto::SubnetRequest::Refuse{machine, subnet}}, limit);
  base::Result<proto::SubnetReply> answer = co_await std::move(asking);
  if (!answer) {
    co_return std::move(answer.error());
  }
  if (std::holds_alternative<proto::SubnetReply::Done>(answer->value)) {
    co_return base::ok();
  }
  if (auto* refused = std::get_if<proto::SubnetReply::Refused>(&answer->value)) {
    co_return ControlRefused{std::move(refused->error)}.to_error();
  }
  co_return base::Error(
      fmt::format(fmt::runtime(UNEXPECTED_ANSWER), proto::debug_text(answer->value)),
      base::ErrorKind::InvalidData);
}

asio::awaitable<base::Result<Approval>> take_back_subnet(RulesAsker asker, std::uint64_t number,
                                                         base::Clock::duration limit) {
  std::function<base::Result<Approval>(RulesDraft&)> take = [number](RulesDraft& draft) {
    return remove_approved_subnet_by_number(draft, number);
  };
  auto changing = run_change_of_signed_part(std::move(asker), limit, std::move(take),
                                            SUBNETS_NEED_SIGNED_RULES);
  co_return co_await std::move(changing);
}

asio::awaitable<base::Result<Approval>> try_subnet_first(RulesAsker asker, std::uint64_t number,
                                                         base::Clock::duration limit) {
  std::function<base::Result<Approval>(RulesDraft&)> move = [number](RulesDraft& draft) {
    return move_subnet_approval_first(draft, number);
  };
  auto changing = run_change_of_signed_part(std::move(asker), limit, std::move(move),
                                            SUBNETS_NEED_SIGNED_RULES);
  co_return co_await std::move(changing);
}

asio::awaitable<base::Result<SubnetsOverview>> load_subnets_overview(RulesAsker asker,
                                                                     base::Clock::duration limit) {
  auto asking = ask_subnet_offers(asker.node, asker.control, limit);
  base::Result<std::vector<proto::SubnetOffer>> offers = co_await std::move(asking);
  if (!offers) {
    co_return std::move(offers.error());
  }
  SubnetsOverview overview;
  overview.offers = std::move(*offers);
  auto reading = read_signed_rules_draft(std::move(asker), limit);
  base::Result<std::optional<RulesDraft>> draft = co_await std::move(reading);
  if (!draft) {
    co_return std::move(draft.error());
  }
  if (!*draft) {
    co_return overview;
  }
  overview.signed_rules = true;
  Subnets shown = shown_subnets_of_draft(**draft);
  overview.approved = std::move(shown.approved);
  overview.rules = std::move(shown.rules);
  co_return overview;
}

} // namespace quorvel::mesh
