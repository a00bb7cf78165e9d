/*
 * Checks what an introduced caller asks for and gathers the accepted requests into one set of
 * wishes. The visit in `on_request` picks the overload for the request's kind; an outcome that
 * carries an error refuses the request, an empty one accepts it. Names, networks, exit and strict
 * are only stored here. The wishes go to the inbox with an adapter request, so whatever should go
 * along with a plan has to be told before it.
 */
#include "quorvel/net/network/session/caller_session.h"

#include "quorvel/net/network/session/request_rules.h"

#include <algorithm>

namespace quorvel::net {
namespace {

RequestOutcome ending(std::string_view text) {
  return RequestOutcome{std::nullopt, std::nullopt,
                        base::Error(std::string(text), base::ErrorKind::InvalidData)};
}

RequestOutcome going_on() {
  return {};
}

} // namespace

CallerSession::CallerSession(CallerNumber caller, ip::NetHello hello, CallerInbox& inbox,
                             HeldAddresses& held)
    : caller_(caller), hello_(hello), inbox_(inbox), held_(held) {}

RequestOutcome CallerSession::on_request(const ip::NetRequest& request) {
  return std::visit([this](const auto& kind) { return on(kind); }, request.value);
}

RequestOutcome CallerSession::on(const ip::NetRequest::Introduction&) {
  return ending(CALLER_INTRODUCES_ITSELF_TWICE);
}

RequestOutcome CallerSession::on(const ip::NetRequest::Adapter& request) {
  // The plan is compared with the networks stored so far. Networks told later are compared when
  // the next adapter request brings a plan, which is also when they would be sent.
  if (request.plan) {
    const ip::AdapterPlan& plan = *request.plan;
    const bool overlaps = std::any_of(
        wishes_.networks.begin(), wishes_.networks.end(),
        [&](const proto::Subnet& network) { return overlaps_private_block(network, plan); });
    if (!is_valid_adapter_plan(plan) || overlaps) {
      // The earlier wishes stay with the owner until the connection is gone.
      RequestOutcome refused = ending(CALLER_WANTS_OTHER_ADDRESSES);
      refused.reply = ip::NetReply{ip::NetReply::Failure{std::string(ip::NOT_OUR_ADDRESSES)}};
      return refused;
    }
    // Held only after the plan has passed its own checks, so an invalid plan never blocks another
    // caller's addresses.
    if (std::optional<std::string> taken = held_.hold(caller_, hello_.role, plan)) {
      RequestOutcome refused = ending(CALLER_WANTS_HELD_ADDRESSES);
      refused.reply = ip::NetReply{ip::NetReply::Failure{std::move(*taken)}};
      return refused;
    }
  } else {
    // A request without a plan gives the addresses up, and the wishes still go out below, now with
    // an empty plan.
    held_.release(caller_);
  }
  wishes_.adapter_plan = request.plan;
  inbox_.send_wishes(caller_, wishes_);
  return going_on();
}

RequestOutcome CallerSession::on(const ip::NetRequest::Alive&) {
  inbox_.send_alive(caller_);
  return going_on();
}

RequestOutcome CallerSession::on(const ip::NetRequest::Names& request) {
  if (!is_client() || !are_valid_names(request)) {
    return ending(CALLER_WANTS_OTHER_NAMES);
  }
  wishes_.names = request;
  return going_on();
}

RequestOutcome CallerSession::on(const ip::NetRequest::Networks& request) {
  if (!is_client() || !are_valid_networks(request.networks)) {
    return ending(CALLER_WANTS_OTHER_NETWORKS);
  }
  wishes_.networks = request.networks;
  return going_on();
}

RequestOutcome CallerSession::on(const ip::NetRequest::Exit& request) {
  // An empty wish is accepted from a client without further checks: it means that no exit is
  // wanted.
  if (!is_client() || (request.wish && !is_valid_exit_wish(*request.wish))) {
    return ending(CALLER_WANTS_OTHER_EXIT);
  }
  wishes_.exit = request.wish;
  // Tells a client that asked for no exit from one that has not spoken of an exit yet; `exit` is
  // empty in both cases.
  wishes_.exit_told = true;
  return going_on();
}

RequestOutcome CallerSession::on(const ip::NetRequest::Authorities& request) {
  if (hello_.version < ip::NET_VERSION_AUTHORITIES) {
    return ending(CALLER_VERSION_LACKS_IT);
  }
  RequestOutcome outcome;
  // The certificates leave in the outcome and are not stored in the wishes, so a later adapter
  // request does not send them again.
  outcome.authorities = request.certificates;
  return outcome;
}

RequestOutcome CallerSession::on(const ip::NetRequest::StrictSubnets& request) {
  if (hello_.version < ip::NET_VERSION_STRICT_SUBNETS) {
    return ending(CALLER_VERSION_LACKS_IT);
  }
  if (!is_client()) {
    return ending(ONLY_SERVICE_CHANGES_STRICT);
  }
  wishes_.strict = request.on;
  return going_on();
}

} // namespace quorvel::net
