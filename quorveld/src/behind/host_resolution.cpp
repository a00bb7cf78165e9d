/*
 * Turns the host a peer asks for into the addresses that peer may reach, and limits lookups and
 * audit records on the way. resolve_behind_host takes candidates from an address literal, a fresh
 * kept answer or look_up, and passes them through may_reach_behind_address. look_up needs the
 * host's lock, a turn of the peer and a shared permit, in that order, before it spawns the
 * resolver's task. Kept answers, locks, turns and audit times share one mutex, which is not held
 * across a co_await.
 */
#include "quorvel/agent/behind/host_resolution.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::IpAddress;
using Addresses = std::vector<IpAddress>;

// What a system lookup came to; no answer when its task itself failed.
struct LookupDone {
  // The cell tells three states apart: no LookupDone means still running, a LookupDone without an
  // answer means the task failed, and an answer may itself be the resolver's error.
  std::optional<base::Result<Addresses>> answer;
};
using LookupCell = base::WatchValue<std::optional<LookupDone>>;

base::Error for_peer(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::PermissionDenied);
}

// Holds its permit until the resolver returns, also when every waiter has given up.
asio::awaitable<base::Result<void>> run_system_lookup(HostResolver resolver,
                                                      asio::any_io_executor blocking,
                                                      std::string host, base::Permit permit,
                                                      std::shared_ptr<LookupCell> cell) {
  // The closure owns the resolver and the host, because it may still run after the coroutine that
  // asked has timed out.
  auto lookup = [resolver = std::move(resolver), host = std::move(host)] {
    return resolver(host);
  };
  base::Result<Addresses> answer = co_await base::run_blocking(blocking, std::move(lookup));
  // The permit goes back before the waiter is woken, so whoever acts on the answer finds the place
  // already free.
  permit.give_back();
  cell->set(LookupDone{std::move(answer)});
  co_return base::ok();
}

// The steps of a lookup that the 5 s limit covers.
asio::awaitable<base::Result<Addresses>>
look_up(const HostResolution& resolution, const std::string& host, const crypto::EndpointId& peer) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Kept& kept = *resolution.kept;
  base::Clock& clock = *resolution.clock;
  const std::shared_ptr<base::Permits> lock = kept.host_lock(host, executor);
  base::Result<base::Permit> locked = co_await lock->take();
  if (!locked) {
    co_return std::move(locked.error());
  }
  // Looked up again under the host's lock: when three callers ask for one host, the first runs the
  // resolver and the other two find its answer here. After a failure nothing is kept, so the next
  // one tries for itself.
  if (std::optional<Addresses> fresh = kept.fresh_answer(host, clock.now())) {
    co_return std::move(*fresh);
  }
  // Taken only after the host's lock, so callers waiting for another's lookup of the same host use
  // up no turn.
  if (!kept.take_turn(peer)) {
    co_return base::Error(std::string(TOO_MANY_LOOKUPS));
  }
  // The destructor returns the turn on each way out, cancellation by the time limit included. It
  // must stay below the successful take_turn, or it would give back a turn that was not taken.
  struct GiveTurnBack {
    Kept& kept;
    const crypto::EndpointId& peer;
    ~GiveTurnBack() { kept.give_turn_back(peer); }
  } turn{kept, peer};
  base::Result<base::Permit> permit = co_await resolution.lookups->take();
  if (!permit) {
    co_return base::Error(std::string(MACHINE_STOPPING));
  }
  // Shared with the spawned task, which may set its answer after this coroutine has ended.
  auto cell = std::make_shared<LookupCell>();
  base::spawn(
      executor, "host lookup",
      run_system_lookup(resolution.resolver, resolution.blocking, host, std::move(*permit), cell),
      [cell](const base::Result<void>& ended) {
        // A task that failed has set no answer; without this the waiter would sit until the time
        // limit.
        if (!ended) {
          cell->set(LookupDone{std::nullopt});
        }
      });
  base::Result<LookupCell::Seen> seen = co_await cell->changed_since(0);
  if (!seen) {
    co_return std::move(seen.error());
  }
  const LookupDone& done = *seen->value;
  if (!done.answer) {
    co_return base::Error(fmt::format(fmt::runtime(LOOKUP_FAILED), host));
  }
  if (!*done.answer) {
    co_return base::Error(
        fmt::format(fmt::runtime(NOT_FOUND_HERE), host, done.answer->error().chain_text()));
  }
  kept.store_answer(host, **done.answer, clock.now());
  co_return **done.answer;
}

std::string refusal_label(const std::string& host, BehindUse use) {
  return use.port ? fmt::format(fmt::runtime(PORT_OF_HOST), *use.port, host) : host;
}

// For a question that names no port: one matching network or host subnet is enough. Reserved
// addresses are refused before the rules are looked at.
bool any_port_reaches(const BehindGrant& grant, const IpAddress& address) {
  if (proto::reserved_network_reason(address)) {
    return false;
  }
  const auto holds = [&](const proto::Subnet& network) {
    return network_contains(network, address);
  };
  return std::ranges::any_of(grant.networks, holds) ||
         std::ranges::any_of(grant.hosts,
                             [&](const BehindHost& host) { return holds(host.subnet); });
}

} // namespace

// Blocks the calling thread until the system resolver returns, so coroutines reach it through
// run_blocking. The io_context is not run; the synchronous call needs it only to construct the
// resolver. The service "0" is a placeholder, as only the addresses are kept.
base::Result<Addresses> resolve_with_system(const std::string& host) {
  asio::io_context context;
  asio::ip::tcp::resolver resolver(context);
  boost::system::error_code error;
  auto results = resolver.resolve(host, "0", asio::ip::resolver_base::numeric_service, error);
  if (error) {
    return base::error_from_code(error);
  }
  Addresses addresses;
  for (const auto& entry : results) {
    const asio::ip::address address = entry.endpoint().address();
    addresses.push_back(address.is_v4()
                            ? IpAddress(base::Ipv4Address{address.to_v4().to_bytes()})
                            : IpAddress(base::Ipv6Address{address.to_v6().to_bytes()}).unmapped());
  }
  return addresses;
}

std::optional<Addresses> Kept::fresh_answer(const std::string& host,
                                            base::Clock::time_point now) const {
  const std::lock_guard lock(mu_);
  auto found = answers_.find(host);
  // An answer exactly ANSWER_FRESH old is already stale. Stale entries stay in the map until
  // store_answer finds it full.
  if (found == answers_.end() || now - found->second.found >= ANSWER_FRESH) {
    return std::nullopt;
  }
  return found->second.addresses;
}

void Kept::store_answer(const std::string& host, Addresses addresses, base::Clock::time_point now) {
  const std::lock_guard lock(mu_);
  if (answers_.size() >= KEPT_BOUND) {
    std::erase_if(answers_,
                  [&](const auto& entry) { return now - entry.second.found >= ANSWER_FRESH; });
  }
  // If the map is still full after the sweep, a host already in it is renewed but a new one is not
  // kept. The caller has its own copy either way.
  if (answers_.size() < KEPT_BOUND || answers_.contains(host)) {
    answers_[host] = Answer{std::move(addresses), now};
  }
}

std::shared_ptr<base::Permits> Kept::host_lock(const std::string& host,
                                               const asio::any_io_executor& executor) {
  const std::lock_guard lock(mu_);
  auto found = locks_.find(host);
  if (found != locks_.end()) {
    return found->second;
  }
  if (locks_.size() >= KEPT_BOUND) {
    // A count of one means only the map holds the lock. Copies are handed out under mu_, so the
    // count cannot rise during the sweep. Locks in use stay even beyond the bound, since a second
    // lock for the same host would let two lookups run at once.
    std::erase_if(locks_, [](const auto& entry) { return entry.second.use_count() == 1; });
  }
  return locks_.emplace(host, base::Permits::create(executor, 1)).first->second;
}

bool Kept::take_turn(const crypto::EndpointId& peer) {
  const std::lock_guard lock(mu_);
  std::size_t& running = busy_[peer];
  if (running >= LOOKUPS_PER_PEER) {
    return false;
  }
  ++running;
  return true;
}

void Kept::give_turn_back(const crypto::EndpointId& peer) {
  const std::lock_guard lock(mu_);
  auto found = busy_.find(peer);
  // Erasing at zero keeps busy_ down to peers with a lookup running.
  if (found != busy_.end() && --found->second == 0) {
    busy_.erase(found);
  }
}

// Asks and marks in one step, so a caller that gets true must write the record. A false answer
// leaves the old time alone: steady use is recorded again once AUDIT_QUIET has passed since the
// last record, not silenced for as long as it lasts.
bool Kept::audit_due(const AuditKey& key, base::Clock::time_point now) {
  const std::lock_guard lock(mu_);
  if (auto found = audited_.find(key);
      found != audited_.end() && now - found->second < AUDIT_QUIET) {
    return false;
  }
  if (audited_.size() >= KEPT_BOUND) {
    std::erase_if(audited_, [&](const auto& entry) { return now - entry.second >= AUDIT_QUIET; });
    // With the map full of recent entries a new key gets no record, which bounds the memory and
    // the log.
    if (audited_.size() >= KEPT_BOUND) {
      return false;
    }
  }
  audited_[key] = now;
  return true;
}

bool may_reach_behind_address(const HostResolution& resolution, const crypto::EndpointId& peer,
                              const IpAddress& address, BehindUse use) {
  // Checked before any rule, so neither a grant nor an approved subnet can open such an address.
  if (proto::reserved_network_reason(address) ||
      check_exit_destination(*resolution.forwarder, address)) {
    return false;
  }
  const std::shared_ptr<const BehindGrant> grant = resolution.trust->behind_for_peer(peer);
  if (use.port) {
    // With a port only the grant counts; the approved subnets below serve questions without one.
    return grant && behind_grant_allows(*grant, address, *use.port);
  }
  if (grant && any_port_reaches(*grant, address)) {
    return true;
  }
  return std::ranges::any_of(
      resolution.trust->approved_subnets_for_peer(peer),
      [&](const proto::Subnet& subnet) { return network_contains(subnet, address); });
}

asio::awaitable<base::Result<Addresses>> resolve_behind_host(const HostResolution& resolution,
                                                             std::string host,
                                                             crypto::EndpointId peer,
                                                             BehindUse use) {
  Addresses candidates;
  if (base::Result<IpAddress> literal = IpAddress::parse(host)) {
    candidates.push_back(literal->unmapped());
  } else if (std::optional<Addresses> fresh =
                 resolution.kept->fresh_answer(host, resolution.clock->now())) {
    candidates = std::move(*fresh);
  } else {
    auto looking = look_up(resolution, host, peer);
    // Index 0 means the lookup ended first, index 1 that the limit did. look_up borrows host and
    // peer from this frame, which stays in place while both are awaited.
    auto first = co_await (std::move(looking) || resolution.clock->wait_for(LOOKUP_WAIT));
    base::Result<Addresses> found =
        first.index() == 0 ? std::move(std::get<0>(first))
                           : base::Error(fmt::format(fmt::runtime(LOOKUP_TOO_SLOW), host));
    if (!found) {
      // Only a peer that may use the approved subnets learns why the lookup failed; to the
      // others the host is as unknown as one that no rule allows.
      if (!resolution.trust->approved_subnets_for_peer(peer).empty()) {
        co_return for_peer(found.error().message());
      }
      co_return for_peer(fmt::format(fmt::runtime(NO_RULE_FOR_HOST), refusal_label(host, use)));
    }
    candidates = std::move(*found);
  }
  Addresses allowed;
  Addresses seen;
  for (const IpAddress& found : candidates) {
    // Whatever the resolver, a mapped address is checked and answered as the IPv4 one.
    const IpAddress address = found.unmapped();
    // The cap counts allowed addresses, not candidates, so refused ones at the front do not crowd
    // out a later one that may be used.
    if (allowed.size() == BEHIND_ADDRESSES) {
      break;
    }
    if (std::ranges::find(seen, address) != seen.end()) {
      continue;
    }
    seen.push_back(address);
    if (may_reach_behind_address(resolution, peer, address, use)) {
      allowed.push_back(address);
    }
  }
  // Also reached when the resolver returned no addresses at all.
  if (allowed.empty()) {
    co_return for_peer(fmt::format(fmt::runtime(NO_RULE_FOR_HOST), refusal_label(host, use)));
  }
  co_return allowed;
}

void note_behind_use(const HostResolution& resolution, const crypto::EndpointId& peer,
                     const std::string& host, const base::SocketAddress& destination,
                     proto::Outcome outcome) {
  // The result is part of the key, so a refusal soon after a success still gets its own record.
  const bool ok = std::holds_alternative<proto::Outcome::Ok>(outcome.value);
  if (!resolution.kept->audit_due({peer, host, destination.port, ok}, resolution.clock->now())) {
    return;
  }
  append_audit_record(
      *resolution.audit, peer,
      proto::AuditEvent{proto::AuditEvent::SubnetUse{destination, false, std::move(outcome)}});
}

} // namespace quorvel::agent
