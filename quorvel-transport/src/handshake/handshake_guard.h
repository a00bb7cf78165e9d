#pragma once
// Which client Initials may start a handshake, so that handshakes left unfinished cannot lock
// other clients out.
//
// A half-open handshake holds memory and a place until it completes or times out. Whoever
// can send UDP can open them, from forged addresses too, so past a first share they are
// given only to clients that proved their address by coming back with a Retry's token; and
// each source (an IPv4 address, or the /64 an IPv6 address lies in, which one host usually
// holds whole; through a relay, the peer the relay names) holds only a few, proven or not, so
// that one sender never takes all of them.
//
// A proven client is never turned away for want of a place: when the places are taken (all
// of them, or its source's), the handshake that made least progress gives up its place, the
// one stalled longest first, once it has gone `evictable_after()` without progress; until one
// has, the client waits for a place (the endpoint holds its Initial). A handshake that was
// just answered is never pushed out, since its client may already count it as done; a client
// that proved its address and then stops answering keeps a place only until newer clients
// need it. While the backlog's worth of handshakes is open, those that make no progress for
// `STALL_LIMIT_UNDER_PRESSURE` end too.
//
// The decisions are free of I/O; the endpoint acts on them. `Key` names a handshake (the
// endpoint's connection); the guard only compares keys.

#include "quorvel/sys/udp_socket.h"

#include "quorvel/base/clock.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

namespace quorvel::transport::detail {

// The source a handshake counts against: an IPv4 address (IPv4-mapped ones too) as it is, an
// IPv6 address with its last 64 bits cleared.
sys::IpAddress handshake_source(const sys::IpAddress& from);

template <class Key> class HandshakeGuard {
public:
  // Half-open handshakes one source may hold without a token, and with one.
  static constexpr std::size_t UNPROVEN_PER_SOURCE = 8;
  static constexpr std::size_t PROVEN_PER_SOURCE = 32;
  // How long a handshake may go without progress while the guard is under pressure.
  static constexpr std::chrono::seconds STALL_LIMIT_UNDER_PRESSURE{3};
  // How long a handshake goes without progress before a proven newcomer may take its place:
  // twice the longest time that recently completed handshakes' clients took to answer the
  // server's flight, within these bounds. A storm of good clients on slow machines answers
  // late and keeps its places; a flood that never answers gives them up soon. Until a first
  // handshake completed the least holds: a server that just started under a flood would
  // otherwise keep its first good client waiting the longest time for a place that no
  // handshake will ever use, and the first completed answers widen it where clients are slow.
  static constexpr std::chrono::milliseconds EVICTABLE_AFTER_LEAST{250};
  static constexpr std::chrono::milliseconds EVICTABLE_AFTER_MOST{STALL_LIMIT_UNDER_PRESSURE};
  // The completed handshakes whose answers count.
  static constexpr std::size_t ANSWERS_KEPT = 64;

  enum class Decision {
    // Start the handshake, after ending `Verdict::evict` when it is set.
    Answer,
    // Answer with a Retry: the client comes back with a token that proves its address.
    Retry,
    // No place yet for a client that proved its address: hold its Initial until one frees
    // (`next_evictable`), or ignore it and let the client send it again.
    Wait,
  };
  struct Verdict {
    Decision decision;
    // The handshake whose place the new one takes; the endpoint ends it first.
    std::optional<Key> evict;
  };

  // Without tokens, up to `backlog` half-open handshakes; with them, up to twice that.
  explicit HandshakeGuard(std::size_t backlog) : retry_above_(backlog), limit_(2 * backlog) {}

  // What to do at `now` with an Initial from `from`; `proven` when it carries a valid token.
  Verdict on_initial(const sys::IpAddress& from, bool proven, base::Clock::time_point now) const {
    return on_initial_from_source(handshake_source(from), proven, now);
  }
  // The same for an Initial of `source` as the endpoint counts it: a peer reached through a
  // relay is a source of its own, its stand-in address whole, since the relay names who sent.
  Verdict on_initial_from_source(const sys::IpAddress& source, bool proven,
                                 base::Clock::time_point now) const {
    Held held;
    if (auto found = by_source_.find(source); found != by_source_.end()) {
      held = found->second;
    }
    if (!proven) {
      const bool room = handshakes_.size() < retry_above_ && held.unproven < UNPROVEN_PER_SOURCE;
      return {room ? Decision::Answer : Decision::Retry, std::nullopt};
    }
    const base::Clock::time_point cutoff = now - evictable_after();
    if (held.proven >= PROVEN_PER_SOURCE) {
      return evicting(least_progress(
          [&](const Handshake& h) { return h.proven && h.source == source && h.since <= cutoff; }));
    }
    if (handshakes_.size() >= limit_) {
      return evicting(least_progress([&](const Handshake& h) { return h.since <= cutoff; }));
    }
    return {Decision::Answer, std::nullopt};
  }
  // The first time after `now` that a handshake holding a place becomes one a waiting client
  // may take; none when no handshake will.
  std::optional<base::Clock::time_point> next_evictable(base::Clock::time_point now) const {
    std::optional<base::Clock::time_point> earliest;
    for (const auto& [key, handshake] : handshakes_) {
      const base::Clock::time_point at = handshake.since + evictable_after();
      if (at > now && (!earliest || at < *earliest)) {
        earliest = at;
      }
    }
    return earliest;
  }

  // A handshake from `from` started at `now`.
  void started(const Key& key, const sys::IpAddress& from, bool proven,
               base::Clock::time_point now) {
    started_from_source(key, handshake_source(from), proven, now);
  }
  // The same for `source` as `on_initial_from_source` takes it.
  void started_from_source(const Key& key, const sys::IpAddress& source, bool proven,
                           base::Clock::time_point now) {
    auto [at, added] = handshakes_.emplace(key, Handshake{source, proven, 0, now, now});
    assert(added && "a handshake started twice");
    if (!added) {
      return;
    }
    Held& held = by_source_[source];
    ++(proven ? held.proven : held.unproven);
  }

  // The client moved its handshake on: it sent more of it (the rest of its first flight, or
  // its answer to the server's).
  void progressed(const Key& key, base::Clock::time_point now) {
    if (auto found = handshakes_.find(key); found != handshakes_.end()) {
      ++found->second.progress;
      found->second.before = found->second.since;
      found->second.since = now;
    }
  }

  // The handshake completed: how long its client took for its last step counts among the
  // recent answers. Then it ends.
  void completed(const Key& key) {
    if (auto found = handshakes_.find(key); found != handshakes_.end()) {
      const base::Clock::duration answer = found->second.since - found->second.before;
      if (answers_.size() < ANSWERS_KEPT) {
        answers_.push_back(answer);
      } else {
        answers_[next_answer_] = answer;
      }
      next_answer_ = (next_answer_ + 1) % ANSWERS_KEPT;
    }
    ended(key);
  }

  // How long a handshake now goes without progress before it may give its place up; the
  // least while no handshake completed.
  base::Clock::duration evictable_after() const {
    if (answers_.empty()) {
      return EVICTABLE_AFTER_LEAST;
    }
    base::Clock::duration slowest{};
    for (const base::Clock::duration answer : answers_) {
      slowest = std::max(slowest, answer);
    }
    return std::clamp<base::Clock::duration>(2 * slowest, EVICTABLE_AFTER_LEAST,
                                             EVICTABLE_AFTER_MOST);
  }

  // The handshake ended: completed, failed, timed out or evicted. Unknown keys are ignored.
  void ended(const Key& key) {
    auto found = handshakes_.find(key);
    if (found == handshakes_.end()) {
      return;
    }
    auto held = by_source_.find(found->second.source);
    if (held != by_source_.end()) {
      std::size_t& count = found->second.proven ? held->second.proven : held->second.unproven;
      count -= count > 0 ? 1 : 0;
      if (held->second.proven == 0 && held->second.unproven == 0) {
        by_source_.erase(held);
      }
    }
    handshakes_.erase(found);
  }

  // The backlog's worth of handshakes is open: new clients get a Retry, and stalled
  // handshakes end early.
  bool under_pressure() const { return handshakes_.size() >= retry_above_; }
  // When the next handshake stalls too long, while under pressure.
  std::optional<base::Clock::time_point> next_stall_deadline() const {
    if (!under_pressure()) {
      return std::nullopt;
    }
    std::optional<base::Clock::time_point> earliest;
    for (const auto& [key, handshake] : handshakes_) {
      if (!earliest || handshake.since < *earliest) {
        earliest = handshake.since;
      }
    }
    return earliest ? std::optional(*earliest + STALL_LIMIT_UNDER_PRESSURE) : std::nullopt;
  }
  // The handshakes to end at `now` for lack of progress, while under pressure.
  std::vector<Key> stalled(base::Clock::time_point now) const {
    std::vector<Key> keys;
    if (!under_pressure()) {
      return keys;
    }
    for (const auto& [key, handshake] : handshakes_) {
      if (handshake.since + STALL_LIMIT_UNDER_PRESSURE <= now) {
        keys.push_back(key);
      }
    }
    return keys;
  }

  std::size_t half_open() const { return handshakes_.size(); }
  // Every place is taken, proven clients' too.
  bool is_full() const { return handshakes_.size() >= limit_; }

private:
  struct Handshake {
    sys::IpAddress source;
    bool proven = false;
    // Steps the client took after its first Initial.
    std::size_t progress = 0;
    // When it started or last progressed, and the time before that.
    base::Clock::time_point since;
    base::Clock::time_point before = since;
  };
  struct Held {
    std::size_t unproven = 0;
    std::size_t proven = 0;
  };

  static Verdict evicting(std::optional<Key> victim) {
    return victim ? Verdict{Decision::Answer, std::move(victim)}
                  : Verdict{Decision::Wait, std::nullopt};
  }

  // Of the handshakes that `eligible` picks, the one with least progress, stalled longest.
  template <class Eligible> std::optional<Key> least_progress(Eligible eligible) const {
    const std::pair<const Key, Handshake>* best = nullptr;
    for (const auto& entry : handshakes_) {
      const Handshake& h = entry.second;
      if (eligible(h) &&
          (best == nullptr ||
           std::tie(h.progress, h.since) < std::tie(best->second.progress, best->second.since))) {
        best = &entry;
      }
    }
    return best != nullptr ? std::optional(best->first) : std::nullopt;
  }

  std::size_t retry_above_;
  std::size_t limit_;
  std::map<Key, Handshake> handshakes_;
  // Only sources that hold a handshake, so it never outgrows the handshakes.
  std::map<sys::IpAddress, Held> by_source_;
  // The last ANSWERS_KEPT completed handshakes' answer times, oldest overwritten first.
  std::vector<base::Clock::duration> answers_;
  std::size_t next_answer_ = 0;
};

} // namespace quorvel::transport::detail
