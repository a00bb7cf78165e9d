/*
 * Hands a newly drafted rules version to the control plane and adds it to the local keeper once
 * the control plane has answered Done. The first round offers just the new version. If the control
 * plane turns out to lag behind the version drafted from, a second and last round sends the
 * versions in between as well. Any other answer ends the push before the keeper is changed.
 */
#include "quorvel/mesh/rules/client/rules_push.h"

#include "quorvel/mesh/control_client/rules_questions.h"
#include "quorvel/mesh/rules/keeper/rules_store.h"

#include "rules/refusal.h"

#include <cassert>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

// `missing` followed by `version`: the headers and seals of both, the document and directory
// of the new version.
proto::RulesVersions joined(proto::RulesVersions missing, proto::RulesVersions version) {
  std::move(version.headers.begin(), version.headers.end(), std::back_inserter(missing.headers));
  std::move(version.seals.begin(), version.seals.end(), std::back_inserter(missing.seals));
  missing.document = std::move(version.document);
  missing.directory = std::move(version.directory);
  return missing;
}

} // namespace

asio::awaitable<base::Result<RulesPush>> push_rules_to_control(RulesAsker asker,
                                                               std::shared_ptr<const Known> from,
                                                               proto::RulesVersions version,
                                                               base::Clock::duration limit) {
  assert(from != nullptr && "a new version is drafted from kept rules");
  // A copy, because `version` itself is needed again for the second round and, after Done, for the
  // keeper.
  proto::RulesVersions handed = version;
  for (bool first = true;; first = false) {
    proto::TrustRequest request{proto::TrustRequest::Give{std::move(handed)}};
    auto asking = ask_rules_over_trust(asker.node, asker.control, std::move(request), limit);
    base::Result<proto::TrustReply> answer = co_await std::move(asking);
    if (!answer) {
      co_return std::move(answer.error());
    }
    if (std::holds_alternative<proto::TrustReply::Done>(answer->value)) {
      auto adding = add_newer_rules(*asker.keeper, std::move(version));
      if (base::Result<bool> added = co_await std::move(adding); !added) {
        co_return std::move(added.error());
      }
      co_return RulesPush::Kept;
    }
    const auto* behind = std::get_if<proto::TrustReply::Behind>(&answer->value);
    if (behind == nullptr) {
      co_return unexpected_trust_answer(*answer);
    }
    // At or above the version drafted from, another admin's version came first.
    if (!first || behind->newest >= from->newest_number()) {
      co_return RulesPush::Behind;
    }
    // With `from` at 7, a draft numbered 8 and an answer of Behind 5, this takes 6 and 7 from
    // `from`, and the second round sends 6, 7 and 8.
    std::optional<proto::RulesVersions> missing = versions_after(*from, behind->newest, {});
    if (!missing) {
      co_return detail::refusal(CONTROL_LOST_RULES);
    }
    handed = joined(std::move(*missing), version);
  }
}

} // namespace quorvel::mesh
