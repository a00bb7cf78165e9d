/*
 * Carries a wish from the asking console session to the admin's device and brings the answer back.
 * A session asks and is given a number, the device fetches the wish and answers yes or no, then
 * reports it done or failed, while the session follows its state. All of them share the consoles
 * in ConsoleState, guarded by its mutex, which is released before each co_await. Whatever was
 * looked up under the lock must therefore be looked up again after a wait. Asking and answering
 * write their activity record before the step counts, so a failed record stops them.
 */
#include "quorvel/control/console/console_wishes.h"

#include "console/console_steps.h"
#include "server/admin_support.h"

#include "quorvel/control/console/console_wish_checks.h"
#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/people/store/people.h"
#include "quorvel/control/server/device_checks.h"

#include "quorvel/proto/typed_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace console_steps;
using proto::ConsoleReply;
using proto::ControlErrorCode;

// The device's session when its token is still `token`.
Session* session_of(ConsoleState& state, const proto::EndpointId& device,
                    const proto::ConsoleKey& token) {
  // The caller holds the mutex, and the pointer is good only until it lets go. Comparing the token
  // tells a session from a later one on the same device, which matters after a wait.
  const auto found = state.consoles.all.find(device);
  if (found == state.consoles.all.end() || !found->second.session ||
      found->second.session->token != token) {
    return nullptr;
  }
  return &*found->second.session;
}

// Null when the session has no wish of that number. The pointer leads into the session's own list,
// so it must not be kept across a change to that list or an unlock.
Wish* wish_of(Session& session, std::uint64_t id) {
  const auto found = std::find_if(session.wishes.begin(), session.wishes.end(),
                                  [id](const Wish& wish) { return wish.id == id; });
  return found != session.wishes.end() ? &*found : nullptr;
}

std::string wish_label(std::uint64_t id) {
  return fmt::format(fmt::runtime(WISH_LABEL), id);
}

// What the checks of a wish of several changes read, on the store's strand.
struct SoleChangeRead {
  // Owns its data, because it is handed from the store's strand back to the waiting coroutine;
  // SoleChangeFacts then merely views it.
  std::vector<proto::User> people;
  std::vector<proto::Waiting> waiting;
};

// The refusal of the first change that fails its checks, or of a change that must come alone.
asio::awaitable<std::optional<ConsoleReply>>
check_wish(ConsoleParts parts, const DeviceRow& admin, std::shared_ptr<const mesh::Known> known,
           const std::vector<proto::WishChange>& changes) {
  // No reply means that the wish passed. `known` must not be null, since the loop below
  // dereferences it; answer_ask_wish turns that case away beforehand.
  if (changes.empty() || changes.size() > proto::MAX_WISH_CHANGES) {
    co_return refused(ControlErrorCode::Invalid,
                      fmt::format(fmt::runtime(proto::WISH_CHANGE_COUNT), proto::MAX_WISH_CHANGES));
  }
  for (const proto::WishChange& change : changes) {
    base::Result<void> checked = check_wish_change_texts(change);
    if (checked) {
      checked = check_wished_rule_source(change, *known);
    }
    if (!checked) {
      co_return refused_for(checked.error());
    }
  }
  // A lone change cannot break the rule about coming alone, so the store is not read for it.
  if (changes.size() < 2) {
    co_return std::nullopt;
  }
  // Captures copies of the network and the shared pointer, so the signed rules stay alive while
  // the read runs on the store. Both lists are read in one call and so belong to the same moment.
  auto read = [network = admin.network, known,
               now = now_ms(parts.clock)](Store& store) -> base::Result<SoleChangeRead> {
    base::Result<std::vector<UserRow>> users = list_users(store, network);
    if (!users) {
      return std::unexpected(std::move(users.error()));
    }
    base::Result<std::vector<proto::Waiting>> waiting =
        list_waiting_devices(store, network, known.get(), now);
    if (!waiting) {
      return std::unexpected(std::move(waiting.error()));
    }
    SoleChangeRead facts;
    for (UserRow& row : *users) {
      facts.people.push_back(std::move(row.user));
    }
    facts.waiting = std::move(*waiting);
    return facts;
  };
  base::Result<SoleChangeRead> facts = co_await on_store(parts.store, std::move(read));
  if (!facts) {
    co_return refused_for(facts.error());
  }
  // The facts are views into `facts` and `known`, which live in this coroutine until the call
  // returns.
  if (find_sole_change(changes, SoleChangeFacts{facts->people, facts->waiting, known.get()})) {
    co_return refused(ControlErrorCode::Invalid, proto::WISH_ASKED_ALONE);
  }
  co_return std::nullopt;
}

// The state that `Follow` reports: a waiting wish whose answer time is over reads NoAnswer.
proto::WishState followed_state(const Wish& wish, ConsoleTime now) {
  // Works out the state without changing the wish. This covers a wish whose time runs out between
  // the expiry pass and this reading: it is still stored as Waiting but is reported as NoAnswer.
  if (std::holds_alternative<proto::WishState::Waiting>(wish.state.value) &&
      is_answer_time_over(wish, now)) {
    return proto::WishState{proto::WishState::NoAnswer{}};
  }
  return wish.state;
}

asio::awaitable<ConsoleReply> report_made(std::shared_ptr<ConsoleState> state,
                                          const DeviceRow& admin, std::uint64_t id,
                                          WishOutcome outcome) {
  const ConsoleTime now = state->parts.clock.now();
  std::string text;
  std::visit(
      [&text](auto& reported) {
        // Cut first, then trimmed, so white space left at the cut goes too and the result stays
        // within the limit. The same text is put back into the outcome, so the stored report and
        // the activity record agree.
        text = std::string(
            proto::trim_white_space(first_characters(reported.text, MAX_WISH_REPORT_CHARS)));
        reported.text = text;
      },
      outcome);
  std::string network;
  {
    // The block ends the lock before the record is awaited. The network is copied out because the
    // session may be gone by then.
    std::lock_guard lock(state->mu);
    base::Result<Session*> session = answering_session(state->consoles, admin.device.id, now);
    if (!session) {
      co_return refused_for(session.error());
    }
    if (base::Result<void> reported = report_wish(**session, id, outcome); !reported) {
      co_return refused_for(reported.error());
    }
    network = (*session)->network_id;
  }
  const std::string label = wish_label(id);
  // A wish that was made is recorded by its label alone; a failed one also carries the reported
  // text.
  std::string activity = std::holds_alternative<proto::WishAnswer::Done>(outcome)
                             ? fmt::format(fmt::runtime(WISH_MADE_TEXT), label)
                             : fmt::format(fmt::runtime(WISH_FAILED_TEXT), label, text);
  asio::awaitable<void> recording =
      record(state->parts, std::move(network), admin.device, std::move(activity));
  // The report is already stored at this point. A failure to record it is only warned about, so
  // the device still gets Done, unlike with a yes or no.
  co_await std::move(recording);
  co_return done();
}

// Works in three steps: begin_answer under the lock, the activity record without it, then
// finish_answer under the lock again. The reply takes effect only in the last step, so no yes or
// no counts without its record.
asio::awaitable<ConsoleReply> answer_yes_or_no(std::shared_ptr<ConsoleState> state,
                                               const DeviceRow& admin, std::uint64_t id,
                                               WishReply reply) {
  const proto::EndpointId device = admin.device.id;
  proto::ConsoleKey token{};
  std::string network;
  {
    std::lock_guard lock(state->mu);
    base::Result<Session*> session =
        answering_session(state->consoles, device, state->parts.clock.now());
    if (!session) {
      co_return refused_for(session.error());
    }
    if (base::Result<void> begun = begin_answer(**session, id, state->parts.clock.now()); !begun) {
      co_return refused_for(begun.error());
    }
    // Remembered to recognise the same session after the wait; the device alone would also match a
    // session opened meanwhile.
    token = (*session)->token;
    network = (*session)->network_id;
  }
  const std::string_view words = reply == WishReply::Yes ? SAID_YES_TEXT : SAID_NO_TEXT;
  asio::awaitable<base::Result<void>> recording = record_control_activity(
      state->parts.store, state->parts.clock, state->parts.identity, network, admin.device,
      fmt::format(fmt::runtime(words), wish_label(id)));
  // The result is kept rather than returned at once, because a failed record still has to release
  // the answer begun above.
  base::Result<void> recorded = co_await std::move(recording);

  std::optional<std::string> ended;
  std::optional<Session> gone;
  {
    std::lock_guard lock(state->mu);
    Session* session = session_of(*state, device, token);
    // The session can end or be replaced while the record is written. If the record failed as
    // well, that error is the one reported.
    if (session == nullptr) {
      co_return recorded ? refused(ControlErrorCode::NotFound, proto::CONSOLE_ENDED)
                         : refused_for(recorded.error());
    }
    if (wish_of(*session, id) == nullptr) {
      co_return recorded ? refused(ControlErrorCode::NotFound, proto::NO_SUCH_WISH)
                         : refused_for(recorded.error());
    }
    // The answer was begun but has no record, so it is abandoned and finish_answer is not reached.
    if (!recorded) {
      abandon_answer(*session, id);
      co_return refused_for(recorded.error());
    }
    // The lookup by index cannot create an entry here, since session_of has just found this
    // device's session under the same lock.
    Console& console = state->consoles.all[device];
    // Copied before finish_answer, which can end the session; the records below need its name,
    // network and wishes as they were.
    Session before = *session;
    ended = finish_answer(console, id, reply, state->parts.clock.now());
    if (ended) {
      // The copy dates from before the answer, so the refused wish is marked No by hand. Otherwise
      // record_ended would count it among the wishes left waiting.
      wish_of(before, id)->state.value = proto::WishState::No{};
      gone = std::move(before);
      // The entry stays while it still holds a link or a used link. After the erase `console` and
      // `session` dangle, so nothing below may use them.
      if (!console.link && !console.used_link) {
        state->consoles.all.erase(device);
      }
    }
  }
  // Logging and recording happen after the unlock, from the copy in `gone`, which is set whenever
  // `ended` is. No acting device is named for this record.
  if (ended) {
    console_logger()
        .with("by", gone->name)
        .with("why", std::string(proto::CONSOLE_ENDED_BY_NOS))
        .info("{}", CONSOLE_ENDED_LOG);
    asio::awaitable<void> recording =
        record_ended(state->parts, *gone, std::nullopt, std::move(*ended));
    co_await std::move(recording);
  }
  co_return done();
}

} // namespace

asio::awaitable<void> record_expired_wishes(ConsoleParts parts, std::string network,
                                            std::string name, std::vector<std::uint64_t> expired) {
  // Records one after another, in the order given; an empty list does nothing. Parts and network
  // are copied for each record because the next round needs them again.
  for (const std::uint64_t id : expired) {
    std::string text = fmt::format(fmt::runtime(WISH_EXPIRED_TEXT), id, name);
    console_logger().with("network", network).info("{}", text);
    asio::awaitable<void> recording = record(parts, network, std::nullopt, std::move(text));
    co_await std::move(recording);
  }
}

// Run before the asking, checking, fetching and answering of wishes, so that each starts from
// settled states. Without a session it does nothing.
asio::awaitable<void> expire_unanswered_wishes(std::shared_ptr<ConsoleState> state,
                                               proto::EndpointId device) {
  std::vector<std::uint64_t> expired;
  std::string network;
  std::string name;
  {
    std::lock_guard lock(state->mu);
    const auto found = state->consoles.all.find(device);
    if (found == state->consoles.all.end() || !found->second.session) {
      co_return;
    }
    Session& session = *found->second.session;
    // Wishes are expired under the lock and recorded after it. The ids are taken out here so that
    // each expiry is recorded by the call that caused it, and the names are copied because the
    // session may not last.
    expired = expire_wishes(session, state->parts.clock.now());
    network = session.network_id;
    name = session.name;
  }
  asio::awaitable<void> recording =
      record_expired_wishes(state->parts, std::move(network), std::move(name), std::move(expired));
  co_await std::move(recording);
}

// Everything that can refuse the wish runs before a number is reserved. The number is then
// reserved, written to the activity record and only afterwards turned into a wish that the device
// can fetch.
asio::awaitable<ConsoleReply> answer_ask_wish(std::shared_ptr<ConsoleState> state,
                                              proto::ConsoleRequest::AskWish ask) {
  // Asking counts as use of the session, unlike answer_check_wish, which passes false.
  asio::awaitable<SessionAdmin> checking = session_admin(state, ask.session, true);
  SessionAdmin checked = co_await std::move(checking);
  if (!checked.admin) {
    co_return std::move(checked.otherwise);
  }
  const DeviceRow& admin = *checked.admin;
  ConsoleParts parts = state->parts;
  auto read_rules = [network = admin.network](Store& store) {
    return load_known_rules(store, network);
  };
  base::Result<std::shared_ptr<const mesh::Known>> known =
      co_await on_store(parts.store, std::move(read_rules));
  if (!known) {
    co_return refused_for(known.error());
  }
  // The read can succeed and still give a null pointer, which means that the network has no signed
  // rules. Stopping here also keeps check_wish from dereferencing null.
  if (!*known) {
    co_return refused(ControlErrorCode::Forbidden, proto::WISHES_NEED_SIGNED_RULES);
  }
  asio::awaitable<std::optional<ConsoleReply>> checking_wish =
      check_wish(parts, admin, *known, ask.changes);
  if (std::optional<ConsoleReply> refusal = co_await std::move(checking_wish)) {
    co_return std::move(*refusal);
  }
  asio::awaitable<void> expiring = expire_unanswered_wishes(state, admin.device.id);
  co_await std::move(expiring);
  auto read_devices = [network = admin.network, now = now_ms(parts.clock)](Store& store) {
    return list_devices(store, network, now);
  };
  base::Result<std::vector<proto::Device>> devices =
      co_await on_store(parts.store, std::move(read_devices));
  if (!devices) {
    co_return refused_for(devices.error());
  }
  // Must come before add_wish, which takes the changes away by move. The device list serves only
  // to put names in the text.
  const std::string text = describe_wish(*devices, ask.changes);

  // Sessions are stored under the digest of the secret, so the request's secret has to be digested
  // before it can be compared.
  const proto::ConsoleKey token = proto::console_link_digest(ask.session);
  std::uint64_t number = 0;
  {
    std::lock_guard lock(state->mu);
    // Several waits lie between the session check and this point, so the session is looked up
    // anew, and a vanished one answers Closed.
    Session* session = session_of(*state, admin.device.id, token);
    if (session == nullptr) {
      co_return closed();
    }
    base::Result<std::uint64_t> reserved =
        reserve_wish(state->consoles, *session, parts.clock.now());
    if (!reserved) {
      co_return refused_for(reserved.error());
    }
    number = *reserved;
  }
  asio::awaitable<base::Result<void>> recording =
      record_control_activity(parts.store, parts.clock, parts.identity, admin.network, admin.device,
                              fmt::format(fmt::runtime(WISH_ASKED_TEXT), number, text));
  // The record already names the number, which is why it had to be reserved first. The lock is not
  // held during this wait.
  base::Result<void> recorded = co_await std::move(recording);
  {
    std::lock_guard lock(state->mu);
    Session* session = session_of(*state, admin.device.id, token);
    if (session == nullptr) {
      co_return recorded ? closed() : refused_for(recorded.error());
    }
    // The session now holds a different number or none, so this request's reservation is no longer
    // the current one and must not be turned into a wish or abandoned.
    if (session->asking != number) {
      co_return closed();
    }
    if (!recorded) {
      // Gives up the reservation, since a wish without a record must not reach the device.
      abandon_wish(*session);
      co_return refused_for(recorded.error());
    }
    add_wish(*session, std::move(ask.changes), parts.clock.now(), parts.clock.unix_time_ms());
  }
  console_logger()
      .with("by", admin.device.name)
      .with("id", std::to_string(number))
      .info("{}", WISH_WAITS_LOG);
  co_return ConsoleReply{ConsoleReply::Asked{number}};
}

// The session's way of following a wish. An unknown number gets the same Closed as a session that
// is gone, so the reply does not tell the two apart.
asio::awaitable<ConsoleReply> answer_check_wish(std::shared_ptr<ConsoleState> state,
                                                proto::ConsoleRequest::CheckWish check) {
  asio::awaitable<SessionAdmin> checking = session_admin(state, check.session, false);
  SessionAdmin checked = co_await std::move(checking);
  if (!checked.admin) {
    co_return std::move(checked.otherwise);
  }
  const proto::EndpointId device = checked.admin->device.id;
  asio::awaitable<void> expiring = expire_unanswered_wishes(state, device);
  co_await std::move(expiring);
  // Held until the reply is built, as `session` and `wish` point into the shared state; no
  // co_await may be added below.
  std::lock_guard lock(state->mu);
  Session* session = session_of(*state, device, proto::console_link_digest(check.session));
  Wish* wish = session != nullptr ? wish_of(*session, check.wish) : nullptr;
  if (wish == nullptr) {
    co_return closed();
  }
  co_return ConsoleReply{followed_state(*wish, state->parts.clock.now())};
}

// Hands the device at most one wish, the first in the list that is waiting and still in time. With
// wish 4 answered and 5 and 6 waiting, it returns 5, and 6 has its turn once 5 is settled. With no
// open session the reply is an empty list, not an error.
asio::awaitable<ConsoleReply> answer_wishes(std::shared_ptr<ConsoleState> state, DeviceRow admin) {
  asio::awaitable<void> expiring = expire_unanswered_wishes(state, admin.device.id);
  co_await std::move(expiring);
  ConsoleReply::Waits waits;
  std::lock_guard lock(state->mu);
  const ConsoleTime now = state->parts.clock.now();
  const auto found = state->consoles.all.find(admin.device.id);
  if (found != state->consoles.all.end() && found->second.session &&
      is_session_open(*found->second.session, now)) {
    for (Wish& wish : found->second.session->wishes) {
      if (std::holds_alternative<proto::WishState::Waiting>(wish.state.value) &&
          !is_answer_time_over(wish, now)) {
        // Set on the first fetch only, so a device that asks repeatedly does not move the time
        // forward.
        if (!wish.fetched) {
          wish.fetched = now;
        }
        waits.wishes.push_back({wish.id, wish.changes, wish.asked_ms});
        break;
      }
    }
  }
  co_return ConsoleReply{std::move(waits)};
}

// Done and Failed report on what became of a wish, while yes and no decide it; the two pairs take
// separate paths. Expiry runs first, so a late answer meets a wish already expired.
asio::awaitable<ConsoleReply> answer_answer_wish(std::shared_ptr<ConsoleState> state,
                                                 DeviceRow admin,
                                                 proto::ConsoleRequest::AnswerWish answer) {
  asio::awaitable<void> expiring = expire_unanswered_wishes(state, admin.device.id);
  co_await std::move(expiring);
  if (const auto* done = std::get_if<proto::WishAnswer::Done>(&answer.answer.value)) {
    // The helper takes `admin` by reference, which holds because this coroutine keeps its own copy
    // and waits for the helper to finish.
    asio::awaitable<ConsoleReply> reporting =
        report_made(state, admin, answer.wish, WishOutcome{*done});
    co_return co_await std::move(reporting);
  }
  if (const auto* failed = std::get_if<proto::WishAnswer::Failed>(&answer.answer.value)) {
    asio::awaitable<ConsoleReply> reporting =
        report_made(state, admin, answer.wish, WishOutcome{*failed});
    co_return co_await std::move(reporting);
  }
  // Any answer that is not Yes is taken as No at this point, so a new kind of answer must be
  // handled above or it would count as a refusal.
  const WishReply reply = std::holds_alternative<proto::WishAnswer::Yes>(answer.answer.value)
                              ? WishReply::Yes
                              : WishReply::No;
  asio::awaitable<ConsoleReply> answering = answer_yes_or_no(state, admin, answer.wish, reply);
  co_return co_await std::move(answering);
}

} // namespace quorvel::control
