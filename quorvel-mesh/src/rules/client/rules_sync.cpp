/*
 * Brings the kept rules and the control plane's rules level, one exchange at a time. A sync first
 * states this device's claim, then asks for versions after the newest kept one, and the kind of
 * answer picks the next step: a page of rules is stored, a lagging control plane is given what it
 * lacks, and one without signed rules gets a whole copy back. Questions that span several pages
 * are gathered into one page before anything is stored. The steps share the keeper, which holds
 * the rules and the problem last reported, so each step reads it afresh instead of relying on an
 * earlier snapshot.
 */
#include "quorvel/mesh/rules/client/rules_sync.h"

#include "client_logger.h"
#include "header_signers.h"

#include "quorvel/mesh/control_client/rules_questions.h"
#include "quorvel/mesh/pq/own_binding.h"
#include "quorvel/mesh/rules/rules_join.h"

#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

using detail::client_logger;

using detail::is_signer_of;

base::Error text_error(std::string_view text) {
  return base::Error(std::string(text), base::ErrorKind::InvalidData);
}

// When each device of this process last said which post-quantum key is its own, on the
// clock of its node; never emptied, one entry per device.
class BindingStatements {
public:
  // Whether `device` may make a statement at `now`; true records it, before the question, so
  // that a failed statement is not repeated within BINDING_INTERVAL either.
  bool take(const proto::EndpointId& device, base::Clock::time_point now) {
    // Held over both the look-up and the write, so that of two callers for the same device at the
    // same time just one gets true.
    const std::lock_guard lock(mutex_);
    const auto made = made_.find(device);
    if (made != made_.end() && now - made->second < BINDING_INTERVAL) {
      return false;
    }
    made_[device] = now;
    return true;
  }

private:
  std::mutex mutex_;
  // Guarded by mutex_.
  std::map<proto::EndpointId, base::Clock::time_point> made_;
};

BindingStatements& binding_statements() {
  // Allocated and not deleted, so no destructor runs at process exit while a task may still use
  // the map.
  static BindingStatements* statements = new BindingStatements();
  return *statements;
}

asio::awaitable<base::Result<proto::TrustReply>>
ask(const RulesAsker& asker, proto::TrustRequest request, base::Clock::duration limit) {
  // `asker` is held by reference here, so the caller has to keep it alive until the answer is in.
  auto asking = ask_rules_over_trust(asker.node, asker.control, std::move(request), limit);
  co_return co_await std::move(asking);
}

// Whether the binding statement is due: the rules do not record this device's post-quantum
// key, the control plane seals, and the device is one of the document's.
bool binding_is_due(const KeeperState& state, const proto::EndpointId& device) {
  if (!state.known || !state.sealing) {
    return false;
  }
  const Document& document = state.known->document;
  // Rules without a post-quantum part count as not recording the key, so the statement can still
  // be due.
  if (document.pq) {
    const auto& keys = document.pq->keys;
    const bool recorded = std::any_of(keys.begin(), keys.end(), [&](const proto::KeyDigest& key) {
      return key.device == device;
    });
    if (recorded) {
      return false;
    }
  }
  return std::any_of(document.devices.begin(), document.devices.end(),
                     [&](const Member& member) { return member.id == device; });
}

asio::awaitable<void> binding_step(RulesAsker asker) {
  const proto::EndpointId device = asker.node.endpoint.id();
  // `take` comes last because it uses up the interval: a device without a key, or one whose
  // statement is not due, must not be noted as having made one.
  if (asker.key == nullptr || !binding_is_due(*asker.keeper->state(), device) ||
      !binding_statements().take(device, asker.node.runtime.clock->now())) {
    co_return;
  }
  proto::TrustRequest request{proto::TrustRequest::Binding{make_own_binding(*asker.key)}};
  auto asking = ask(asker, std::move(request), BINDING_LIMIT);
  base::Result<proto::TrustReply> answer = co_await std::move(asking);
  if (answer && std::holds_alternative<proto::TrustReply::Done>(answer->value)) {
    co_return;
  }
  // A refusal and a failed question end the same way, in a debug line: the statement is extra to
  // the sync and does not make it fail.
  const base::Error failure = answer ? unexpected_trust_answer(*answer) : answer.error();
  client_logger().debug(fmt::runtime(SAYING_OWN_PQ_KEY), failure.chain_text());
}

} // namespace

// Attaches the object itself as the reason, which is what `is_wrong_rules` looks for; an error
// with the same text but no such reason is not recognised.
base::Error WrongRules::to_error() const {
  return base::Error(text, base::ErrorKind::InvalidData).with_reason(*this);
}

bool is_wrong_rules(const base::Error& error) {
  return error.reason<WrongRules>() != nullptr;
}

// Gives the claim to state, or nothing when the keeper holds no claim or the kept rules already
// count the device as a member at `now_ms`. Without kept rules a claim is stated whenever there is
// one.
std::optional<proto::TrustRequest::Claim>
ticket_statement(const KeeperState& state, const proto::EndpointId& device, std::uint64_t now_ms) {
  if (!state.own_claim) {
    return std::nullopt;
  }
  if (state.known && is_rules_member(*state.known, device, now_ms)) {
    return std::nullopt;
  }
  return proto::TrustRequest::Claim{device, state.own_claim->place, state.own_claim->proof};
}

// Collects the headers and seals numbered above `after`, cut to MAX_GIVEN_VERSIONS and, if given,
// to `budget`. Returns nothing when `after` is above the newest kept number, which tells the
// caller that the other side is ahead. The headers must be in ascending order, since the result is
// one unbroken run of them.
std::optional<proto::RulesVersions> versions_after(const Known& known, std::uint64_t after,
                                                   std::optional<std::size_t> budget) {
  const std::uint64_t newest = known.newest_number();
  if (newest < after) {
    return std::nullopt;
  }
  std::span<const proto::SignedHeader> later(known.headers);
  // Level with the asker, the newest version is given again instead of an empty list, so the
  // document and directory still go along.
  if (after == newest) {
    later = later.last(1);
  } else {
    const auto first = std::find_if(later.begin(), later.end(), [after](const auto& header) {
      return header.header.number > after;
    });
    // With 4 to 9 kept and `after` at 6 this leaves 7, 8 and 9. The search finds a header because
    // the newest number is above `after` here.
    later = later.subspan(static_cast<std::size_t>(first - later.begin()));
  }
  // Both cuts keep the front of the run, so the asker gets the next versions in order and can ask
  // again from the last one it received.
  later = later.first(std::min(later.size(), MAX_GIVEN_VERSIONS));
  if (budget) {
    later = later.first(count_versions_within_budget(later, known.seals, *budget));
  }
  proto::RulesVersions records;
  records.headers.assign(later.begin(), later.end());
  for (const proto::SignedHeader& header : later) {
    const auto seal = std::find_if(known.seals.begin(), known.seals.end(), [&](const auto& kept) {
      return kept.number == header.header.number;
    });
    // A header whose seal is not kept is still given, just without one.
    if (seal != known.seals.end()) {
      records.seals.push_back(*seal);
    }
  }
  // The kept document and directory belong to the newest version, so a run that was cut short goes
  // without them.
  if (!later.empty() && later.back().header.number == newest) {
    records.document = known.document_bytes;
    records.directory = known.directory_bytes;
  }
  return records;
}

proto::RulesVersions rules_for_control(const Known& known) {
  // Counted from the newest down, so that the newest versions are the ones that fit.
  std::vector<proto::SignedHeader> newest_first(known.headers.rbegin(), known.headers.rend());
  const std::size_t fit =
      count_versions_within_budget(newest_first, known.seals, MAX_RESTORE_BYTES);
  const proto::SignedHeader& oldest = known.headers[known.headers.size() - fit];
  if (oldest.header.number == 0) {
    return *versions_after(known, 0, std::nullopt);
  }
  // With versions 0 to 9 kept and four that fit, the oldest is 6 and the call asks after 5, which
  // yields 6 to 9. The result can be dereferenced because the number asked after is not above the
  // newest.
  return *versions_after(known, oldest.header.number - 1, std::nullopt);
}

// States the device's claim if one is due. It returns nothing to the caller: a failure is logged
// at debug level and the sync goes on without it.
asio::awaitable<void> claim_step(RulesAsker asker, base::Clock::duration limit) {
  std::optional<proto::TrustRequest::Claim> claim =
      ticket_statement(*asker.keeper->state(), asker.node.endpoint.id(), base::unix_time_ms());
  if (!claim) {
    co_return;
  }
  proto::TrustRequest request{std::move(*claim)};
  auto asking = ask(asker, std::move(request), limit);
  base::Result<proto::TrustReply> answer = co_await std::move(asking);
  // Unsigned is no failure here: the control plane has no signed rules that the claim could count
  // in yet.
  if (answer && (std::holds_alternative<proto::TrustReply::Unsigned>(answer->value) ||
                 std::holds_alternative<proto::TrustReply::Done>(answer->value))) {
    co_return;
  }
  const base::Error failure = answer ? unexpected_trust_answer(*answer) : answer.error();
  client_logger().debug(fmt::runtime(TICKET_DOES_NOT_COUNT), failure.chain_text());
}

asio::awaitable<base::Result<FetchedRules>> fetch_rules_versions(RulesAsker asker,
                                                                 std::optional<std::uint64_t> after,
                                                                 base::Clock::duration limit) {
  VersionsQuestion question = [](std::optional<std::uint64_t> from) {
    return proto::TrustRequest{proto::TrustRequest::Versions{from}};
  };
  auto fetching = fetch_rules_pages(std::move(asker), after, limit, std::move(question));
  co_return co_await std::move(fetching);
}

asio::awaitable<base::Result<FetchedRules>> fetch_rules_pages(RulesAsker asker,
                                                              std::optional<std::uint64_t> after,
                                                              base::Clock::duration limit,
                                                              VersionsQuestion question) {
  // Taken before `asker` is moved into the lambda below. The gathering works on a plain reference
  // to the keeper, and this pointer keeps it alive across the suspension.
  const std::shared_ptr<RulesKeeper> keeper = asker.keeper;
  TrustQuestion control = [asker = std::move(asker), limit](proto::TrustRequest request) {
    return ask(asker, std::move(request), limit);
  };
  auto gathering = gather_rules_pages(*keeper, after, std::move(question), std::move(control));
  co_return co_await std::move(gathering);
}

// Asks page after page until one comes without `more`, then returns that last page holding the
// headers and seals of all of them. Unsigned and Behind end the gathering at once and drop the
// pages collected so far. Nothing is stored here, so a failure halfway leaves the keeper's rules
// as they were.
asio::awaitable<base::Result<FetchedRules>> gather_rules_pages(const RulesKeeper& keeper,
                                                               std::optional<std::uint64_t> after,
                                                               VersionsQuestion question,
                                                               TrustQuestion answerer) {
  GatheredVersions gathered;
  std::vector<proto::Seal> seals;
  // The bound ends the exchange even if each answer claims that more is to come.
  for (std::size_t asked = 0; asked < MAX_VERSION_QUESTIONS; ++asked) {
    proto::TrustRequest request = question(after);
    auto asking = answerer(std::move(request));
    base::Result<proto::TrustReply> answer = co_await std::move(asking);
    if (!answer) {
      co_return std::move(answer.error());
    }
    if (std::holds_alternative<proto::TrustReply::Unsigned>(answer->value)) {
      co_return FetchedRules{proto::TrustReply::Unsigned{}};
    }
    if (const auto* behind = std::get_if<proto::TrustReply::Behind>(&answer->value)) {
      co_return FetchedRules{*behind};
    }
    auto* state = std::get_if<proto::TrustReply::State>(&answer->value);
    if (state == nullptr) {
      co_return unexpected_trust_answer(*answer);
    }
    proto::TrustState& page = state->state;
    std::move(page.seals.begin(), page.seals.end(), std::back_inserter(seals));
    // Each part is checked against the keeper and the parts before it as it comes, so a part that
    // does not fit ends the questions early.
    if (auto appended = append_versions_part(keeper, gathered, page.headers, page.more);
        !appended) {
      co_return std::move(appended.error());
    }
    if (page.more) {
      // If the part just added ends at 40, the next question asks after 40.
      after = gathered.headers.back().header.number;
      continue;
    }
    // The document and directory of the last page stay as they came; just its headers and seals
    // are replaced by the full lists.
    page.headers = std::move(gathered.headers);
    page.seals = std::move(seals);
    co_return FetchedRules{std::move(page)};
  }
  co_return text_error(TOO_MANY_VERSIONS);
}

// Gives a control plane without signed rules the kept ones back. Success clears the reported
// problem. Behind also counts as success but leaves that problem as it is, while a failed question
// or any other answer becomes an error.
asio::awaitable<base::Result<void>> restore_step(RulesAsker asker, base::Clock::duration limit) {
  const std::shared_ptr<const Known> known = asker.keeper->known();
  // Only an admin's device with the people directory can give a whole copy back.
  if (!known || !is_signer_of(known->newest(), asker.node.endpoint.id()) || !known->directory) {
    co_return text_error(NOT_SIGNED_ANY_MORE);
  }
  proto::TrustRequest request{proto::TrustRequest::Restore{rules_for_control(*known)}};
  auto asking = ask(asker, std::move(request), limit);
  base::Result<proto::TrustReply> answer = co_await std::move(asking);
  if (!answer) {
    co_return std::move(answer.error()).context("{}", NOT_SIGNED_ANY_MORE);
  }
  if (std::holds_alternative<proto::TrustReply::Done>(answer->value)) {
    client_logger().warn("{}", CONTROL_GOT_RULES_BACK);
    asker.keeper->report_problem(std::nullopt);
    co_return base::ok();
  }
  if (std::holds_alternative<proto::TrustReply::Behind>(answer->value)) {
    co_return base::ok();
  }
  co_return text_error(NOT_SIGNED_ANY_MORE);
}

// Gives the control plane the versions above `behind`: with `behind` at 5 and 7 kept, these are 6
// and 7. Not getting them across is no error for the caller: the keeper reports it as a problem
// and the result is still ok. An error comes back just when no rules are kept.
asio::awaitable<base::Result<void>> give_step(RulesAsker asker, std::uint64_t behind,
                                              base::Clock::duration limit) {
  const std::shared_ptr<const Known> known = asker.keeper->known();
  if (!known) {
    co_return text_error(CONTROL_ONLY_HAS_OLDER);
  }
  const std::uint64_t newest = known->newest_number();
  const std::string problem = fmt::format(fmt::runtime(CONTROL_ONLY_HAS_VERSION), behind, newest);
  std::optional<proto::RulesVersions> lacking = versions_after(*known, behind, std::nullopt);
  // Reached when the control plane names a number above the newest kept one, so there is nothing
  // to give.
  if (!lacking) {
    asker.keeper->report_problem(problem);
    co_return base::ok();
  }
  proto::TrustRequest request{proto::TrustRequest::Give{std::move(*lacking)}};
  auto asking = ask(asker, std::move(request), limit);
  base::Result<proto::TrustReply> answer = co_await std::move(asking);
  if (!answer) {
    client_logger().debug(fmt::runtime(CONTROL_DOES_NOT_TAKE), answer.error().chain_text());
    asker.keeper->report_problem(problem);
    co_return base::ok();
  }
  // A Behind that names at least our newest number means the control plane has caught up by now,
  // so it counts like Done.
  const auto* still_behind = std::get_if<proto::TrustReply::Behind>(&answer->value);
  if (std::holds_alternative<proto::TrustReply::Done>(answer->value) ||
      (still_behind != nullptr && still_behind->newest >= newest)) {
    client_logger().warn(fmt::runtime(CONTROL_GOT_VERSION), behind, newest);
    asker.keeper->report_problem(std::nullopt);
    co_return base::ok();
  }
  asker.keeper->report_problem(problem);
  co_return base::ok();
}

// Stores a gathered page and then does what the newly kept rules call for. Rules the store turns
// down come back as WrongRules, while a failed second fetch keeps its own error, so
// `is_wrong_rules` can tell bad rules from a bad connection.
asio::awaitable<base::Result<void>> store_step(RulesAsker asker, proto::TrustState state,
                                               base::Clock::duration limit) {
  auto storing = store_rules_versions(*asker.keeper, std::move(state));
  if (base::Result<bool> stored = co_await std::move(storing); !stored) {
    co_return WrongRules{stored.error().chain_text()}.to_error();
  }
  const std::shared_ptr<const Known> known = asker.keeper->known();
  // The newest rules name this device as a signer but the people directory is not kept.
  // `restore_step` needs that directory, so the newest version is fetched once more: at 7 the
  // question asks after 6.
  if (known && !known->directory && is_signer_of(known->newest(), asker.node.endpoint.id())) {
    const std::uint64_t newest = known->newest_number();
    const std::optional<std::uint64_t> after = newest == 0 ? 0 : newest - 1;
    auto fetching = fetch_rules_versions(asker, after, limit);
    base::Result<FetchedRules> fetched = co_await std::move(fetching);
    if (!fetched) {
      co_return std::move(fetched.error());
    }
    // Unsigned or Behind at this point is passed over, as the first page is already stored.
    if (auto* page = std::get_if<proto::TrustState>(&*fetched)) {
      auto storing_again = store_rules_versions(*asker.keeper, std::move(*page));
      if (base::Result<bool> stored = co_await std::move(storing_again); !stored) {
        co_return WrongRules{stored.error().chain_text()}.to_error();
      }
    }
  }
  // Cleared after the stores have succeeded, so an earlier problem stays reported when one of them
  // fails.
  asker.keeper->report_problem(std::nullopt);
  auto binding = binding_step(asker);
  co_await std::move(binding);
  co_return base::ok();
}

// Runs one full exchange and returns the rules kept at its end. That they were kept does not mean
// they are new: a control plane that lagged behind leaves the kept ones unchanged.
asio::awaitable<base::Result<std::shared_ptr<const Known>>>
sync_rules_with_control(RulesAsker asker, base::Clock::duration limit) {
  auto claiming = claim_step(asker, limit);
  co_await std::move(claiming);
  const std::optional<std::uint64_t> known_number = asker.keeper->newest_number();
  auto fetching = fetch_rules_versions(asker, known_number, limit);
  base::Result<FetchedRules> fetched = co_await std::move(fetching);
  if (!fetched) {
    co_return std::move(fetched.error());
  }
  base::Result<void> stepped = base::ok();
  if (auto* page = std::get_if<proto::TrustState>(&*fetched)) {
    auto storing = store_step(asker, std::move(*page), limit);
    stepped = co_await std::move(storing);
  } else if (const auto* behind = std::get_if<proto::TrustReply::Behind>(&*fetched)) {
    auto giving = give_step(asker, behind->newest, limit);
    stepped = co_await std::move(giving);
  } else {
    // Of the three kinds of fetched result, Unsigned is the one left.
    auto restoring = restore_step(asker, limit);
    stepped = co_await std::move(restoring);
  }
  if (!stepped) {
    co_return std::move(stepped.error());
  }
  // Read again after the step, which may have stored a newer version.
  std::shared_ptr<const Known> kept = asker.keeper->known();
  if (!kept) {
    co_return text_error(NO_SIGNED_RULES_YET);
  }
  co_return kept;
}

} // namespace quorvel::mesh
