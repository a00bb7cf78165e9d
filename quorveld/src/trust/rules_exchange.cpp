/*
 * Answers the requests that other devices send about the signed rules over one accepted
 * connection. serve_rules_exchange picks the limits from the peer's membership at the start;
 * serve_requests then takes one stream after another, and serve_one_request leases memory, reads a
 * request, has answer_rules_request build the reply and sends it. A request for versions is
 * answered from a snapshot of the keeper's rules, while an offer goes to the keeper to be stored.
 * Exceptions at a stop are switched off, so a stop is asked for explicitly and returned as an
 * error value.
 */
#include "quorvel/agent/trust/rules_exchange.h"

#include "quorvel/mesh/rules/client/rules_comparison.h"
#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/keeper/rules_store.h"
#include "quorvel/mesh/rules/member_devices.h"
#include "quorvel/mesh/rules/rules_join.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/control_error.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/log.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <utility>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const base::log::Logger& client_logger() {
  static const base::log::Logger logger{std::string(mesh::TRUST_CLIENT_LOG_TARGET)};
  return logger;
}

// A refusal is an ordinary reply to the peer, not an error of the exchange, so the connection goes
// on to its next request.
proto::TrustReply refused(proto::ControlErrorCode code, std::string message) {
  return {proto::TrustReply::Refused{proto::ControlError{code, std::move(message)}}};
}

// The limits of one connection.
struct ExchangeLimits {
  // The defaults are those of a stranger; serve_rules_exchange replaces all three at once for a
  // member.
  std::size_t request_bytes = STRANGER_REQUEST_BYTES;
  std::size_t requests = STRANGER_REQUESTS;
  bool timed = true;
};

proto::TrustReply answer_versions(const mesh::Known& rules, bool member,
                                  std::optional<std::uint64_t> after) {
  const std::uint64_t newest = rules.newest_number();
  // With newest 7 and `after` 9 the reply is Behind{7}. This comes before the member check, so a
  // peer that the older rules here do not list yet still learns that this device is behind.
  if (after && *after > newest) {
    return {proto::TrustReply::Behind{newest}};
  }
  if (!member) {
    return refused(proto::ControlErrorCode::Forbidden, std::string(NOT_IN_THE_NETWORK));
  }
  std::optional<VersionSelection> selection = select_versions_after(rules, after, ANSWER_BUDGET);
  if (!selection) {
    return refused(proto::ControlErrorCode::NotFound, std::string(VERSIONS_TOO_OLD));
  }
  proto::TrustState state;
  // Read before the headers are moved out below. With newest 50 and a last chosen header 40,
  // `more` is true and the peer can go on from 40.
  state.more = selection->headers.back().header.number < newest;
  state.headers = std::move(selection->headers);
  state.document = std::move(selection->document);
  state.seals = std::move(selection->seals);
  return {proto::TrustReply::State{std::move(state)}};
}

asio::awaitable<proto::TrustReply> answer_offer(mesh::RulesKeeper& keeper, bool member,
                                                proto::RulesVersions offered) {
  auto storing = mesh::store_fetched_rules(keeper, std::move(offered));
  base::Result<bool> stored = co_await std::move(storing);
  if (!stored) {
    const std::string failure = stored.error().chain_text();
    // A failed offer from a stranger is only refused, and so is one whose error
    // is_only_from_control accepts; neither raises a problem on the keeper.
    if (member && !mesh::is_only_from_control(stored.error())) {
      keeper.report_problem(fmt::format(fmt::runtime(mesh::OTHER_DEVICE_HAS_OTHER_RULES), failure));
    }
    co_return refused(proto::ControlErrorCode::Invalid, failure);
  }
  if (*stored) {
    client_logger().info("{}", NEWER_RULES_FROM_DEVICE);
  }
  co_return proto::TrustReply{proto::TrustReply::Done{}};
}

// Whether the connection ended because the peer closed it as done.
bool closed_as_done(const transport::Connection& connection) {
  const std::optional<transport::CloseReason> reason = connection.close_reason();
  return reason && reason->kind == transport::CloseReason::Kind::ByPeer && reason->code == 0;
}

// One request on its own stream: read within the limit while its bytes are held, answered,
// finished.
asio::awaitable<base::Result<void>>
serve_one_request(mesh::RulesKeeper& keeper, const crypto::EndpointId& peer,
                  transport::BiStream stream, const ExchangeLimits& limits,
                  RulesExchangeMemory& memory, base::Clock& clock) {
  auto [send, recv] = std::move(stream).split();
  proto::TrustReply reply;
  // The whole limit is leased up front, since the size of the request is not known before it is
  // read. The lease ends with this if statement, before the reply is sent, so a peer that is slow
  // to take its reply holds none of the shared budget.
  if (std::optional<RulesExchangeMemory::Lease> lease = memory.try_take(limits.request_bytes)) {
    auto reading = proto::receive_typed_message<proto::TrustRequest>(recv, limits.request_bytes);
    base::Result<proto::TrustRequest> request = co_await std::move(reading);
    if (!request) {
      co_return std::move(request.error());
    }
    // Membership is judged again for each request, at the time it has arrived; only the limits
    // stay as they were at the start.
    auto answering = answer_rules_request(keeper, peer, std::move(*request), clock.unix_time_ms());
    reply = co_await std::move(answering);
    // An offer is stored on the files' thread, which takes no stop; the answer's wait would
    // not learn of one that came meanwhile.
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
  } else {
    // The request stays unread, but the peer gets a reply and the connection goes on.
    reply = refused(proto::ControlErrorCode::Busy, std::string(BUSY_WITH_OTHER_DEVICES));
  }
  auto sending = proto::send_typed_message(send, reply);
  if (base::Result<void> sent = co_await std::move(sending); !sent) {
    co_return std::move(sent.error());
  }
  co_return co_await send.finish();
}

// Serves requests until the limit (true) or the peer's close as done (false).
asio::awaitable<base::Result<bool>> serve_requests(std::shared_ptr<mesh::RulesKeeper> keeper,
                                                   transport::Connection connection,
                                                   ExchangeLimits limits,
                                                   std::shared_ptr<RulesExchangeMemory> memory,
                                                   base::Clock& clock) {
  // Its own task under a time limit: the exchange's choice not to throw at a stop does not
  // reach it there.
  co_await asio::this_coro::throw_if_cancelled(false);
  const crypto::EndpointId peer = connection.remote_id();
  for (std::size_t served = 0; served < limits.requests; ++served) {
    // A stop that came during an earlier wait does not end a new one, so it must be asked for
    // before each accept.
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    base::Result<transport::BiStream> stream = co_await connection.accept_bi();
    if (!stream) {
      if (closed_as_done(connection)) {
        co_return false;
      }
      co_return std::move(stream.error());
    }
    auto serving = serve_one_request(*keeper, peer, std::move(*stream), limits, *memory, clock);
    if (base::Result<void> done = co_await std::move(serving); !done) {
      co_return std::move(done.error());
    }
  }
  co_return true;
}

} // namespace

RulesExchangeMemory::Lease::~Lease() {
  if (memory_) {
    memory_->give_back(bytes_);
  }
}

std::optional<RulesExchangeMemory::Lease> RulesExchangeMemory::try_take(std::size_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    // Written as a subtraction because `used_ + bytes` could overflow; the check itself keeps
    // used_ from passing budget_. With a budget of 100 and 70 in use, 30 more fit and 31 do not.
    if (bytes > budget_ - used_) {
      return std::nullopt;
    }
    used_ += bytes;
  }
  // The pool must itself be owned by a shared_ptr, otherwise shared_from_this throws.
  return Lease(shared_from_this(), bytes);
}

std::size_t RulesExchangeMemory::in_use() const {
  const std::lock_guard lock(mutex_);
  return used_;
}

void RulesExchangeMemory::give_back(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  // Must get exactly what try_take added, or used_ drifts and later requests are measured against
  // a wrong remainder.
  used_ -= bytes;
}

// A peer that is not found is no member, and one that is found counts unless its status is
// Expired, so the answer can change with time alone.
bool is_current_member(const mesh::Known& rules, const crypto::EndpointId& peer,
                       std::uint64_t now_ms) {
  const std::vector<mesh::Member> members = mesh::sort_claims_into_members(rules, now_ms);
  const auto found = std::ranges::find(members, peer, &mesh::Member::id);
  if (found == members.end()) {
    return false;
  }
  return mesh::make_device_entry(rules.document, *found, now_ms).status !=
         proto::DeviceStatus::Expired;
}

// Picks the headers after `after`, oldest first, with their seals. Without `after`, or when it
// equals the newest number, the choice is the newest header alone; a number above the newest or
// too far before the oldest held gives none. The rules must hold at least one header, since
// last(1) needs it.
std::optional<VersionSelection> select_versions_after(const mesh::Known& rules,
                                                      std::optional<std::uint64_t> after,
                                                      std::size_t budget) {
  const std::span<const proto::SignedHeader> headers(rules.headers);
  const std::uint64_t newest = rules.newest_number();
  std::span<const proto::SignedHeader> chosen = headers.last(1);
  bool asker_has_newest = false;
  if (after) {
    if (*after > newest) {
      return std::nullopt;
    }
    asker_has_newest = *after == newest;
    if (!asker_has_newest) {
      const std::uint64_t oldest = headers.front().header.number;
      const std::uint64_t next =
          *after == std::numeric_limits<std::uint64_t>::max() ? *after : *after + 1;
      // `after` itself may be missing here, only its successor must be held. With the oldest at 5,
      // `after` 4 gives next 5 and works; `after` 3 gives next 4, which would leave a gap, so
      // nothing is selected.
      if (next < oldest) {
        return std::nullopt;
      }
      // The index is a plain difference, so the headers must be sorted with no number left out:
      // with 5 to 9 held and next 7, two are skipped and 7, 8 and 9 remain.
      chosen = headers.subspan(static_cast<std::size_t>(next - oldest));
      // Both cuts keep the front, so a shortened answer still joins on to what the asker has.
      chosen = chosen.first(std::min(chosen.size(), MAX_ANSWER_VERSIONS));
      chosen = chosen.first(mesh::count_versions_within_budget(chosen, rules.seals, budget));
    }
  }
  VersionSelection selection;
  selection.headers.assign(chosen.begin(), chosen.end());
  for (const proto::Seal& seal : rules.seals) {
    if (std::ranges::any_of(chosen, [&seal](const proto::SignedHeader& header) {
          return header.header.number == seal.number;
        })) {
      selection.seals.push_back(seal);
    }
  }
  // The document belongs to the newest header, so it goes along only when the choice reaches that
  // header and the asker does not have it yet.
  if (!asker_has_newest && chosen.back().header.number == newest) {
    selection.document = rules.document_bytes;
    selection.directory = rules.directory_bytes;
  }
  return selection;
}

// Peer and request are taken by value so that they live in the coroutine across its waits; the
// keeper is a reference and must outlive the call.
asio::awaitable<proto::TrustReply> answer_rules_request(mesh::RulesKeeper& keeper,
                                                        crypto::EndpointId peer,
                                                        proto::TrustRequest request,
                                                        std::uint64_t now_ms) {
  // A snapshot: the keeper's lock is held only to take it.
  const std::shared_ptr<const mesh::Known> rules = keeper.known();
  // Without known rules every request gets Unsigned, an Offer included, so nothing offered is
  // stored on this path.
  if (!rules) {
    co_return proto::TrustReply{proto::TrustReply::Unsigned{}};
  }
  const bool member = is_current_member(*rules, peer, now_ms);
  if (const auto* versions = std::get_if<proto::TrustRequest::Versions>(&request.value)) {
    co_return answer_versions(*rules, member, versions->after);
  }
  if (auto* offer = std::get_if<proto::TrustRequest::Offer>(&request.value)) {
    auto answering = answer_offer(keeper, member, std::move(offer->versions));
    co_return co_await std::move(answering);
  }
  co_return refused(proto::ControlErrorCode::Invalid, std::string(ONLY_CONTROL_ANSWERS));
}

asio::awaitable<base::Result<void>>
serve_rules_exchange(std::shared_ptr<mesh::RulesKeeper> keeper, transport::Connection connection,
                     std::shared_ptr<RulesExchangeMemory> memory, base::Clock& clock) {
  // A stop ends the exchange at the wait it finds, never by an exception (taken for a bug).
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::shared_ptr<const mesh::Known> rules = keeper->known();
  ExchangeLimits limits;
  if (rules && is_current_member(*rules, connection.remote_id(), clock.unix_time_ms())) {
    // For a member the request count is in effect unlimited and the exchange has no time limit.
    // Without known rules nobody is a member and the stranger's limits stay.
    limits = {MEMBER_REQUEST_BYTES, std::numeric_limits<std::size_t>::max(), false};
  }
  auto serving = serve_requests(std::move(keeper), connection, limits, std::move(memory), clock);
  base::Result<bool> served = false;
  if (limits.timed) {
    auto limited = proto::with_time_limit(clock, STRANGER_EXCHANGE_LIMIT, std::move(serving),
                                          std::string(EXCHANGE_TIMED_OUT));
    served = co_await std::move(limited);
  } else {
    served = co_await std::move(serving);
  }
  if (!served) {
    co_return std::move(served.error());
  }
  // Stopped, nobody waits for the peer's close: the wait below would not learn of the stop.
  const bool stopped = co_await base::stop_was_requested();
  // True means the request limit was reached; after false the peer has already closed the
  // connection and there is nothing to wait for.
  if (*served && !stopped) {
    // The last answer may still be on its way, and letting the connection go drops what the
    // peer has not acknowledged: it closes once it has read it, or the grace runs out.
    auto closing = connection.closed();
    auto grace = clock.wait_for(LAST_ANSWER_GRACE);
    (void)co_await (std::move(closing) || std::move(grace));
  }
  co_return base::ok();
}

} // namespace quorvel::agent
