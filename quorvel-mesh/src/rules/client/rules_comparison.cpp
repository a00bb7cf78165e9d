/*
 * Compares signed rules directly with another device and evens out the difference. A comparison
 * connects, exchanges post-quantum proofs, then asks for versions beyond the newest one kept here.
 * Versions that come back are stored through the keeper; an answer that the other device is behind
 * leads to an offer of what it lacks. The outer coroutine puts a time limit on all this and turns
 * a failure into a log line and a call to the keeper.
 */
#include "quorvel/mesh/rules/client/rules_comparison.h"

#include "client_logger.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/rules_questions.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/draft/rules_versions.h"
#include "quorvel/mesh/rules/keeper/rules_store.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

using detail::client_logger;

// One question to the other device on `connection`; its refusal is told apart as the control
// plane's are.
asio::awaitable<base::Result<proto::TrustReply>> ask_device(transport::Connection& connection,
                                                            proto::TrustRequest request) {
  auto asking = send_trust_request(connection, std::move(request));
  base::Result<proto::TrustReply> answer = co_await std::move(asking);
  if (answer) {
    // A refusal arrives as an ordinary successful answer, so it is turned into an error here;
    // otherwise a caller would have to look for it in each reply.
    if (const auto* refused = std::get_if<proto::TrustReply::Refused>(&answer->value)) {
      co_return ControlRefused{refused->error}.to_error();
    }
  }
  co_return answer;
}

// `connection` must outlive the questions.
TrustQuestion question_on(transport::Connection& connection) {
  // The lambda holds only a reference, so the connection must stay in the caller's frame until the
  // last page has been gathered.
  return [&connection](proto::TrustRequest request) {
    return ask_device(connection, std::move(request));
  };
}

// Stores what the other device has; a failure is the comparison's, and the keeper's problem
// unless it is a version that only the control plane may bring.
asio::awaitable<base::Result<void>> store_from_device(RulesKeeper& keeper,
                                                      const proto::EndpointId& other,
                                                      std::uint64_t newest,
                                                      proto::RulesVersions versions) {
  auto storing = store_fetched_rules(keeper, std::move(versions));
  base::Result<bool> stored = co_await std::move(storing);
  // The error is returned in either case; the check only decides whether the keeper also reports
  // it as a problem.
  if (!stored) {
    if (!is_only_from_control(stored.error())) {
      keeper.report_problem(
          fmt::format(fmt::runtime(OTHER_DEVICE_HAS_OTHER_RULES), stored.error().chain_text()));
    }
    co_return std::move(stored.error());
  }
  // False means the store succeeded without taking anything newer, so nothing is logged.
  if (*stored) {
    client_logger().info(fmt::runtime(HAD_NEWER_RULES), other.to_string(), newest);
  }
  co_return base::ok();
}

// Offers the other device, which keeps version `behind`, what it lacks; its answer is dropped.
asio::awaitable<base::Result<void>> offer_to_device(transport::Connection& connection,
                                                    const Known& known, std::uint64_t behind) {
  std::optional<proto::RulesVersions> lacking = check_rules_records_tail(known, behind);
  // With nothing to send, the offer counts as done and no request is made.
  if (!lacking) {
    co_return base::ok();
  }
  proto::TrustRequest request{proto::TrustRequest::Offer{std::move(*lacking)}};
  auto offering = send_trust_request(connection, std::move(request));
  // Only a failed exchange is an error. Because this goes through send_trust_request and not
  // ask_device, a Refused reply still counts as success.
  base::Result<proto::TrustReply> answer = co_await std::move(offering);
  if (!answer) {
    co_return std::move(answer.error());
  }
  co_return base::ok();
}

} // namespace

asio::awaitable<base::Result<proto::TrustReply>>
send_trust_request(transport::Connection& connection, proto::TrustRequest request) {
  // The answer's length is capped, since the other device decides how much it sends.
  auto asking = proto::ask<proto::TrustReply>(connection, std::move(request), MAX_PEER_ANSWER_LEN);
  co_return co_await std::move(asking);
}

asio::awaitable<base::Result<void>> ask_device_for_rules(RulesAsker asker,
                                                         proto::EndpointId other) {
  assert(asker.key != nullptr && "a comparison proves this device's post-quantum key");
  std::vector<std::string> protocols = {std::string(proto::TRUST_PROTOCOL)};
  auto connecting = asker.node.endpoint.connect(other, std::move(protocols));
  base::Result<transport::Connection> connected = co_await std::move(connecting);
  if (!connected) {
    co_return std::move(connected.error());
  }
  transport::Connection connection = std::move(*connected);

  // The proof comes before any question about rules, so nothing is fetched from or offered to a
  // device that has not passed it.
  auto proving = exchange_pq_proof(connection, *asker.key, *asker.node.runtime.clock);
  base::Result<PqExchange> proved = co_await std::move(proving);
  if (!proved) {
    co_return std::move(proved.error());
  }
  // A connection that closed before the proof was checked must not pass for a proven one; it
  // ends the comparison without a close of its own.
  if (*proved == PqExchange::ConnectionClosed) {
    co_return base::Error(std::string(CLOSED_BEFORE_PROOF), base::ErrorKind::ConnectionReset);
  }

  // The pointer keeps this one snapshot alive across the waits below, so the number asked from and
  // the versions offered belong to the same rules even if the keeper moves on meanwhile.
  const std::shared_ptr<const Known> known = asker.keeper->known();
  if (!known) {
    co_return base::ok();
  }
  const std::uint64_t newest = known->newest_number();
  // Builds the request for each page, with `after` naming the version to continue from.
  VersionsQuestion versions = [](std::optional<std::uint64_t> after) {
    return proto::TrustRequest{proto::TrustRequest::Versions{after}};
  };
  auto fetching =
      gather_rules_pages(*asker.keeper, newest, std::move(versions), question_on(connection));
  base::Result<FetchedRules> fetched = co_await std::move(fetching);
  if (!fetched) {
    co_return std::move(fetched.error());
  }
  base::Result<void> outcome = base::ok();
  // Suppose version 7 is the newest here. A page of later versions is stored; a Behind answer with
  // newest 5 leads to an offer starting from 5. Any other result leaves the outcome at success.
  if (auto* page = std::get_if<proto::TrustState>(&*fetched)) {
    auto storing =
        store_from_device(*asker.keeper, other, newest, rules_versions_of(std::move(*page)));
    outcome = co_await std::move(storing);
  } else if (const auto* behind = std::get_if<proto::TrustReply::Behind>(&*fetched)) {
    auto offering = offer_to_device(connection, *known, behind->newest);
    outcome = co_await std::move(offering);
  }
  // A failed store or offer still reaches this close, because its error is held in `outcome` and
  // returned afterwards.
  connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  co_return outcome;
}

asio::awaitable<void> run_rules_comparison(RulesAsker asker, proto::EndpointId other) {
  // The keeper is copied out before `asker` is moved into the question, as it is needed again
  // after a failure.
  const std::shared_ptr<RulesKeeper> keeper = asker.keeper;
  base::Clock& clock = *asker.node.runtime.clock;
  auto asking = ask_device_for_rules(std::move(asker), other);
  auto bounded = proto::within_time_limit(clock, COMPARISON_LIMIT, std::move(asking));
  std::optional<base::Result<void>> asked = co_await std::move(bounded);
  if (asked && *asked) {
    co_return;
  }
  // An empty `asked` means the time limit ran out, so there is no error to take the text from.
  const std::string failure = asked ? asked->error().chain_text() : std::string(NO_ANSWER);
  client_logger().debug(fmt::runtime(DID_NOT_COMPARE_RULES), other.to_string(), failure);
  keeper->end_offer_to(other);
}

} // namespace quorvel::mesh
