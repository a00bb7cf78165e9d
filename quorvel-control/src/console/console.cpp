/*
 * Keeps the state of the consoles, one per device, in a Consoles value that the caller owns and
 * passes in. A link is used up by use_console_link, open_session puts a session in its place, and
 * find_session finds it again by its token. Within a session a wish is reserved, added, answered
 * by begin_answer and finish_answer, and closed by report_wish. Time comes in as a parameter, and
 * nothing here runs on a timer: limits take effect when a function is called. There is no locking
 * here either, so calls on the same Consoles must not overlap.
 */
#include "quorvel/control/console/console.h"

#include "refusals/refusal.h"

#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorvel::control {
namespace {

using proto::ControlError;
using proto::ControlErrorCode;

// Whether `span` has passed since `since`. A clock that went back measures nothing: not
// passed.
bool has_passed(ConsoleTime since, ConsoleTime now, ConsoleTime::duration span) {
  // The bound is inclusive: a limit counts as passed at exactly `span`. Testing the order first
  // also keeps the difference from being negative.
  return now >= since && now - since >= span;
}

std::string ending_text(const Session& session, std::string_view reason) {
  return fmt::format(fmt::runtime(CONSOLE_ENDED_TEXT), session.name, reason);
}

// The text is built before the reset, as it needs the session's name. References and pointers into
// the session or its wishes are dead afterwards.
std::optional<std::string> end_session(Console& console, std::string_view reason) {
  if (!console.session) {
    return std::nullopt;
  }
  std::string text = ending_text(*console.session, reason);
  console.session.reset();
  return text;
}

// Only tells whether a limit has passed; the session stays in place until check_session or a newer
// session ends it.
bool is_session_gone(const Session& session, ConsoleTime now) {
  return has_passed(session.begun, now, proto::CONSOLE_SESSION_LIFETIME) ||
         has_passed(session.used, now, proto::CONSOLE_SESSION_IDLE);
}

// Fetching a wish starts its window anew: asked at 0 s and fetched at 20 s, it is counted from 20
// s.
ConsoleTime window_start(const Wish& wish) {
  return wish.fetched.value_or(wish.asked);
}

bool is_window_over(const Wish& wish, ConsoleTime now) {
  return has_passed(window_start(wish), now, WISH_ANSWER_WINDOW);
}

template <class State> bool is_in(const Wish& wish) {
  return std::holds_alternative<State>(wish.state.value);
}

// The pointer leads into `session.wishes` and must not be kept across add_wish or the end of the
// session.
Wish* find_wish(Session& session, std::uint64_t id) {
  const auto found = std::find_if(session.wishes.begin(), session.wishes.end(),
                                  [id](const Wish& wish) { return wish.id == id; });
  return found != session.wishes.end() ? &*found : nullptr;
}

} // namespace

Consoles make_consoles(std::uint64_t now_ms, const RandomSource& random) {
  std::array<std::uint8_t, 2> bits{};
  std::uint64_t low = 0;
  if (base::Result<void> drawn = random(bits); drawn) {
    low = ((std::uint64_t{bits[0]} << 8) | bits[1]) & 0x3ff;
  } else {
    base::log::Logger("quorvel_control::console")
        .warn(fmt::runtime(NO_RANDOMNESS_FOR_WISHES), drawn.error().chain_text());
  }
  // The start time takes the upper bits and ten random bits the lower. With `now_ms` 1000 and
  // bytes 0x07 and 0xff, `low` is 1023 and the start 1024000 + 1023 = 1025023, so the first wish
  // gets 1025024. A later start begins above the numbers given out before, as long as the clock
  // moves on and wishes average fewer than 1024 per millisecond. Without randomness `low` is 0 and
  // numbering still works.
  return Consoles{{}, (now_ms << 10) + low};
}

LinkMatch use_console_link(Consoles& consoles, const proto::ConsoleKey& secret, ConsoleTime now) {
  // Consoles hold digests, so the secret is digested once and compared in that form.
  const proto::ConsoleKey key = proto::console_link_digest(secret);
  for (auto& [device, console] : consoles.all) {
    if (console.link && console.link->key == key) {
      const ConsoleTime set_at = console.link->set_at;
      // A link opens at most once, whether or not it is still fresh.
      console.link.reset();
      const bool fresh = !has_passed(set_at, now, CONSOLE_LINK_LIFETIME);
      return {fresh ? LinkUse::Opens : LinkUse::TooOld, device};
    }
    // Matches the link that opened the console's latest session. Clearing it means that a second
    // try is reported once; further tries get the default result, like an unknown link.
    if (console.used_link == key) {
      console.used_link.reset();
      return {LinkUse::TriedAgain, device};
    }
  }
  return {};
}

std::optional<std::string> open_session(Console& console, const proto::ConsoleKey& used_link,
                                        Session session) {
  std::optional<std::string> replaced;
  // The old session goes with its wishes, and its ending text is returned so that the caller can
  // pass it on.
  if (console.session) {
    replaced = end_session(console, OPENED_AGAIN);
  }
  console.used_link = used_link;
  console.session = std::move(session);
  return replaced;
}

std::optional<FoundSession> find_session(Consoles& consoles, const proto::ConsoleKey& secret,
                                         ConsoleTime now) {
  const proto::ConsoleKey token = proto::console_link_digest(secret);
  for (auto& [device, console] : consoles.all) {
    if (console.session && console.session->token == token) {
      // A session past its limits is not handed out, but it is left for check_session, which ends
      // it with the fitting reason.
      if (is_session_gone(*console.session, now)) {
        return std::nullopt;
      }
      return FoundSession{device, &*console.session};
    }
  }
  return std::nullopt;
}

bool is_pending(const Wish& wish, ConsoleTime now) {
  // An answer under way holds the wish even when its window has closed meanwhile.
  if (wish.answering) {
    return true;
  }
  if (is_in<proto::WishState::Waiting>(wish)) {
    return !is_window_over(wish, now);
  }
  if (is_in<proto::WishState::Making>(wish)) {
    // The hold is counted from the yes and ends by itself, so a change whose outcome is never
    // reported does not block the session for good. Testing `yes` first guards the dereference.
    return !wish.yes || !has_passed(*wish.yes, now, WISH_MAKING_HOLD);
  }
  return false;
}

std::vector<std::uint64_t> expire_wishes(Session& session, ConsoleTime now) {
  std::vector<std::uint64_t> expired;
  for (Wish& wish : session.wishes) {
    // Wishes being answered are passed over, so an answer begun in time can still be finished.
    if (is_in<proto::WishState::Waiting>(wish) && !wish.answering && is_window_over(wish, now)) {
      wish.state.value = proto::WishState::NoAnswer{};
      expired.push_back(wish.id);
    }
  }
  return expired;
}

bool is_answer_time_over(const Wish& wish, ConsoleTime now) {
  return is_window_over(wish, now);
}

// The order decides the reason given: a session past both limits is ended for its age. `expired`
// is written only when neither limit has passed, and before the standing is looked at, so it is
// filled even when the session then ends for its standing.
std::optional<std::string> check_session(Console& console, ConsoleTime now,
                                         SessionStanding standing,
                                         std::vector<std::uint64_t>* expired) {
  if (!console.session) {
    return std::nullopt;
  }
  Session& session = *console.session;
  if (has_passed(session.begun, now, proto::CONSOLE_SESSION_LIFETIME)) {
    return end_session(console, OPEN_FOR_8_HOURS);
  }
  if (has_passed(session.used, now, proto::CONSOLE_SESSION_IDLE)) {
    return end_session(console, UNUSED_FOR_30_MINUTES);
  }
  std::vector<std::uint64_t> gone = expire_wishes(session, now);
  if (expired != nullptr) {
    *expired = std::move(gone);
  }
  if (!standing.device_is_admin) {
    return end_session(console, DEVICE_NOT_ADMIN);
  }
  if (!standing.network_has_website) {
    return end_session(console, NETWORK_WITHOUT_WEBSITE);
  }
  return std::nullopt;
}

// A session has one open wish at a time, whether merely reserved or still pending. The reservation
// must be followed by add_wish or abandon_wish, or later calls are refused as Busy. An abandoned
// number is not given out again.
base::Result<std::uint64_t> reserve_wish(Consoles& consoles, Session& session, ConsoleTime now) {
  const bool held_back = session.asking.has_value() ||
                         std::any_of(session.wishes.begin(), session.wishes.end(),
                                     [now](const Wish& wish) { return is_pending(wish, now); });
  if (held_back) {
    return refusal(ControlErrorCode::Busy, WAIT_FOR_THE_ANSWER);
  }
  const std::uint64_t number = ++consoles.last;
  session.asking = number;
  return number;
}

void add_wish(Session& session, std::vector<proto::WishChange> changes, ConsoleTime now,
              std::uint64_t now_ms) {
  if (!session.asking) {
    return;
  }
  Wish wish;
  wish.id = *session.asking;
  wish.changes = std::move(changes);
  wish.asked = now;
  wish.asked_ms = now_ms;
  session.asking.reset();
  session.wishes.push_back(std::move(wish));
  // The oldest wishes drop out first; later calls with their ids find nothing.
  while (session.wishes.size() > MAX_SESSION_WISHES) {
    session.wishes.pop_front();
  }
}

void abandon_wish(Session& session) {
  session.asking.reset();
}

base::Result<Session*> answering_session(Consoles& consoles, const proto::EndpointId& device,
                                         ConsoleTime now) {
  const auto found = consoles.all.find(device);
  // An unknown device, a console without a session and a session past its limits get the same
  // refusal.
  if (found == consoles.all.end() || !found->second.session ||
      is_session_gone(*found->second.session, now)) {
    return refusal(ControlErrorCode::NotFound, NO_CONSOLE_OPEN);
  }
  return &*found->second.session;
}

bool is_session_open(const Session& session, ConsoleTime now) {
  return !is_session_gone(session, now);
}

// On success the wish is marked as being answered, and finish_answer or abandon_answer must
// follow; until then is_pending holds and no new wish can be reserved. NoAnswer is tested before
// the general state check, so a wish that ran out is not reported as answered already. The window
// is tested here too, as expire_wishes may not have run since it closed.
base::Result<void> begin_answer(Session& session, std::uint64_t id, ConsoleTime now) {
  Wish* wish = find_wish(session, id);
  if (wish == nullptr) {
    return refusal(ControlErrorCode::NotFound, proto::NO_SUCH_WISH);
  }
  if (is_in<proto::WishState::NoAnswer>(*wish)) {
    return refusal(ControlErrorCode::Invalid, proto::WISH_TIMED_OUT);
  }
  if (!is_in<proto::WishState::Waiting>(*wish)) {
    return refusal(ControlErrorCode::Invalid, proto::WISH_ANSWERED_ALREADY);
  }
  if (wish->answering) {
    return refusal(ControlErrorCode::Busy, proto::WISH_ANSWER_ON_ITS_WAY);
  }
  if (is_window_over(*wish, now)) {
    return refusal(ControlErrorCode::Invalid, proto::WISH_TIMED_OUT);
  }
  wish->answering = true;
  return {};
}

std::optional<std::string> finish_answer(Console& console, std::uint64_t id, WishReply reply,
                                         ConsoleTime now) {
  // The session may have ended, or the wish dropped out, since begin_answer; the answer then has
  // no effect.
  if (!console.session) {
    return std::nullopt;
  }
  Session& session = *console.session;
  Wish* wish = find_wish(session, id);
  if (wish == nullptr) {
    return std::nullopt;
  }
  wish->answering = false;
  if (reply == WishReply::Yes) {
    wish->state.value = proto::WishState::Making{};
    wish->yes = now;
    // Only noes in a row count: after no, no, yes, no the count is 1.
    session.nos = 0;
    return std::nullopt;
  }
  wish->state.value = proto::WishState::No{};
  if (++session.nos >= MAX_NOS_IN_A_ROW) {
    return end_session(console, proto::CONSOLE_ENDED_BY_NOS);
  }
  return std::nullopt;
}

// The state is left as it was, so a waiting wish can be answered again while its window is open.
void abandon_answer(Session& session, std::uint64_t id) {
  if (Wish* wish = find_wish(session, id); wish != nullptr) {
    wish->answering = false;
  }
}

base::Result<void> report_wish(Session& session, std::uint64_t id, const WishOutcome& outcome) {
  Wish* wish = find_wish(session, id);
  if (wish == nullptr) {
    return refusal(ControlErrorCode::NotFound, proto::NO_SUCH_WISH);
  }
  // Only a wish that got its yes can be given an outcome. Once that has replaced Making with
  // another state, a second report is refused. The making hold is not checked, so a late report is
  // still accepted.
  if (!is_in<proto::WishState::Making>(*wish)) {
    return refusal(ControlErrorCode::Invalid, proto::WISH_NOT_MADE_WITHOUT_YES);
  }
  std::visit([wish](const auto& final_state) { wish->state.value = final_state; }, outcome);
  return {};
}

} // namespace quorvel::control
