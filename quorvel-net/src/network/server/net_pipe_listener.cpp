/*
 * Opens the server's pipe and runs the loop that accepts callers. Each caller needs a slot, an
 * account that is not refused and a place for that account before it is served as a task of its
 * own. A refused or failed caller only sends the loop on to the next, while a failed wait for a
 * slot, a cancelled accept or a broken pause ends it.
 */
#include "quorvel/net/network/server/net_pipe_listener.h"

#include "quorvel/net/network/server/server_texts.h"

#include "quorvel/ip/program/refusal_log.h"

#include "quorvel/base/log.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace quorvel::net {
namespace asio = boost::asio;

namespace {

base::log::Logger server_log() {
  return base::log::Logger(std::string(SERVER_LOG_TARGET));
}

// Logs a session's error and still reports success, so that one caller's failure stays its own; a
// cancelled session is not logged.
asio::awaitable<base::Result<void>> serve_connection(CallerSessions& sessions,
                                                     AcceptedCaller caller) {
  // Number and place are taken out before the caller is moved away. The place stays in this frame
  // until the session is over, so it counts against the account that long.
  const std::uint64_t number = caller.number;
  const AccountPlace place = std::move(caller.place);
  base::Result<void> served = co_await sessions.serve(std::move(caller));
  if (!served && !served.error().is(base::ErrorKind::Cancelled)) {
    server_log().with("caller", number).info("{}", served.error().chain_text());
  }
  co_return base::ok();
}

std::vector<base::log::Field> refusal_fields(std::uint64_t caller, AccountId uid) {
  return {{"caller", fmt::format("{}", caller)}, {"uid", fmt::format("{}", uid)}};
}

} // namespace

base::Result<NetPipeListener> NetPipeListener::open(asio::any_io_executor executor,
                                                    const std::filesystem::path& pipe,
                                                    const std::vector<std::string>& allow,
                                                    std::optional<AccountId> service_user) {
  base::Result<std::vector<AccountId>> allowed = parse_allowed_accounts(allow);
  if (!allowed) {
    return std::move(allowed).context(fmt::runtime(OPENING_PIPE), pipe.string()).error();
  }
  // The pipe itself admits every account; who may stay is decided after the accept, by
  // CallerAccounts::judge.
  base::Result<sys::PipeListener> listener =
      sys::PipeListener::bind(executor, pipe, sys::PipeAccess::Everyone);
  if (!listener) {
    return std::move(listener).context(fmt::runtime(OPENING_PIPE), pipe.string()).error();
  }
  return NetPipeListener(std::move(*listener), CallerAccounts{service_user, std::move(*allowed)},
                         CallerSlots(executor));
}

asio::awaitable<base::Result<void>> NetPipeListener::accept_callers(CallerSessions& sessions,
                                                                    base::Clock& clock,
                                                                    base::StopSource& connections) {
  // An account that calls again and again is written down once a minute.
  ip::RefusalLog refusals(co_await asio::this_coro::executor, clock,
                          std::string(SERVER_LOG_TARGET));
  std::uint64_t number = 0;
  for (;;) {
    // Counts failed and refused attempts as well, so numbers in the log can have gaps but do not
    // repeat within a run.
    ++number;
    // Taken before the accept, so with all slots in use no further connection is accepted until
    // one comes free.
    base::Result<CallerPermit> permit = co_await slots_.take();
    if (!permit) {
      co_return std::move(permit.error());
    }
    base::Result<sys::LocalStream> stream = co_await listener_.accept();
    if (!stream && stream.error().is(base::ErrorKind::Cancelled)) {
      co_return std::move(stream.error());
    }
    // The account is asked for before anything is read, so that a refused caller's bytes never
    // reach the server.
    base::Result<sys::PeerCredentials> peer =
        stream ? sys::peer_credentials(*stream)
               : base::Result<sys::PeerCredentials>(stream.error());
    if (!peer) {
      server_log().warn(fmt::runtime(CALLER_NOT_THROUGH), peer.error().root_cause());
      // Keeps an error that comes back at once from turning the loop into a busy one.
      if (auto paused = co_await clock.wait_for(FAILED_ACCEPT_PAUSE); !paused) {
        co_return paused;
      }
      continue;
    }
    const CallerAccess access = accounts_.judge(peer->uid);
    if (access == CallerAccess::Refused) {
      refusals.note(peer->uid, std::string(CALLER_REFUSED), refusal_fields(number, peer->uid));
      // The stream and the permit belong to this turn of the loop, so going on closes the one and
      // frees the other.
      continue;
    }
    std::optional<AccountPlace> place = places_.take(peer->uid, access == CallerAccess::Client);
    if (!place) {
      refusals.note(peer->uid, std::string(ACCOUNT_HOLDS_ENOUGH),
                    refusal_fields(number, peer->uid));
      continue;
    }
    AcceptedCaller caller{number, std::move(*stream), access == CallerAccess::Client,
                          std::move(*permit), std::move(*place)};
    // Spawned and not awaited, so the loop can take the next caller at once. The task holds
    // sessions by reference, which must therefore outlive the connections.
    connections.spawn(fmt::format("caller {}", number),
                      serve_connection(sessions, std::move(caller)));
  }
}

} // namespace quorvel::net
