/*
 * Carries out a wish as long as its shown plan still holds. make_wish plans the changes again from
 * the current rules, refuses when that plan no longer matches the shown one, and then takes one of
 * three paths: asking devices to update, setting the update channel, or signing a changed rules
 * draft. The signing path compares the plans once more inside the draft step, so the check is made
 * on the draft about to be signed. Refusals come back as errors, while trouble with an update, the
 * channel or a ticket is put in the WishOutcome.
 */
#include "quorvel/mesh/website/wish_making.h"

#include "quorvel/mesh/control_client/admin_requests.h"
#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/client/trust_control_client.h"
#include "quorvel/mesh/rules/ticket_text.h"
#include "quorvel/mesh/website/wish_text.h"

#include "quorvel/crypto/random.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using proto::WishChange;

constexpr std::string_view CUT_MARK = "...";

// The marker of an attempt whose plan is not the one the admin saw.
struct PlanDiffers {
  friend bool operator==(const PlanDiffers&, const PlanDiffers&) = default;
};

base::Error told(std::string_view text) {
  return base::Error(std::string(text), base::ErrorKind::InvalidInput);
}

// The text is a run-time format, so placeholders that do not fit the arguments make fmt throw
// instead of failing the build.
void log_event(base::log::Level level, std::string_view text, const auto&... args) {
  base::log::write(level, WISH_LOG_TARGET, fmt::format(fmt::runtime(text), args...));
}

// An empty text adds nothing, so that a request whose summary is empty leaves no double space.
void add_after_space(std::string& done, std::string_view text) {
  if (text.empty()) {
    return;
  }
  done += ' ';
  done += text;
}

// Asks change by change and stops at the first failure. What earlier changes reported stays in
// `done` beside `failure`. A change that is not an Update would make std::get throw, so make_wish
// tests the whole list first.
asio::awaitable<WishOutcome> ask_updates(const WishSession& session, const proto::AskedWish& wish) {
  WishOutcome outcome;
  for (const WishChange& change : wish.changes) {
    const auto& update = std::get<WishChange::Update>(change.value);
    std::vector<std::string> ids;
    for (const EndpointId& id : update.devices) {
      ids.push_back(base::to_hex(id.bytes()));
    }
    auto asking = session.update_devices(std::move(ids));
    base::Result<UpdateOutcome> asked = co_await std::move(asking);
    if (!asked) {
      log_event(base::log::Level::Warn, STARTING_UPDATES, asked.error().chain_text());
      outcome.failure = std::string(COULD_NOT_ASK_UPDATES);
      break;
    }
    add_after_space(outcome.done, shorten_display_text(asked->summary, MAX_UPDATE_TEXT_CHARS));
    for (const std::string& line : asked->lines) {
      // The line is shortened before it becomes a sentence, so the full stop survives the cut. A
      // line that was cut ends in "..." and gets no further dot.
      add_after_space(outcome.done,
                      make_wish_sentence(shorten_display_text(line, MAX_UPDATE_TEXT_CHARS)));
    }
  }
  outcome.done = cut_answer_text(proto::trim_white_space(outcome.done));
  co_return outcome;
}

// Looks at the first change alone, which is enough because make_wish comes here only with a wish
// of exactly one change, an UpdateChannel.
asio::awaitable<WishOutcome> set_channel(const WishSession& session, const proto::AskedWish& wish) {
  const auto& wished = std::get<WishChange::UpdateChannel>(wish.changes.front().value);
  WishOutcome outcome;
  auto setting = session.set_update_channel(wished.channel);
  base::Result<void> set = co_await std::move(setting);
  if (!set) {
    log_event(base::log::Level::Warn, SETTING_CHANNEL_OF_WISH, wish.id, set.error().chain_text());
    outcome.failure = std::string(CHANNEL_NOT_TAKEN);
    co_return outcome;
  }
  switch (wished.channel) {
  case proto::UpdateChannel::Stable:
    outcome.done = std::string(STABLE_CHANNEL) + ".";
    break;
  case proto::UpdateChannel::Dev:
    outcome.done = std::string(DEV_CHANNEL) + ".";
    break;
  }
  co_return outcome;
}

asio::awaitable<base::Result<WishOutcome>>
sign_changes(const WishSession& session, const proto::AskedWish& wish, const WishPlan& shown) {
  // Drawn once, so that every attempt writes the same invitations and keys.
  std::vector<Bytes32> secrets(wish.changes.size());
  for (Bytes32& secret : secrets) {
    crypto::random_bytes(secret);
  }
  const EndpointId self = session.asker.keeper->device();
  // Written by the step and read after signing, so it must outlive the step. A repeated attempt
  // replaces the descriptions of the one before.
  std::vector<ChangeDescription> described;
  // The step captures this coroutine's locals by reference. They stay in its frame while the
  // signing is awaited. The draft is replaced only after the comparison has passed, so a refused
  // attempt leaves it as it was.
  DraftChange step = [&](RulesDraft& draft) -> base::Result<void> {
    PlannedWish planned =
        plan_wish(make_wish_context(draft, shown.let_in, self), wish.changes, secrets);
    // The problem is tested apart from same_plan because two plans with the same problem count as
    // the same, and such a plan must not be signed.
    if (planned.plan.problem || !same_plan(planned.plan, shown, wish.changes)) {
      return told(NETWORK_CHANGED).with_reason(PlanDiffers{});
    }
    draft = std::move(planned.draft);
    described = std::move(planned.changes);
    return {};
  };
  auto signing = run_signed_draft_change(session.asker, session.limit, std::move(step));
  base::Result<bool> signed_change = co_await std::move(signing);
  if (!signed_change) {
    // The marker tells a changed plan from other failures: it needs no log entry and has its own
    // answer.
    if (signed_change.error().reason<PlanDiffers>() != nullptr) {
      co_return told(NETWORK_CHANGED);
    }
    log_event(base::log::Level::Warn, SIGNING_WISH, wish.id, signed_change.error().chain_text());
    co_return told(CHANGE_NOT_TAKEN);
  }
  if (!*signed_change) {
    co_return told(NEEDS_SIGNED_RULES);
  }

  // From here on the change is signed, so a failed ticket is noted in the outcome instead of being
  // returned as an error that would hide the change.
  WishOutcome outcome;
  TrustControlClient client(session.asker);
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(session.limit);
  std::vector<std::string> afters;
  for (const ChangeDescription& change : described) {
    if (!change.after.empty()) {
      afters.push_back(change.after);
    }
    if (!change.ticket) {
      continue;
    }
    auto making =
        ticket_for_signed_invite(change.ticket->secret, limit, client, *session.asker.keeper);
    base::Result<proto::JoinTicket> ticket = co_await std::move(making);
    base::Result<std::string> text =
        ticket ? encode_join_ticket(*ticket) : base::Result<std::string>(ticket.error());
    if (!text) {
      log_event(base::log::Level::Warn, MAKING_TICKET_FOR_WISH, wish.id, text.error().chain_text());
      outcome.failure = std::string(TICKETS_NOT_MADE);
      // One failed ticket does not keep the later ones from being made.
      continue;
    }
    outcome.tickets.push_back({change.ticket->caption, change.ticket->command_prefix + *text});
  }
  std::string done;
  for (const std::string& after : afters) {
    done += done.empty() ? after : " " + after;
  }
  outcome.done = cut_answer_text(done);
  co_return outcome;
}

} // namespace

// The limit counts bytes, mark included. Were it 10, a longer text would be cut at byte 7. If a
// character began at byte 6 and ran on into byte 7, the cut would move back to 6 and the result
// would have 9 bytes.
std::string cut_answer_text(std::string_view text) {
  if (text.size() <= MAX_ANSWER_BYTES) {
    return std::string(text);
  }
  std::size_t end = MAX_ANSWER_BYTES - CUT_MARK.size();
  // Back over continuation bytes to the start of the character that the cut would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
    --end;
  }
  return std::string(text.substr(0, end)) + std::string(CUT_MARK);
}

// The returned function shares ownership of the client. Its coroutine reads the client from the
// function object, so that object must live until the awaited call ends.
UpdateChosenDevices update_devices_through(std::shared_ptr<const VersionClient> client) {
  return [client = std::move(client)](
             std::vector<std::string> devices) -> asio::awaitable<base::Result<UpdateOutcome>> {
    auto updating = update_devices(client, std::move(devices));
    co_return co_await std::move(updating);
  };
}

// The channel that control answers with is dropped, and callers learn only success or the error.
// As above, the function object must outlive the call because `asker` and `limit` live in it.
SetUpdateChannel update_channel_on_control(RulesAsker asker, base::Clock::duration limit) {
  return [asker = std::move(asker),
          limit](proto::UpdateChannel channel) -> asio::awaitable<base::Result<void>> {
    auto changing = change_update_channel(ControlTarget{asker.node, asker.control, limit}, channel);
    base::Result<proto::UpdateChannel> changed = co_await std::move(changing);
    if (!changed) {
      co_return std::move(changed.error());
    }
    co_return base::ok();
  };
}

// The parameters are taken by value and so live in this coroutine's frame, which keeps the
// references given to the awaited helpers valid.
asio::awaitable<base::Result<WishOutcome>> make_wish(WishSession session, proto::AskedWish wish,
                                                     WishPlan shown) {
  if (shown.problem) {
    co_return told(NOT_ASKED);
  }
  // The devices of the shown plan are passed as the waiting list, so that devices which came or
  // went since then do not make the new plan differ.
  auto previewing = preview_wish(session.asker, session.limit, wish, shown.let_in);
  base::Result<WishPlan> fresh = co_await std::move(previewing);
  if (!fresh) {
    log_event(base::log::Level::Debug, READING_RULES_FOR_WISH, fresh.error().chain_text());
    co_return told(CANNOT_READ_RULES);
  }
  if (fresh->problem) {
    co_return told(*fresh->problem);
  }
  if (!same_plan(*fresh, shown, wish.changes)) {
    co_return told(NETWORK_CHANGED);
  }
  // all_of is also true for an empty list, but preview_wish has already given an empty wish a
  // problem.
  const bool all_updates = std::ranges::all_of(wish.changes, [](const WishChange& change) {
    return std::holds_alternative<WishChange::Update>(change.value);
  });
  if (all_updates) {
    co_return co_await ask_updates(session, wish);
  }
  if (wish.changes.size() == 1 &&
      std::holds_alternative<WishChange::UpdateChannel>(wish.changes.front().value)) {
    co_return co_await set_channel(session, wish);
  }
  co_return co_await sign_changes(session, wish, shown);
}

} // namespace quorvel::mesh
