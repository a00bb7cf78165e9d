/*
 * Keeps the rules level with the control plane for as long as the task runs. The loop runs one
 * pass after another and picks the wait between them from the outcome. A pass asks whether rules
 * are signed if the keeper is empty, states the claim, opens a watch and then follows it. While
 * following, three sources (watch answers, a regular tick and the keeper's own changes) feed one
 * queue, and a single reader handles their events one at a time, so the steps that change the
 * keeper do not overlap within a pass. The pass and the loop share the retry count, which the pass
 * sets back to zero when an answer shows progress.
 */
#include "quorvel/mesh/rules/client/rules_sync_task.h"

#include "client_logger.h"

#include "quorvel/mesh/control_client/rules_questions.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/keeper/rules_store.h"
#include "quorvel/mesh/rules/rules_join.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/log.h"
#include "quorvel/base/notice.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace base::awaitable_operators;

using detail::client_logger;

// What the follow step waits for, from three sources at once. One queue serves them in the
// order they came, so that none is starved while another keeps coming.
struct Tick {};
// Carries no version number: the handler reads the newest one from the keeper when its turn comes.
struct Changed {};
using FollowEvent = std::variant<base::Result<proto::TrustReply>, Tick, Changed>;
using FollowQueue = asio::experimental::channel<void(boost::system::error_code, FollowEvent)>;

// The sources below turn off throwing on cancellation, so a stop reaches them only through the
// wait it finds them in; one that comes while a source is about to resume is seen only by
// asking, which each does before it waits.

// Waits until cancelled, so that a source that ran dry does not end the follow.
asio::awaitable<void> park() {
  if (co_await base::stop_was_requested()) {
    co_return;
  }
  // Nothing else knows this notice, so it is not notified and the wait ends by cancellation alone.
  base::Notice never(co_await asio::this_coro::executor);
  (void)co_await never.wait();
}

// `event` must stay until the put is done.
asio::awaitable<void> put(FollowQueue& queue, FollowEvent& event, bool& open) {
  if (co_await base::stop_was_requested()) {
    open = false;
    co_return;
  }
  // Waits while the queue is full, which holds a fast source back to the pace of the reader. A
  // cancelled or closed queue comes back as a code instead of an exception.
  auto [code] = co_await queue.async_send(boost::system::error_code{}, std::move(event),
                                          asio::as_tuple(asio::use_awaitable));
  // `open` is how the source's loop learns that its event was not taken and that it should stop
  // sending.
  open = !code;
}

asio::awaitable<void> pass_on_answers(proto::WatchQueue<proto::TrustReply>& answers,
                                      FollowQueue& queue) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (bool open = true; open && !co_await base::stop_was_requested();) {
    std::optional<base::Result<proto::TrustReply>> answer = co_await answers.next();
    if (!answer) {
      break;
    }
    // Read before the answer is moved into the event. An error is still passed on, because the
    // reader ends the pass with it; after that there is nothing more to wait for.
    const bool last = !*answer;
    FollowEvent event{std::move(*answer)};
    co_await put(queue, event, open);
    if (last) {
      break;
    }
  }
  co_await park();
}

asio::awaitable<void> pass_on_ticks(base::Clock& clock, FollowQueue& queue) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // The first tick comes at once.
  for (bool open = true; open;) {
    FollowEvent tick{Tick{}};
    co_await put(queue, tick, open);
    // The stop is asked for between the put and the wait, since one that came during the put would
    // not wake the clock.
    if (!open || co_await base::stop_was_requested() || !co_await clock.wait_for(SYNC_TICK)) {
      break;
    }
  }
  co_await park();
}

asio::awaitable<void> pass_on_changes(base::BroadcastReceiver<std::uint64_t>& changes,
                                      FollowQueue& queue) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (bool open = true; open && !co_await base::stop_was_requested();) {
    // What was received is not forwarded, just the fact that something changed.
    if (!co_await changes.next()) {
      break;
    }
    FollowEvent changed{Changed{}};
    co_await put(queue, changed, open);
  }
  co_await park();
}

// The pass's state while it follows.
struct Follow {
  // A copy of the asker, whose keeper the handlers below reach through it.
  RulesAsker asker;
  // The loop's own counter: setting it to zero here makes the next failed pass wait the shortest
  // time again.
  std::uint32_t& retry_count;
  // The newest number the control plane is taken to have. It starts at the number the watch was
  // opened with and is raised by `on_change`; a keeper change at or below it needs no exchange.
  std::uint64_t control_known = 0;
  // The headers of an answer that comes in several parts, held from one event to the next until
  // the last part arrives. The seals below go with them.
  GatheredVersions gathered;
  std::vector<proto::Seal> seals;
};

// Handles one answer of the watch. An empty result means keep following, a filled one ends the
// pass with that outcome, and an error ends it as failed.
asio::awaitable<base::Result<std::optional<SyncPassOutcome>>> on_answer(Follow& follow,
                                                                        proto::TrustReply answer) {
  RulesKeeper& keeper = *follow.asker.keeper;
  if (std::holds_alternative<proto::TrustReply::Unsigned>(answer.value)) {
    // Neither side has anything, so the two are level and there is nothing to give back.
    if (!keeper.state()->holds_anything()) {
      keeper.set_in_step(true);
      follow.retry_count = 0;
      co_return std::nullopt;
    }
    auto restoring = restore_step(follow.asker, SYNC_QUESTION_LIMIT);
    if (base::Result<void> restored = co_await std::move(restoring); !restored) {
      keeper.report_problem(std::string(NOT_SIGNED_ANY_MORE));
      co_return std::move(restored.error());
    }
    co_return std::nullopt;
  }
  if (auto* state = std::get_if<proto::TrustReply::State>(&answer.value)) {
    proto::TrustState& page = state->state;
    std::move(page.seals.begin(), page.seals.end(), std::back_inserter(follow.seals));
    base::Result<void> appended =
        append_versions_part(keeper, follow.gathered, page.headers, page.more);
    if (!appended) {
      keeper.report_problem(appended.error().chain_text());
      co_return std::move(appended.error());
    }
    // Set back as soon as a part fits, so even if the store below fails, the next pass comes after
    // the shortest wait.
    follow.retry_count = 0;
    if (page.more) {
      co_return std::nullopt;
    }
    // Taking the lists out leaves empty ones behind, so the next answer on the same watch starts
    // gathering from nothing.
    page.headers = std::exchange(follow.gathered.headers, {});
    page.seals = std::exchange(follow.seals, {});
    auto storing = store_step(follow.asker, std::move(page), SYNC_QUESTION_LIMIT);
    if (base::Result<void> stored = co_await std::move(storing); !stored) {
      keeper.report_problem(stored.error().chain_text());
      co_return std::move(stored.error());
    }
    co_return std::nullopt;
  }
  if (const auto* behind = std::get_if<proto::TrustReply::Behind>(&answer.value)) {
    auto giving = give_step(follow.asker, behind->newest, SYNC_QUESTION_LIMIT);
    if (base::Result<void> given = co_await std::move(giving); !given) {
      co_return std::move(given.error());
    }
    // The mark is set even if the versions were not taken, because `give_step` reports that as a
    // problem and not as an error.
    keeper.set_in_step(true);
    follow.retry_count = 0;
    co_return std::nullopt;
  }
  if (const auto* refused = std::get_if<proto::TrustReply::Refused>(&answer.value)) {
    // The pass ends here, and the loop decides from the kept rules whether the device is still a
    // member.
    if (refused->error.code == proto::ControlErrorCode::NotEnrolled) {
      co_return SyncPassOutcome::CheckMembership;
    }
    // Any other refusal keeps the watch going, but the keeper no longer counts as level until a
    // later answer says so.
    keeper.set_in_step(false);
    follow.retry_count = 0;
    co_return std::nullopt;
  }
  co_return unexpected_trust_answer(answer);
}

// The keeper got newer rules from elsewhere while level with the control plane: fetch, and
// give the control plane what it lacks.
asio::awaitable<base::Result<void>> on_change(Follow& follow) {
  RulesKeeper& keeper = *follow.asker.keeper;
  const std::optional<std::uint64_t> newest = keeper.newest_number();
  // An empty keeper counts as 0. With `control_known` at 5, a change to 7 goes on, while one that
  // leaves the keeper at 5 ends here.
  if (!keeper.in_step() || newest.value_or(0) <= follow.control_known) {
    co_return base::ok();
  }
  // Asks after the keeper's own newest number. If the keeper has 7 and the control plane 5, the
  // answer is Behind 5, and `give_step` then hands over 6 and 7.
  auto fetching = fetch_rules_versions(follow.asker, newest, SYNC_QUESTION_LIMIT);
  base::Result<FetchedRules> fetched = co_await std::move(fetching);
  if (!fetched) {
    co_return std::move(fetched.error());
  }
  base::Result<void> stepped = base::ok();
  if (auto* page = std::get_if<proto::TrustState>(&*fetched)) {
    auto storing = store_step(follow.asker, std::move(*page), SYNC_QUESTION_LIMIT);
    stepped = co_await std::move(storing);
  } else if (const auto* behind = std::get_if<proto::TrustReply::Behind>(&*fetched)) {
    auto giving = give_step(follow.asker, behind->newest, SYNC_QUESTION_LIMIT);
    stepped = co_await std::move(giving);
  } else {
    auto restoring = restore_step(follow.asker, SYNC_QUESTION_LIMIT);
    stepped = co_await std::move(restoring);
  }
  if (!stepped) {
    co_return std::move(stepped.error());
  }
  // Read again instead of using `newest`, since the step may have stored a later version. It is
  // raised after success alone, so after an error the old number stands.
  follow.control_known = keeper.newest_number().value_or(0);
  co_return base::ok();
}

// The single reader of the queue. It returns when the pass has an outcome, when a step fails or
// when a stop is seen.
asio::awaitable<base::Result<SyncPassOutcome>> follow_events(Follow& follow, FollowQueue& queue) {
  // Like the sources it runs beside, it sees a stop as a result: a stop that a step below took
  // is seen by asking before the next receive.
  co_await asio::this_coro::throw_if_cancelled(false);
  RulesKeeper& keeper = *follow.asker.keeper;
  for (;;) {
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    // A code means that the receive was cancelled or the queue closed, and `event` then holds
    // nothing to handle.
    auto [code, event] = co_await queue.async_receive(asio::as_tuple(asio::use_awaitable));
    if (code) {
      co_return base::Error("the rules watch stopped", base::ErrorKind::Cancelled);
    }
    if (auto* answer = std::get_if<base::Result<proto::TrustReply>>(&event)) {
      if (!*answer) {
        co_return std::move(answer->error());
      }
      auto handling = on_answer(follow, std::move(**answer));
      base::Result<std::optional<SyncPassOutcome>> handled = co_await std::move(handling);
      if (!handled) {
        co_return std::move(handled.error());
      }
      if (*handled) {
        co_return **handled;
      }
    } else if (std::holds_alternative<Tick>(event)) {
      // Noted before the reset, because afterwards an emptied keeper looks the same as one that
      // never held anything. Going from held to empty ends the pass, and the next one starts over
      // with the question whether rules are signed.
      const bool held = keeper.state()->holds_anything();
      co_await keeper.reset_if_saved_rules_gone();
      if (held && !keeper.state()->holds_anything()) {
        co_return SyncPassOutcome::RunAgain;
      }
    } else {
      auto changing = on_change(follow);
      if (base::Result<void> changed = co_await std::move(changing); !changed) {
        co_return std::move(changed.error());
      }
    }
  }
}

// Runs the reader beside the three sources and returns the reader's result. The coroutines hold
// the queue, `follow`, `answers` and `changes` by reference, so all of these must outlive the
// joined wait.
asio::awaitable<base::Result<SyncPassOutcome>>
follow_watch(Follow& follow, proto::WatchQueue<proto::TrustReply>& answers,
             base::BroadcastReceiver<std::uint64_t>& changes) {
  const auto executor = co_await asio::this_coro::executor;
  // Room for one event: a source that comes second waits in its put until the reader has taken the
  // first.
  FollowQueue queue(executor, 1);
  base::Clock& clock = *follow.asker.node.runtime.clock;
  auto following = follow_events(follow, queue);
  auto sources = pass_on_answers(answers, queue) && pass_on_ticks(clock, queue) &&
                 pass_on_changes(changes, queue);
  auto first = co_await (std::move(following) || std::move(sources));
  // Index 0 is the reader. The sources park when they run dry, so they are not expected to finish
  // first unless a stop ends them.
  if (first.index() == 0) {
    co_return std::move(std::get<0>(first));
  }
  co_return base::Error("the rules watch stopped", base::ErrorKind::Cancelled);
}

} // namespace

// Gives the wait before the next pass, doubling with the count: 0, 1, 2 and 3 retries give 1, 2, 4
// and 8 times the first wait, 4 to 8 retries stay at 16 times, and from 9 on the long wait
// applies. The cap on the exponent also keeps the shift small.
base::Clock::duration sync_retry_wait(std::uint32_t retries) {
  if (retries > 8) {
    return SYNC_LONG_RETRY_WAIT;
  }
  return SYNC_FIRST_RETRY_WAIT * (1u << std::min<std::uint32_t>(retries, 4));
}

// Judged at the present time, so the answer may change without new rules. A keeper without rules
// gives false.
bool is_network_member_device(const RulesKeeper& keeper, const proto::EndpointId& device) {
  const std::shared_ptr<const Known> known = keeper.known();
  return known && is_rules_member(*known, device, base::unix_time_ms());
}

// Runs from the first question to the end of the watch. Once a connection is open, each way out
// closes it before returning, and a stop is turned into an error result here instead of an
// exception.
asio::awaitable<base::Result<SyncPassOutcome>> rules_sync_pass(RulesAsker asker,
                                                               std::uint32_t& retry_count) {
  RulesKeeper& keeper = *asker.keeper;
  // The question whether rules are signed is put just when the keeper holds nothing. If they are
  // not, the pass ends as level without opening a watch; if they are, it goes on as for a filled
  // keeper.
  if (!keeper.state()->holds_anything()) {
    auto asking = ask_rules_signed(asker.node, asker.control, SYNC_QUESTION_LIMIT);
    base::Result<RulesSignedAnswer> answer = co_await std::move(asking);
    if (!answer) {
      co_return std::move(answer.error());
    }
    if (*answer == RulesSignedAnswer::NotKnown) {
      co_return SyncPassOutcome::InStep;
    }
  }
  auto claiming = claim_step(asker, SYNC_QUESTION_LIMIT);
  co_await std::move(claiming);
  // A stop that came during the step above reaches none of the questions below by itself.
  if (co_await base::stop_was_requested()) {
    co_return base::stop_requested_error();
  }
  // Read after the claim step, which suspends, so the watch is opened from the number kept at this
  // moment.
  const std::optional<std::uint64_t> newest = keeper.newest_number();

  auto connecting = ask_control_plane_about(asker.node, asker.control, proto::TRUST_PROTOCOL,
                                            SIGNED_RULES_TOPIC, SYNC_QUESTION_LIMIT);
  base::Result<transport::Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  if (co_await base::stop_was_requested()) {
    connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    co_return base::stop_requested_error();
  }
  proto::TrustRequest watch{proto::TrustRequest::Watch{newest}};
  auto opening = proto::open_watch<proto::TrustReply>(*connection, std::move(watch));
  base::Result<proto::WatchQueue<proto::TrustReply>> answers = co_await std::move(opening);
  if (!answers) {
    connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    co_return std::move(answers.error());
  }
  base::BroadcastReceiver<std::uint64_t> changes =
      keeper.subscribe(co_await asio::this_coro::executor);
  // `control_known` starts with the number named in the watch, or 0 if there was none.
  Follow follow{asker, retry_count, newest.value_or(0), {}, {}};
  auto following = follow_watch(follow, *answers, changes);
  base::Result<SyncPassOutcome> outcome = co_await std::move(following);
  // Closed in this order after the follow has ended, as its source reads from `answers` until
  // then.
  answers->close();
  connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  co_return outcome;
}

asio::awaitable<void> run_rules_sync_loop(std::shared_ptr<RulesKeeper> keeper,
                                          proto::EndpointId device, base::Clock& clock,
                                          RulesSyncPass pass) {
  // Whatever ends the task, a stop included, the keeper is not known to be level any more.
  struct ClearInStep {
    // Its own share of the keeper, so the destructor has a live object however the coroutine ends.
    std::shared_ptr<RulesKeeper> keeper;
    ~ClearInStep() { keeper->set_in_step(false); }
  } clear{keeper};
  // A stop is the normal end of the task: it reaches a pass as the result of the wait or the
  // question it finds, and the loop looks for it after each pass, so that a pass that goes on
  // to close its connection ends the task without an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::uint32_t retry_count = 0;
  for (;;) {
    auto passing = pass(retry_count);
    base::Result<SyncPassOutcome> outcome = co_await std::move(passing);
    // Looked at before the outcome, so a pass that was stopped does not count as a failure and
    // causes no further wait.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return;
    }
    base::Clock::duration wait{};
    bool in_step = false;
    if (!outcome) {
      client_logger().debug(fmt::runtime(WAITING_FOR_RULES), outcome.error().chain_text());
      // Taken before the count is raised below, so the first failure waits with a count of 0.
      wait = sync_retry_wait(retry_count);
    } else if (*outcome == SyncPassOutcome::RunAgain) {
      // Starts the next pass at once, without a wait and without raising the count.
      continue;
    } else if (*outcome == SyncPassOutcome::InStep) {
      wait = SYNC_IN_STEP_WAIT;
      in_step = true;
    } else {
      // The pass was told that the device is not enrolled. If the kept rules agree, the task ends
      // for good; otherwise they may just be ahead of the control plane, and it asks again after a
      // wait.
      if (!is_network_member_device(*keeper, device)) {
        co_return;
      }
      wait = SYNC_MEMBERSHIP_WAIT;
    }
    // Overrides whatever the pass left: with its watch ended, the keeper counts as level between
    // passes just after an InStep outcome.
    keeper->set_in_step(in_step);
    // Stays at the maximum instead of wrapping to 0, which would bring back the shortest wait.
    if (retry_count < std::numeric_limits<std::uint32_t>::max()) {
      ++retry_count;
    }
    if (!co_await clock.wait_for(wait)) {
      co_return;
    }
    // No tick runs between passes, so this is where a loss of the saved rules during the wait is
    // noticed, before the next pass reads the keeper.
    co_await keeper->reset_if_saved_rules_gone();
  }
}

// Binds the loop to a real pass. The keeper, the device id and the clock are taken out first,
// because `asker` is then moved into the lambda, which the loop holds until it ends and which
// hands each pass its own copy.
asio::awaitable<void> run_rules_sync_task(RulesAsker asker) {
  std::shared_ptr<RulesKeeper> keeper = asker.keeper;
  const proto::EndpointId device = asker.node.endpoint.id();
  base::Clock& clock = *asker.node.runtime.clock;
  RulesSyncPass pass = [asker = std::move(asker)](std::uint32_t& retry_count) {
    return rules_sync_pass(asker, retry_count);
  };
  auto looping = run_rules_sync_loop(std::move(keeper), device, clock, std::move(pass));
  co_await std::move(looping);
}

} // namespace quorvel::mesh
