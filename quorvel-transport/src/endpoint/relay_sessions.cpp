/*
 * Runs a coroutine per relay session that connects, hands incoming packets to the endpoint and
 * reconnects with a growing wait, and keeps the set of sessions in step with the relay map.
 * Sessions are opened by the map, through apply, or by a request for a sender to an unlisted
 * relay, and stop is what takes them out again. Packets bypass the coroutines: the client calls
 * the session's Sink, which feeds the endpoint in batches. There are no locks, as the tasks share
 * the endpoint's strand; a coroutine must therefore check the stopped or closed flag again after a
 * co_await, since other tasks ran meanwhile.
 */
#include "endpoint/relay_sessions.h"

#include "quorvel/transport/operations/as_tuple.h"

#include "endpoint/endpoint_core.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quorvel::transport::detail {
namespace {
using namespace boost::asio::experimental::awaitable_operators;

// How often the on-demand sessions are checked for use.
constexpr std::chrono::seconds SWEEP_EVERY{15};

} // namespace

RelaySessions::RelaySessions(EndpointCore& endpoint)
    : endpoint_(endpoint), changed_(endpoint.strand()), stop_(endpoint.strand()) {
  // A steady timer starts out with an expiry already past, so without this a wait would complete
  // at once and the loop in wait_changed would spin instead of sleeping.
  changed_.expires_at(asio::steady_timer::time_point::max());
  stop_.expires_at(asio::steady_timer::time_point::max());
}

RelaySessions::~RelaySessions() {
  for (const auto& [url, session] : sessions_) {
    // The sink is shared and holds plain references to this object and to the session, so it must
    // be cut off before either goes.
    session->sink->orphan(); // its client may read on for a moment
  }
  if (watch_) {
    watch_->wake(); // the map task finds the endpoint gone and ends
  }
}

void RelaySessions::start() {
  // The watch first, so that no change falls between it and the snapshot.
  watch_.emplace(endpoint_.config().relays.watch(endpoint_.strand()));
  apply(*endpoint_.config().relays.snapshot());
  asio::co_spawn(endpoint_.strand(), follow_map(endpoint_.weak_from_this()),
                 [](std::exception_ptr error) {
                   if (error) {
                     base::log::Logger("quorvel::transport")
                         .error("bug: following the relay map ended with an exception");
                   }
                 });
}

void RelaySessions::close() {
  // Set before the sessions stop: stopping a live one calls back into the endpoint, and from here
  // on sender_for opens nothing new. The waiters woken below also read it to know that they should
  // end.
  closed_ = true;
  // The URLs are copied first because stop erases from the map being walked.
  std::vector<RelayUrl> urls;
  for (const auto& [url, session] : sessions_) {
    urls.push_back(url);
  }
  for (const RelayUrl& url : urls) {
    stop(url);
  }
  stop_.cancel();
  changed_.cancel();
  if (watch_) {
    watch_->wake();
  }
}

// Creates the sender on first use and returns the same object from then on. Sessions for a URL
// come and go by attaching to it and detaching from it, so pointers to it held in ways stay valid
// across them.
RelaySender& RelaySessions::sender_of(const RelayUrl& url) {
  auto& sender = senders_[url];
  if (!sender) {
    sender = std::make_unique<RelaySender>(url, stand_ins_);
  }
  return *sender;
}

// Returns null only once closed. Otherwise the sender comes back at once, possibly before its
// session is up, as open merely starts the connecting task.
RelaySender* RelaySessions::sender_for(const RelayUrl& url) {
  if (closed_) {
    return nullptr;
  }
  auto found = sessions_.find(url);
  if (found == sessions_.end()) {
    open(relay_config(url), true);
    found = sessions_.find(url);
    if (!sweeping_) {
      // Only while there are sessions on demand: an endpoint without them waits on no clock.
      sweeping_ = true;
      auto keep = endpoint_.shared_from_this();
      base::spawn(endpoint_.strand(), "endpoint on-demand relays", sweep_loop(keep),
                  [keep](base::Result<void> done) {
                    if (!done && !done.error().is(base::ErrorKind::Cancelled)) {
                      keep->log().debug("ending unused relay sessions: {}", done.error());
                    }
                  });
    }
  }
  // Counts as a use, so a new session gets the full idle time before a sweep can end it, even if
  // no connection has taken up the sender yet.
  found->second->last_used = endpoint_.clock().now();
  return &found->second->sender;
}

void RelaySessions::open(const RelayConfig& config, bool on_demand) {
  RelaySender& sender = sender_of(config.url);
  auto session = std::make_shared<Session>(*this, config, on_demand, sender, endpoint_.strand());
  session->last_used = endpoint_.clock().now();
  // Assigning would silently replace a session still listed under this URL without stopping it, so
  // callers first make sure that there is none.
  sessions_[config.url] = session;
  sender.on_connecting();
  auto keep = endpoint_.shared_from_this();
  base::spawn(endpoint_.strand(), "endpoint relay session", run_session(keep, session),
              [keep, url = config.url](base::Result<void> done) {
                if (!done && !done.error().is(base::ErrorKind::Cancelled)) {
                  keep->log().debug("relay session with {}: {}", url.text(), done.error());
                }
              });
}

// Ends a session from outside its coroutine, which notices the flag when it next resumes. Calling
// it for a URL without a session does nothing.
void RelaySessions::stop(const RelayUrl& url) {
  auto found = sessions_.find(url);
  if (found == sessions_.end()) {
    return;
  }
  // This reference keeps the session alive past the erase, which drops the map's own.
  std::shared_ptr<Session> session = found->second;
  sessions_.erase(found);
  session->stopped = true;
  // Unlike orphan, this leaves an open receive batch marked as open, so the end of the current
  // read still closes it with the endpoint.
  session->sink->live = false;
  session->wake.cancel();
  // A client is set only while the session is up. One stopped while connecting or backing off was
  // never listed as live, so its end is no change to announce.
  bool was_up = session->client != nullptr;
  if (session->client) {
    session->client->close();
    session->client.reset();
  }
  session->sender.detach();
  if (was_up) {
    changed();
  }
}

void RelaySessions::changed() {
  ++generation_;
  changed_.cancel();
  endpoint_.on_relay_sessions_changed();
}

// Brings the sessions in line with the map's entries: removals first, then additions and updates.
// On-demand sessions missing from the map are left to the sweep.
void RelaySessions::apply(const RelayEntries& entries) {
  std::vector<RelayUrl> gone;
  for (const auto& [url, session] : sessions_) {
    if (!session->on_demand && !entries.contains(url)) {
      gone.push_back(url);
    }
  }
  for (const RelayUrl& url : gone) {
    endpoint_.log().debug("relay {} left the map", url.text());
    stop(url);
  }
  for (const auto& [url, config] : entries) {
    auto found = sessions_.find(url);
    if (found == sessions_.end()) {
      open(config, false);
      continue;
    }
    Session& session = *found->second;
    if (session.config.access_key != config.access_key) {
      // The relay admits by the key given when the session starts.
      stop(url);
      open(config, false);
      continue;
    }
    // An on-demand session whose relay has now entered the map is adopted without reconnecting,
    // and the sweep no longer ends it.
    session.config = config;
    session.on_demand = false;
  }
  // Announced even if no session came or went, since an entry's other settings may differ.
  changed();
}

std::vector<LiveRelaySession> RelaySessions::live() const {
  std::shared_ptr<const RelayEntries> entries = endpoint_.config().relays.snapshot();
  std::vector<LiveRelaySession> out;
  for (const auto& [url, session] : sessions_) {
    if (!session->client) {
      continue;
    }
    RelayConfig config = session->config;
    if (auto entry = entries->find(url); entry != entries->end() && !session->on_demand) {
      config = entry->second;
    }
    out.push_back(LiveRelaySession{std::move(config), session->client, session->on_demand});
  }
  return out;
}

std::optional<RelayUrl> RelaySessions::first_up() const {
  for (const auto& [url, session] : sessions_) {
    if (session->client && !session->on_demand) {
      return url;
    }
  }
  return std::nullopt;
}

// Comparing counters rather than just waiting means a change made before the call is not missed:
// with `seen` at 4 and the generation already at 5, it returns without suspending.
asio::awaitable<void> RelaySessions::wait_changed(std::uint64_t seen) {
  // The timer never expires: only a change or the close cancels the waits on it.
  while (generation_ == seen && !closed_) {
    (void)co_await changed_.async_wait(AS_TUPLE);
  }
}

base::Result<RelayClientConfig> RelaySessions::client_config(const RelayConfig& config) {
  const EndpointConfig& endpoint = endpoint_.config();
  RelayClientConfig client;
  client.resolver = endpoint.resolver;
  client.access_key = config.access_key;
  client.clock = &endpoint_.clock();
  if (config.url.secure()) {
    // Made at the first secure relay and then shared by later sessions; a TLS setup given in the
    // endpoint's configuration takes precedence over creating one.
    if (!tls_) {
      tls_ = endpoint.relay_tls;
    }
    if (!tls_) {
      auto made = RelayClientTls::create(endpoint.groups);
      if (!made) {
        return std::move(made.error()).context("setting up TLS for relays");
      }
      tls_ = std::move(*made);
    }
    client.tls = tls_;
  }
  return client;
}

asio::awaitable<void> RelaySessions::follow_map(std::weak_ptr<EndpointCore> weak) {
  for (;;) {
    RelayMap::Watch* watch = nullptr;
    {
      // The strong reference ends with this block, before the wait below, so that the wait does
      // not keep the endpoint alive.
      auto endpoint = weak.lock();
      if (!endpoint || endpoint->relays().closed_) {
        co_return;
      }
      watch = &*endpoint->relays().watch_;
    }
    // The watch lives as long as the endpoint; once woken, it is touched again only through
    // the endpoint.
    auto entries = co_await watch->changed();
    auto endpoint = weak.lock();
    if (!entries || !endpoint || endpoint->relays().closed_) {
      co_return;
    }
    endpoint->relays().apply(**entries);
  }
}

asio::awaitable<base::Result<void>>
RelaySessions::run_session(std::shared_ptr<EndpointCore> /*keep*/,
                           std::shared_ptr<Session> session) {
  // Lives in the coroutine's frame, so the log lines keep the relay's name through all reconnects.
  const base::log::Logger log = endpoint_.log().with("relay", session->config.url.text());
  while (!session->stopped) {
    if (session->backoff.count() > 0) {
      session->wake.expires_at(asio::steady_timer::time_point::max());
      (void)co_await (endpoint_.clock().wait_for(session->backoff) ||
                      session->wake.async_wait(AS_TUPLE));
      if (session->stopped) {
        break;
      }
      session->sender.on_connecting();
    }
    auto config = client_config(session->config);
    if (!config) {
      co_return config.error();
    }
    config->packet_sink = session->sink;
    auto connected = co_await RelayClient::connect(endpoint_.strand(), session->config.url,
                                                   endpoint_.key(), std::move(*config));
    // The session was stopped during the connect, when it had no client for stop to close, so the
    // fresh connection is closed here.
    if (session->stopped) {
      if (connected) {
        (*connected)->close();
      }
      break;
    }
    if (!connected) {
      log.debug("{}", connected.error());
      session->sender.detach();
      // The clamp lifts the initial zero to the first wait: failures in a row wait 1, 2, 4, 8, 16,
      // 32 and then 60 seconds, as 64 is cut to the longest.
      session->backoff =
          std::clamp(session->backoff * 2, std::chrono::milliseconds(RECONNECT_FIRST),
                     std::chrono::milliseconds(RECONNECT_LONGEST));
      continue;
    }
    session->client = std::shared_ptr<RelayClient>(std::move(*connected));
    session->backoff = std::chrono::milliseconds(0);
    session->sender.attach(session->client);
    log.debug("relay session up");
    changed();
    co_await receive_from(session);
    // After a stop, the client and sender are already dealt with. The sender may even serve a
    // successor by now, as when an access key changed, and detaching it below would cut that one
    // off.
    if (session->stopped) {
      break;
    }
    log.debug("relay session ended");
    session->client.reset();
    session->sender.detach();
    // A session that was up starts over at the shortest wait, whatever failures came before it.
    session->backoff = RECONNECT_FIRST;
    changed();
  }
  co_return base::ok();
}

asio::awaitable<void> RelaySessions::receive_from(std::shared_ptr<Session> session) {
  // Packets go to the session's sink; what comes here are notices of peers that left, which
  // the connections learn of by their own timeouts. It ends with the session.
  std::shared_ptr<RelayClient> client = session->client;
  // The local reference above keeps the client alive through the wait, as stop resets the
  // session's own.
  while (!session->stopped) {
    auto event = co_await client->receive();
    if (!event || session->stopped || endpoint_.is_closing()) {
      co_return;
    }
  }
}

void RelaySessions::Sink::on_packet(const EndpointId& from, base::ByteView packet) {
  // The order matters: once orphaned, the session and owner may be gone, so `live`, the sink's own
  // field, has to be tested before either is touched.
  if (!live || session_.stopped || owner_.endpoint_.is_closing()) {
    return;
  }
  if (!in_batch_) {
    // The packets of one read go in as a socket's batch does.
    in_batch_ = true;
    owner_.endpoint_.begin_receive_batch();
  }
  owner_.endpoint_.on_datagram(Way{&session_.sender, owner_.stand_ins_.address_of(from)}, packet);
}

void RelaySessions::Sink::end_of_read() {
  if (in_batch_) {
    // Ended even once the endpoint closes: a batch left open would keep its connections from
    // scheduling their writes.
    in_batch_ = false;
    owner_.endpoint_.end_receive_batch();
    return;
  }
  // The read brought no packet for the endpoint, so there is no batch whose end would follow, and
  // writes are run directly.
  if (live && !owner_.endpoint_.is_closing()) {
    owner_.endpoint_.run_writes();
  }
}

// Use is sampled rather than reported: a session seen in use at one sweep and unused from then on
// ends at the first sweep at least 60 seconds later, about four sweeps on.
void RelaySessions::sweep_on_demand(base::Clock::time_point now) {
  std::vector<RelayUrl> idle;
  for (const auto& [url, session] : sessions_) {
    if (!session->on_demand) {
      continue;
    }
    if (endpoint_.uses_sender(session->sender)) {
      session->last_used = now;
    } else if (now - session->last_used >= ON_DEMAND_IDLE) {
      idle.push_back(url);
    }
  }
  for (const RelayUrl& url : idle) {
    endpoint_.log().debug("relay {} is no longer used", url.text());
    stop(url);
  }
}

asio::awaitable<base::Result<void>>
RelaySessions::sweep_loop(std::shared_ptr<EndpointCore> /*keep*/) {
  while (!closed_) {
    (void)co_await (endpoint_.clock().wait_for(SWEEP_EVERY) || stop_.async_wait(AS_TUPLE));
    if (closed_) {
      break;
    }
    sweep_on_demand(endpoint_.clock().now());
    if (std::ranges::none_of(sessions_,
                             [](const auto& entry) { return entry.second->on_demand; })) {
      break;
    }
  }
  // No suspension lies between finding no on-demand session and this line, so none can be opened
  // unnoticed in between; the next one opened starts a new sweep task.
  sweeping_ = false;
  co_return base::ok();
}

} // namespace quorvel::transport::detail
