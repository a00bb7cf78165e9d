/*
 * Serves the console over a connection's streams and keeps its sessions. ConsoleServer::accept
 * takes streams into service under permits; each carries one request, which answer_console_request
 * checks against its allowed sender before one answer goes back. The sessions and links live in
 * `consoles.all`, keyed by device, and are touched only under `mu`, which is released before a
 * coroutine waits. So a step copies or moves what it needs out of the map, drops the lock, and
 * then reads the store or writes the activity records. Each opened session also gets a watchdog
 * task that ends it when its standing or time runs out.
 */
#include "quorvel/control/console/console_server.h"

#include "console/console_steps.h"

#include "quorvel/control/console/console_questions.h"
#include "quorvel/control/console/console_wishes.h"
#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/protocol_service.h"
#include "quorvel/control/server/stream_permits.h"
#include "quorvel/control/store/settings.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/release_signature.h"

#include "quorvel/crypto/random.h"

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"
#include "quorvel/base/stop_tasks.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace base::awaitable_operators;
using proto::ConsoleReply;
using proto::ConsoleRequest;
using proto::ControlErrorCode;

// An empty optional in a good result means no website is set, while an error means the setting
// could not be read. Callers treat the two differently. The read blocks, so it runs on the store's
// strand.
asio::awaitable<base::Result<std::optional<Website>>> read_website(ConsoleParts parts) {
  auto read = [store = parts.store.store] {
    return get_console_settings(*store);
  };
  co_return co_await base::run_blocking(parts.store.strand, std::move(read));
}

// The device's row when it is still enrolled.
asio::awaitable<std::optional<DeviceRow>> enrolled_row(ConsoleParts parts,
                                                       proto::EndpointId device) {
  // Any error counts as not enrolled here, a failed store read included. The callers only want the
  // row to fill in a record, so they go on without it.
  base::Result<DeviceRow> row =
      co_await require_enrolled_device(parts.store, parts.clock, parts.live, device);
  if (!row) {
    co_return std::nullopt;
  }
  co_return std::move(*row);
}

// Takes the device's session, only when its token is `token` if one is given.
std::optional<Session> take_session(ConsoleState& state, const proto::EndpointId& device,
                                    const std::optional<proto::ConsoleKey>& token) {
  // Finding and removing happen under one lock, so of two callers ending the same session just one
  // gets it, and only that one writes the records of its end.
  std::lock_guard lock(state.mu);
  const auto found = state.consoles.all.find(device);
  if (found == state.consoles.all.end() || !found->second.session ||
      (token && found->second.session->token != *token)) {
    return std::nullopt;
  }
  std::optional<Session> taken = std::move(found->second.session);
  // Moving out of an optional leaves it holding a moved-from Session, so without this reset the
  // console would still seem to have one.
  found->second.session.reset();
  // The entry outlives its session while it still has a link or a used_link; dropping it then
  // would lose them.
  if (!found->second.link && !found->second.used_link) {
    state.consoles.all.erase(found);
  }
  return taken;
}

} // namespace

namespace console_steps {

ConsoleReply refused(ControlErrorCode code, std::string_view text) {
  return ConsoleReply{proto::ControlError{code, std::string(text)}};
}

ConsoleReply refused_for(const base::Error& error) {
  return ConsoleReply{store_error_to_control_error(error)};
}

// The shared answer for a link that did not match, is too old or was tried again, and for a secret
// without a session. The sender cannot tell from it which of these was the case.
ConsoleReply closed() {
  return ConsoleReply{ConsoleReply::Closed{}};
}

// Also the answer when there was nothing to do, such as leaving a session that is already gone.
ConsoleReply done() {
  return ConsoleReply{ConsoleReply::Done{}};
}

// Records `text` in `network`; a failure is only warned about.
asio::awaitable<void> record(ConsoleParts parts, std::string network,
                             std::optional<proto::Device> acting, std::string text) {
  asio::awaitable<void> recording =
      record_control_activity_or_warn(parts.store, parts.clock, parts.identity, std::move(network),
                                      std::move(acting), std::move(text));
  co_await std::move(recording);
}

// The records of a session that ended: its ending text, then each wish left unanswered.
asio::awaitable<void> record_ended(ConsoleParts parts, const Session& session,
                                   std::optional<proto::Device> acting, std::string text) {
  // `session` is a reference used across several waits, so the caller must keep the Session in its
  // own frame until this is done, as all callers here do.
  co_await record(parts, session.network_id, std::move(acting), std::move(text));
  for (const Wish& wish : session.wishes) {
    // Wishes in other states are passed over. With wish 1 Waiting, wish 2 answered and wish 3 at
    // NoAnswer, two records are written: the ending text and the one for wish 1.
    if (std::holds_alternative<proto::WishState::Waiting>(wish.state.value)) {
      std::optional<proto::Device> nobody;
      std::string unanswered =
          fmt::format(fmt::runtime(WISH_UNANSWERED_TEXT), wish.id, session.name);
      co_await record(parts, session.network_id, std::move(nobody), std::move(unanswered));
    }
  }
}

// With a token, ends the session only if it is still that one, so a newer session of the same
// device is left alone. Without a token it ends whatever session the device has. If nothing was
// taken, nothing is logged or recorded.
asio::awaitable<void> end_console(std::shared_ptr<ConsoleState> state, proto::EndpointId device,
                                  std::optional<proto::ConsoleKey> token, std::string_view why) {
  std::optional<Session> taken = take_session(*state, device, token);
  if (!taken) {
    co_return;
  }
  console_logger()
      .with("by", taken->name)
      .with("why", std::string(why))
      .info("{}", CONSOLE_ENDED_LOG);
  std::string text = fmt::format(fmt::runtime(CONSOLE_ENDED_TEXT), taken->name, why);
  std::optional<proto::Device> nobody;
  co_await record_ended(state->parts, *taken, std::move(nobody), std::move(text));
}

// Turns a session's secret into the admin row behind it. When `admin` is set the caller goes on;
// otherwise `otherwise` is the reply to send. Admin standing is asked for anew at every call, so a
// device that lost it is stopped at its next question.
asio::awaitable<SessionAdmin> session_admin(std::shared_ptr<ConsoleState> state,
                                            proto::ConsoleKey secret, bool counts_as_use) {
  std::optional<proto::EndpointId> device;
  {
    std::lock_guard lock(state->mu);
    const ConsoleTime now = state->parts.clock.now();
    if (std::optional<FoundSession> found = find_session(state->consoles, secret, now)) {
      // What was found points into the map and holds only under the lock, so the device id is
      // copied out for the steps after it.
      device = found->device;
      // Questions a page asks by itself are passed with false and leave `used` as it was, so they
      // do not count as someone using the console.
      if (counts_as_use) {
        found->session->used = now;
      }
    }
  }
  if (!device) {
    co_return SessionAdmin{std::nullopt, closed()};
  }
  base::Result<DeviceRow> admin = co_await require_admin_device(
      state->parts.store, state->parts.clock, state->parts.live, *device);
  if (!admin) {
    const proto::ControlError refusal = store_error_to_control_error(admin.error());
    // An Internal refusal says that the check itself failed, not that the device is no admin. The
    // session is kept and the error is sent, so the console can ask again. Every other refusal
    // ends the session.
    if (refusal.code == ControlErrorCode::Internal) {
      co_return SessionAdmin{std::nullopt, ConsoleReply{refusal}};
    }
    // Sessions store the digest of the secret, never the secret, so the digest is what has to be
    // compared. Passing it also spares a session that was opened since the lookup above.
    co_await end_console(state, *device, proto::console_link_digest(secret), DEVICE_NOT_ADMIN);
    co_return SessionAdmin{std::nullopt, closed()};
  }
  // `otherwise` has no meaning here; it is filled only because the struct has the field.
  co_return SessionAdmin{std::move(*admin), closed()};
}

} // namespace console_steps

namespace {

using namespace console_steps;

// Looks at the session every CONSOLE_CHECK_INTERVAL until it is gone or ends.
asio::awaitable<base::Result<void>> watch_session(std::weak_ptr<ConsoleState> weak,
                                                  base::Clock& clock, proto::EndpointId device,
                                                  proto::ConsoleKey token) {
  // A stop ends the watchdog at its wait on the clock, never inside a look at the store.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // Asked at the start of each round because a stop that came during the last round's store
    // reads would not be noticed by the wait below.
    if (co_await base::stop_was_requested()) {
      co_return base::ok();
    }
    if (auto waited = co_await clock.wait_for(CONSOLE_CHECK_INTERVAL); !waited) {
      co_return base::ok();
    }
    // The state is held only for the length of one round and let go before the next wait, so a
    // sleeping watchdog does not keep it alive.
    std::shared_ptr<ConsoleState> state = weak.lock();
    if (!state) {
      co_return base::ok();
    }
    // What the standing needs is read before the console lock, never under it.
    SessionStanding standing;
    base::Result<DeviceRow> admin = co_await require_admin_device(
        state->parts.store, state->parts.clock, state->parts.live, device);
    if (!admin) {
      const proto::ControlError refusal = store_error_to_control_error(admin.error());
      // A failed check counts as still being admin, and below a website setting that cannot be
      // read counts as present. A store that fails for a while therefore does not end sessions.
      standing.device_is_admin = refusal.code == ControlErrorCode::Internal;
    }
    base::Result<std::optional<Website>> website = co_await read_website(state->parts);
    standing.network_has_website = !website || website->has_value();

    std::optional<std::string> ended;
    std::optional<Session> gone;
    std::vector<std::uint64_t> expired;
    std::string network;
    std::string name;
    {
      std::lock_guard lock(state->mu);
      const auto found = state->consoles.all.find(device);
      // The device may have left, or opened a new session, while the store was read. A new session
      // has another token and its own watchdog, so this one just finishes without recording
      // anything.
      if (found == state->consoles.all.end() || !found->second.session ||
          found->second.session->token != token) {
        co_return base::ok();
      }
      // Taken before check_session is given the console, so that the records written after the
      // lock still have the session's wishes and name.
      Session copy = *found->second.session;
      network = copy.network_id;
      name = copy.name;
      ended = check_session(found->second, clock.now(), standing, &expired);
      if (ended) {
        for (Wish& wish : copy.wishes) {
          // The copy is older than the check, so the expired wishes are marked in it by hand. A
          // wish left Waiting here would get an unanswered record from record_ended, on top of
          // being handled as expired.
          if (std::find(expired.begin(), expired.end(), wish.id) != expired.end()) {
            wish.state.value = proto::WishState::NoAnswer{};
          }
        }
        gone = std::move(copy);
        // As in take_session, the entry is dropped only when no link or used_link is left in it.
        if (!found->second.link && !found->second.used_link) {
          state->consoles.all.erase(found);
        }
      }
    }
    // Done in every round, whether or not the session ended, because a wish can expire while its
    // session goes on. It comes before the ending text, so the records keep that order. `network`
    // and `name` are given away here, which is why the lines below use `gone`.
    asio::awaitable<void> recording_expired = record_expired_wishes(
        state->parts, std::move(network), std::move(name), std::move(expired));
    co_await std::move(recording_expired);
    if (ended) {
      console_logger().with("by", gone->name).info("{}", CONSOLE_ENDED_LOG);
      std::optional<proto::Device> nobody;
      co_await record_ended(state->parts, *gone, std::move(nobody), std::move(*ended));
      co_return base::ok();
    }
  }
}

// Both arguments are references, so they must live until the answer is there;
// answer_console_request keeps them in its own frame.
asio::awaitable<ConsoleReply> answer_status(ConsoleState& state, const DeviceRow& row) {
  base::Result<std::optional<Website>> website = co_await read_website(state.parts);
  if (!website) {
    co_return refused_for(website.error());
  }
  ConsoleReply::State answer;
  if (*website) {
    answer.site = (*website)->address;
  }
  {
    std::lock_guard lock(state.mu);
    const auto found = state.consoles.all.find(row.device.id);
    if (found != state.consoles.all.end() && found->second.session) {
      const Session& session = *found->second.session;
      // The watchdog looks only once per interval, so a session can be past its end and still be
      // in the map. Such a session is not shown as open.
      if (is_session_open(session, state.parts.clock.now())) {
        answer.open = session.open;
      }
    }
  }
  co_return ConsoleReply{std::move(answer)};
}

// Keeps only the digest of the link. The website is checked first because a link would lead
// nowhere without one.
asio::awaitable<ConsoleReply> answer_link(ConsoleState& state, const DeviceRow& row,
                                          proto::ConsoleKey digest) {
  base::Result<std::optional<Website>> website = co_await read_website(state.parts);
  if (!website) {
    co_return refused_for(website.error());
  }
  if (!*website) {
    co_return refused(ControlErrorCode::Invalid, proto::NO_CONSOLE_WEBSITE);
  }
  {
    std::lock_guard lock(state.mu);
    // Makes the device's entry if there is none. An earlier link is overwritten, so only the
    // newest one can be entered, while a session that is already open stays as it is.
    state.consoles.all[row.device.id].link = ConsoleLink{digest, state.parts.clock.now()};
  }
  co_return done();
}

// Trades a link for a session. The order matters: the link is matched first, then the device must
// be an admin, then the opening must be on record, and only then does the session go into the map
// and the secret to the website.
asio::awaitable<ConsoleReply> answer_enter(std::shared_ptr<ConsoleState> state,
                                           ConsoleRequest::Enter enter) {
  const std::string from_text(enter.from.begin(), enter.from.end());
  base::Result<base::IpAddress> from = base::IpAddress::parse(from_text);
  if (!from) {
    co_return refused(ControlErrorCode::Invalid, proto::NOT_AN_INTERNET_ADDRESS);
  }
  // The parsed address is written out again, so logs and records carry one uniform spelling and
  // not the sender's own text.
  const std::string address = from->to_string();
  LinkMatch match;
  {
    std::lock_guard lock(state->mu);
    // Matching goes through use_console_link in one locked step, so two requests with the same
    // link cannot both be judged against the same state.
    match = use_console_link(state->consoles, enter.link, state->parts.clock.now());
  }
  if (match.use == LinkUse::NoMatch || match.use == LinkUse::TooOld) {
    console_logger().with("from", address).info("{}", LINK_NOT_GOOD_LOG);
    co_return closed();
  }
  if (match.use == LinkUse::TriedAgain) {
    // The second try is put on record in the device's network, provided the device is still
    // enrolled. The sender gets the plain closed answer either way.
    if (std::optional<DeviceRow> row = co_await enrolled_row(state->parts, match.device)) {
      std::optional<proto::Device> nobody;
      std::string text =
          fmt::format(fmt::runtime(LINK_TRIED_AGAIN_TEXT), row->device.name, address);
      co_await record(state->parts, row->network, std::move(nobody), std::move(text));
    }
    co_return closed();
  }
  base::Result<DeviceRow> admin = co_await require_admin_device(
      state->parts.store, state->parts.clock, state->parts.live, match.device);
  if (!admin) {
    co_return closed();
  }
  // The random token goes out once, in the reply at the end. The session keeps only its digest, so
  // the token cannot be read back from the state later.
  proto::ConsoleKey token{};
  crypto::random_bytes(token);
  // Unlike record(), this one can fail the step: a console that could not be recorded as opened is
  // not opened at all.
  asio::awaitable<base::Result<void>> recording = record_control_activity(
      state->parts.store, state->parts.clock, state->parts.identity, admin->network, admin->device,
      fmt::format(fmt::runtime(CONSOLE_OPENED_TEXT), address));
  if (base::Result<void> recorded = co_await std::move(recording); !recorded) {
    co_return refused_for(recorded.error());
  }
  console_logger()
      .with("by", admin->device.name)
      .with("from", address)
      .info("{}", CONSOLE_OPENED_LOG);
  const ConsoleTime now = state->parts.clock.now();
  Session session;
  session.token = proto::console_link_digest(token);
  session.network_id = admin->network;
  session.name = admin->device.name;
  session.begun = now;
  session.used = now;
  session.open = proto::OpenConsole{state->parts.clock.unix_time_ms(), address};
  // Copied now because the session is moved into the map below, and the watchdog needs the digest
  // to know which session is its own.
  const proto::ConsoleKey token_hash = session.token;
  std::optional<Session> replaced;
  std::optional<std::string> replaced_text;
  {
    std::lock_guard lock(state->mu);
    Console& console = state->consoles.all[match.device];
    if (console.session) {
      // Copied out before open_session puts the new session in its place, since its records are
      // written only after the lock is released.
      replaced = *console.session;
    }
    replaced_text =
        open_session(console, proto::console_link_digest(enter.link), std::move(session));
  }
  if (replaced && replaced_text) {
    std::optional<proto::Device> nobody;
    co_await record_ended(state->parts, *replaced, std::move(nobody), std::move(*replaced_text));
  }
  // Started once the session is in the map. It gets the state as a weak pointer, made from the
  // shared one by this call.
  state->watchdogs->spawn("console watchdog",
                          watch_session(state, state->parts.clock, match.device, token_hash));
  co_return ConsoleReply{ConsoleReply::Entered{token}};
}

// Answers done() whether or not there was a session, so leaving twice does no harm.
asio::awaitable<ConsoleReply> answer_leave(std::shared_ptr<ConsoleState> state,
                                           proto::ConsoleKey secret) {
  std::optional<proto::EndpointId> device;
  {
    std::lock_guard lock(state->mu);
    if (std::optional<FoundSession> found =
            find_session(state->consoles, secret, state->parts.clock.now())) {
      device = found->device;
    }
  }
  if (!device) {
    co_return done();
  }
  // The lock was released after the lookup, so the digest is given again. If the session was ended
  // or replaced in between, nothing is taken and the other side has written the records.
  std::optional<Session> taken = take_session(*state, *device, proto::console_link_digest(secret));
  if (taken) {
    // Enrolment is enough here, admin standing is not asked for: a device that is no longer admin
    // can still be named as the one that closed its console.
    std::optional<DeviceRow> row = co_await enrolled_row(state->parts, *device);
    std::optional<proto::Device> acting;
    if (row) {
      acting = row->device;
    }
    std::string text(CONSOLE_CLOSED_TEXT);
    co_await record_ended(state->parts, *taken, std::move(acting), std::move(text));
  }
  co_return done();
}

// Called from the device itself, so it needs no session secret: the device's own id finds the
// console.
asio::awaitable<ConsoleReply> answer_close(std::shared_ptr<ConsoleState> state,
                                           const DeviceRow& row) {
  std::optional<Session> taken;
  {
    std::lock_guard lock(state->mu);
    const auto found = state->consoles.all.find(row.device.id);
    if (found != state->consoles.all.end()) {
      taken = std::move(found->second.session);
      // Removes the whole entry, with its link and used_link, and not just the session as
      // take_session does. A link that was made but not yet entered stops working too.
      state->consoles.all.erase(found);
    }
  }
  // Empty when the entry held only a link, or when there was no entry. Nothing is recorded then.
  if (taken) {
    std::optional<proto::Device> acting = row.device;
    std::string text(CONSOLE_CLOSED_TEXT);
    co_await record_ended(state->parts, *taken, std::move(acting), std::move(text));
  }
  co_return done();
}

// Checks the session first and hands the question on only with a fresh admin row. The network
// asked about comes from that row, so a question cannot name another one.
asio::awaitable<ConsoleReply> answer_look(std::shared_ptr<ConsoleState> state,
                                          ConsoleRequest::Ask ask) {
  asio::awaitable<SessionAdmin> checking = session_admin(state, ask.session, !ask.automatic);
  SessionAdmin checked = co_await std::move(checking);
  if (!checked.admin) {
    co_return std::move(checked.otherwise);
  }
  const ConsoleParts& parts = state->parts;
  asio::awaitable<ConsoleReply> answering = answer_console_question(
      ConsoleQuestionParts{parts.store, parts.clock, parts.store_jobs, parts.live}, state->releases,
      std::move(*checked.admin), std::move(ask.question));
  co_return co_await std::move(answering);
}

// One request and one reply per stream. Trouble with the stream is logged and ends it without a
// reply; a request that is refused still gets its refusal written.
asio::awaitable<void> serve_console_stream(std::shared_ptr<ConsoleState> state,
                                           crypto::EndpointId peer, transport::SendStream send,
                                           transport::RecvStream recv) {
  base::Clock& clock = state->parts.clock;
  asio::awaitable<base::Result<proto::ConsoleRequest>> reading = read_console_request(recv);
  std::string timed_out(REQUEST_TIMED_OUT);
  // The limit covers reading the request only. Working out the answer has no limit here, and
  // writing it has its own below.
  base::Result<proto::ConsoleRequest> request = co_await proto::with_time_limit(
      clock, REQUEST_WAIT, std::move(reading), std::move(timed_out));
  if (!request) {
    console_logger()
        .with("peer", peer.to_string())
        .info(CONSOLE_STREAM_ENDED, request.error().chain_text());
    co_return;
  }
  asio::awaitable<ConsoleReply> answering =
      answer_console_request(state, peer, std::move(*request));
  const ConsoleReply reply = co_await std::move(answering);
  // A stop that came while the store answered is not told to the write's wait.
  if (co_await base::stop_was_requested()) {
    co_return;
  }
  base::Result<base::Bytes> body = proto::encode(reply);
  if (!body) {
    co_return;
  }
  // `body` and `send` are used by the coroutine until the write is over, so both have to stay in
  // this frame.
  asio::awaitable<base::Result<void>> writing = proto::write_frame(send, *body);
  std::string slow(ANSWER_TIMED_OUT);
  base::Result<void> written =
      co_await proto::with_time_limit(clock, ANSWER_WAIT, std::move(writing), std::move(slow));
  if (written) {
    // The stream is finished only after the whole frame was written. Its result replaces the
    // earlier one, so a single check below logs a failure of either step.
    written = co_await send.finish();
  }
  if (!written) {
    console_logger()
        .with("peer", peer.to_string())
        .info(CONSOLE_STREAM_ENDED, written.error().chain_text());
  }
}

// `permit` goes back to the connection when the stream's task ends.
asio::awaitable<base::Result<void>> console_stream_task(std::shared_ptr<ConsoleState> state,
                                                        StreamPermits::Permit /*permit*/,
                                                        crypto::EndpointId peer,
                                                        transport::SendStream send,
                                                        transport::RecvStream recv) {
  // A stop ends the stream at its next wait, by the failure of that wait, never by an exception
  // (which would be taken for a bug).
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::awaitable<void> serving =
      serve_console_stream(std::move(state), peer, std::move(send), std::move(recv));
  co_await std::move(serving);
  // Stream failures were logged by serve_console_stream, so the task always reports success.
  co_return base::ok();
}

} // namespace

// Built at the first call and then shared by all callers; the language makes that first call safe
// from several threads.
const base::log::Logger& console_logger() {
  static const base::log::Logger logger{std::string(CONSOLE_LOG_TARGET)};
  return logger;
}

ConsoleParts console_parts(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .store_jobs = server.store_jobs(),
          .live = server.live(),
          .limits = server.limits(),
          .identity = server.identity()};
}

// Says no when the setting cannot be read, when no website is set and when its key does not parse.
// Only a readable key equal to `id` gives true.
asio::awaitable<bool> is_console_website(ConsoleParts parts, crypto::EndpointId id) {
  base::Result<std::optional<Website>> website = co_await read_website(parts);
  if (!website) {
    console_logger().warn(READING_WEBSITE_FAILED, website.error().chain_text());
    co_return false;
  }
  if (!*website) {
    co_return false;
  }
  base::Result<crypto::EndpointId> key = mesh::parse_endpoint_id((*website)->key);
  co_return key && *key == id;
}

// The kind of request decides who may send it, and that check comes before any step runs. For the
// two device kinds it also fetches the row that the steps work with.
asio::awaitable<ConsoleReply> answer_console_request(std::shared_ptr<ConsoleState> state,
                                                     crypto::EndpointId peer,
                                                     ConsoleRequest request) {
  ConsoleParts control = state->parts;
  // Stays empty for requests from the website. The branches below that use `*caller` must
  // therefore belong to requests that console_sender gives to a device; a new request has to be
  // sorted there to match its branch.
  std::optional<DeviceRow> caller;
  switch (proto::console_sender(request)) {
  case proto::ConsoleSender::AdminDevice: {
    base::Result<DeviceRow> row =
        co_await require_admin_device(control.store, control.clock, control.live, peer);
    if (!row) {
      co_return refused_for(row.error());
    }
    caller = std::move(*row);
    break;
  }
  case proto::ConsoleSender::EnrolledDevice: {
    base::Result<DeviceRow> row =
        co_await require_enrolled_device(control.store, control.clock, control.live, peer);
    if (!row) {
      co_return refused_for(row.error());
    }
    caller = std::move(*row);
    break;
  }
  case proto::ConsoleSender::Website:
    // Asked for each request, so a changed website setting takes effect on connections that are
    // already open.
    if (!co_await is_console_website(control, peer)) {
      co_return refused(ControlErrorCode::Forbidden, proto::ONLY_THE_WEBSITE);
    }
    break;
  }
  using R = ConsoleRequest;
  // Made outside the co_await, whose temporaries g++ 12 destroys twice.
  asio::awaitable<ConsoleReply> answering =
      std::visit(base::Overloaded{
                     [&](const R::State&) { return answer_status(*state, *caller); },
                     [&](const R::Open& open) { return answer_link(*state, *caller, open.digest); },
                     [&](const R::Close&) { return answer_close(state, *caller); },
                     [&](R::Enter& enter) { return answer_enter(state, std::move(enter)); },
                     [&](R::Ask& ask) { return answer_look(state, std::move(ask)); },
                     [&](const R::Leave& leave) { return answer_leave(state, leave.session); },
                     [&](R::AskWish& ask) { return answer_ask_wish(state, std::move(ask)); },
                     [&](const R::CheckWish& check) { return answer_check_wish(state, check); },
                     [&](const R::Wishes&) { return answer_wishes(state, std::move(*caller)); },
                     [&](R::AnswerWish& answer) {
                       return answer_answer_wish(state, std::move(*caller), std::move(answer));
                     },
                 },
                 request.value);
  // Some steps hold references to `*state` and `*caller`, which live in this frame. The step has
  // to be awaited here and not passed back unfinished.
  co_return co_await std::move(answering);
}

// Stops the session watchdogs, with one second allowed on the system clock and not on the clock
// from the parts. Streams are not covered, as they run under the stop source of their own
// connection.
asio::awaitable<void> ConsoleServer::shutdown() {
  (void)co_await base::stop_tasks(state_->watchdogs, base::SystemClock::instance(),
                                  std::chrono::seconds(1));
}

namespace {

// Takes the connection's streams into service until it ends; each runs as a task of `streams`.
asio::awaitable<void> accept_console_streams(std::shared_ptr<ConsoleState> state,
                                             transport::Connection connection,
                                             std::shared_ptr<base::StopSource> streams) {
  const crypto::EndpointId peer = connection.remote_id();
  // Settled once per connection and used for its limits only: the caller class, the number of
  // streams and the idle rule. The right to send a request is checked again for each one.
  const bool website = co_await is_console_website(state->parts, peer);
  // The website need not be an enrolled device, so it counts as known without that lookup.
  const bool known =
      website || co_await is_enrolled_endpoint(state->parts.store, state->parts.clock, peer);
  // The slot is kept in this frame until the loop ends, so the connection counts against the
  // limits for as long as it is served.
  std::optional<ConnectionSlot> slot =
      co_await admit_connection(state->parts.limits, state->parts.clock, connection,
                                known ? Caller::Enrolled : Caller::Stranger);
  if (!slot) {
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto permits = std::make_shared<StreamPermits>(executor, website ? CONSOLE_WEBSITE_STREAMS
                                                                   : STREAMS_PER_CONNECTION);
  // A stop that came during the store's reads above, or while a stream was taken into service,
  // is not told to the waits that begin after it.
  while (!co_await base::stop_was_requested()) {
    // Taken before a stream is accepted, so with all permits in use the loop waits here and leaves
    // further streams unaccepted until a running one gives its permit back.
    base::Result<StreamPermits::Permit> permit = co_await StreamPermits::take(permits);
    if (!permit) {
      co_return;
    }
    std::optional<base::Result<transport::BiStream>> accepted;
    // The website may stay quiet for as long as it likes. Any other peer, enrolled or not, has to
    // open its next stream within STRANGER_IDLE, counted anew in each round.
    if (website) {
      accepted.emplace(co_await connection.accept_bi());
    } else {
      asio::awaitable<base::Result<transport::BiStream>> accepting = connection.accept_bi();
      auto raced = co_await (std::move(accepting) || state->parts.clock.wait_for(STRANGER_IDLE));
      // Index 0 is the accept and index 1 the clock, so 1 means the time ran out before a stream
      // came.
      if (raced.index() == 1) {
        connection.close(IDLE_CODE, IDLE_REASON);
        co_return;
      }
      accepted.emplace(std::move(std::get<0>(raced)));
    }
    if (!*accepted) {
      co_return;
    }
    // The first half is the one to send on and the second the one to receive from. The permit
    // moves into the task with them and is held until the task ends.
    auto halves = std::move(**accepted).split();
    spawn_stream_task(streams, "console stream",
                      console_stream_task(state, std::move(*permit), peer, std::move(halves.first),
                                          std::move(halves.second)));
  }
}

} // namespace

// The loop holds its own shared pointer to the state, so it does not depend on this ConsoleServer
// staying alive. The stop source for the streams comes from serve_connection_streams, and the
// result is ok however the connection ended.
asio::awaitable<base::Result<void>> ConsoleServer::accept(transport::Connection connection) {
  std::shared_ptr<ConsoleState> state = state_;
  auto accepting = [state, connection](std::shared_ptr<base::StopSource> streams) {
    return accept_console_streams(state, connection, std::move(streams));
  };
  co_await serve_connection_streams(state->parts.clock, std::move(accepting));
  co_return base::ok();
}

} // namespace quorvel::control
