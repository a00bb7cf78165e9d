/*
 * Asks the local router to forward an external UDP port to the configured local port, renews that
 * mapping and removes it on close. The coroutines hand the blocking library calls to strand_,
 * which runs them one after another, and wait for each with a time limit. The blocking half
 * records in held what the router granted; the awaiting half publishes it as current and gives
 * changes. run drives this cycle of mapping, waiting and renewing until close sets closed.
 */
#include "quorvel/transport/paths/port_mapping.h"

#include "quorvel/base/blocking_call.h"
#include "quorvel/base/escaped_text.h"
#include "quorvel/base/notice.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
// Debian builds the library with its error texts; the header declares them only when asked.
#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <thread>

namespace quorvel::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string_view to_string(PortMappingProtocol protocol) {
  switch (protocol) {
  case PortMappingProtocol::Upnp:
    return "UPnP IGD";
  case PortMappingProtocol::NatPmp:
    return "NAT-PMP";
  }
  return "unknown";
}

namespace {

// The UPnP router a mapping was made on, to renew and remove it there.
struct UpnpRouter {
  std::string control_url;
  std::string service_type;
  // Our own address on the router's network, as the router sees it.
  std::string lan_address;
};

// What the router holds for us.
struct Held {
  PortMappingProtocol protocol = PortMappingProtocol::Upnp;
  // The port the router granted, which may differ from the local one; a renewal asks for this one
  // again.
  std::uint16_t external_port = 0;
  UpnpRouter upnp;
};

// What a router granted.
struct Granted {
  PortMappingProtocol protocol = PortMappingProtocol::Upnp;
  base::SocketAddress external;
  std::chrono::seconds lifetime{0};
};

base::Error no_router(PortMappingProtocol protocol, std::string_view why) {
  return base::Error::of_kind(base::ErrorKind::NotFound, "no {} router: {}", to_string(protocol),
                              why);
}

base::Error refused(PortMappingProtocol protocol, std::string_view why) {
  return base::Error::of_kind(base::ErrorKind::Io, "the {} router refused: {}", to_string(protocol),
                              why);
}

// UPnP IGD, through miniupnpc: blocking SSDP discovery and SOAP calls.

base::Result<UpnpRouter> find_upnp_router(const PortMappingConfig& config) {
  int error = 0;
  UPNPDev* devices = upnpDiscover(static_cast<int>(config.discovery_time.count()), nullptr, nullptr,
                                  UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  if (devices == nullptr) {
    return no_router(PortMappingProtocol::Upnp, "nothing answered discovery");
  }
  UPNPUrls urls{};
  IGDdatas data{};
  char lan_address[64] = {};
  const int found = UPNP_GetValidIGD(devices, &urls, &data, lan_address, sizeof lan_address);
  // The chosen device is already copied into urls and data, so the list can go before the result
  // is checked.
  freeUPNPDevlist(devices);
  // 1: an IGD that is connected; 2: one that says it is not, which may map all the same.
  if (found != 1 && found != 2) {
    if (found != 0) {
      FreeUPNPUrls(&urls);
    }
    return no_router(PortMappingProtocol::Upnp, "no Internet gateway device answered");
  }
  // The strings are copied here, before FreeUPNPUrls releases the library's own.
  UpnpRouter router{urls.controlURL != nullptr ? urls.controlURL : "", data.first.servicetype,
                    lan_address};
  FreeUPNPUrls(&urls);
  return router;
}

// Makes or renews a mapping on a known router. With any_port, a refusal of external_port falls
// back to a port of the router's choice; without it, as in a renewal, the result is that same port
// or an error, so the published port cannot move unnoticed.
base::Result<Granted> upnp_add(const UpnpRouter& router, const PortMappingConfig& config,
                               std::uint16_t external_port, bool any_port) {
  char external[40] = {};
  int result =
      UPNP_GetExternalIPAddress(router.control_url.c_str(), router.service_type.c_str(), external);
  if (result != UPNPCOMMAND_SUCCESS) {
    return refused(PortMappingProtocol::Upnp,
                   fmt::format("no external address ({})", strupnperror(result)));
  }
  base::Result<base::IpAddress> external_ip = base::IpAddress::parse(external);
  if (!external_ip || external_ip->is_unspecified()) {
    return refused(PortMappingProtocol::Upnp,
                   fmt::format("an unusable external address {}", base::quoted_text(external)));
  }
  const std::string wanted = std::to_string(external_port);
  const std::string local = std::to_string(config.local_port);
  const std::string lease = std::to_string(config.lease.count());
  result = UPNP_AddPortMapping(router.control_url.c_str(), router.service_type.c_str(),
                               wanted.c_str(), local.c_str(), router.lan_address.c_str(),
                               config.description.c_str(), "UDP", nullptr, lease.c_str());
  std::uint16_t port = external_port;
  if (result != UPNPCOMMAND_SUCCESS && any_port) {
    // The port is taken: let the router choose one (IGD version 2).
    char reserved[8] = {};
    result =
        UPNP_AddAnyPortMapping(router.control_url.c_str(), router.service_type.c_str(),
                               wanted.c_str(), local.c_str(), router.lan_address.c_str(),
                               config.description.c_str(), "UDP", nullptr, lease.c_str(), reserved);
    // The port comes back as text: 51234 in digits becomes port 51234, and an empty answer becomes
    // 0, which the check below turns into a refusal.
    port = static_cast<std::uint16_t>(std::strtoul(reserved, nullptr, 10));
  }
  if (result != UPNPCOMMAND_SUCCESS || port == 0) {
    return refused(PortMappingProtocol::Upnp, strupnperror(result));
  }
  // The calls above report no lifetime, so the lease that was asked for counts as granted.
  return Granted{PortMappingProtocol::Upnp, {*external_ip, port}, config.lease};
}

// NAT-PMP, through libnatpmp: requests to the default gateway, which the library resends on
// its own schedule while we poll for the answer.

int natpmp_answer(natpmp_t& natpmp, natpmpresp_t& response, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  // The deadline is checked after reading, so even a zero timeout reads once. Running out of time
  // comes back as NATPMP_TRYAGAIN, which natpmp_failure reports as a gateway that did not answer.
  for (;;) {
    const int result = readnatpmpresponseorretry(&natpmp, &response);
    if (result != NATPMP_TRYAGAIN || std::chrono::steady_clock::now() > give_up) {
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Sorts failures by kind: silence, no gateway or no support there becomes NotFound, everything
// else Io. map_blocking relies on this to tell a missing router from one that refused.
base::Error natpmp_failure(int result) {
  if (result == NATPMP_TRYAGAIN || result == NATPMP_ERR_NOGATEWAYSUPPORT ||
      result == NATPMP_ERR_CANNOTGETGATEWAY) {
    return no_router(PortMappingProtocol::NatPmp, result == NATPMP_TRYAGAIN
                                                      ? "the gateway did not answer"
                                                      : strnatpmperr(result));
  }
  return refused(PortMappingProtocol::NatPmp, strnatpmperr(result));
}

// Opens a fresh libnatpmp session for each request. A lifetime of 0 removes the mapping and skips
// the question for the public address, leaving external at its default, which remove_blocking
// ignores.
base::Result<Granted> natpmp_request(const PortMappingConfig& config, std::uint16_t public_port,
                                     std::uint32_t lifetime) {
  natpmp_t natpmp{};
  in_addr_t gateway = 0;
  // A configured IPv4 gateway is forced on the library, its octets copied in network order;
  // otherwise 0 lets the library look up the default gateway.
  if (config.natpmp_gateway && config.natpmp_gateway->is_v4()) {
    std::memcpy(&gateway, config.natpmp_gateway->octets().data(), 4);
  }
  int result = initnatpmp(&natpmp, gateway != 0 ? 1 : 0, gateway);
  if (result < 0) {
    return natpmp_failure(result);
  }
  // Declared after natpmp and reached only once initnatpmp succeeded, so each return below closes
  // the session while natpmp still exists.
  struct Close {
    natpmp_t& natpmp;
    ~Close() { closenatpmp(&natpmp); }
  } close{natpmp};
  natpmpresp_t response{};
  base::IpAddress external;
  if (lifetime != 0) {
    result = sendpublicaddressrequest(&natpmp);
    if (result >= 0) {
      result = natpmp_answer(natpmp, response, config.natpmp_timeout);
    }
    if (result < 0) {
      return natpmp_failure(result);
    }
    base::Ipv4Address v4;
    std::memcpy(v4.octets.data(), &response.pnu.publicaddress.addr, 4);
    external = v4;
  }
  result = sendnewportmappingrequest(&natpmp, NATPMP_PROTOCOL_UDP, config.local_port, public_port,
                                     lifetime);
  if (result >= 0) {
    result = natpmp_answer(natpmp, response, config.natpmp_timeout);
  }
  if (result < 0) {
    return natpmp_failure(result);
  }
  // Port and lifetime are the router's answer, which may differ from what was asked.
  return Granted{PortMappingProtocol::NatPmp,
                 {external, response.pnu.newportmapping.mappedpublicport},
                 std::chrono::seconds(response.pnu.newportmapping.lifetime)};
}

} // namespace

// Held through a shared_ptr, so that work on the strand and a wait in changed can outlast the
// mapper object. mu is taken for short reads and writes and is never held across a co_await.
struct PortMapper::State {
  explicit State(const asio::any_io_executor& executor) : stop(executor), changes(executor) {}

  std::mutex mu;
  // Guarded by mu.
  bool closed = false;
  std::optional<PortMapping> current;
  // What the router holds; changed only by work on the mapper's strand, and under mu.
  std::optional<Held> held;
  // Given by `close`, to end `run`.
  base::Notice stop;
  // Given when `current` changes, and by `close`.
  base::Notice changes;

  bool is_closed() {
    std::lock_guard lock(mu);
    return closed;
  }
  std::optional<Held> held_now() {
    std::lock_guard lock(mu);
    return held;
  }
  void set_held(std::optional<Held> now) {
    std::lock_guard lock(mu);
    held = std::move(now);
  }
};

namespace {

using State = PortMapper::State;

// Blocking: on the mapper's strand.
base::Result<Granted> map_blocking(State& state, const PortMappingConfig& config) {
  // Work queued before close but started after it stops here, so it cannot make a mapping behind
  // the removal.
  if (state.is_closed()) {
    return base::Error("the port mapper is closed", base::ErrorKind::Cancelled);
  }
  base::Result<Granted> last = no_router(PortMappingProtocol::Upnp, "no protocol to try");
  bool any_router = false;
  // The configured order is the order of preference: the first protocol that grants a mapping ends
  // the loop.
  for (PortMappingProtocol protocol : config.protocols) {
    if (protocol == PortMappingProtocol::Upnp) {
      base::Result<UpnpRouter> router = find_upnp_router(config);
      if (!router) {
        last = router.error();
        continue;
      }
      any_router = true;
      last = upnp_add(*router, config, config.local_port, true);
      if (last) {
        state.set_held(Held{protocol, last->external.port, *router});
        return last;
      }
    } else {
      last = natpmp_request(config, config.local_port,
                            static_cast<std::uint32_t>(config.lease.count()));
      if (last) {
        state.set_held(Held{protocol, last->external.port, {}});
        return last;
      }
      // A gateway that answered with a refusal still counts as a router, so the caller gets that
      // refusal and not the general NotFound.
      any_router = any_router || !last.error().is(base::ErrorKind::NotFound);
    }
  }
  if (!any_router) {
    return base::Error("no router offers UPnP IGD or NAT-PMP", base::ErrorKind::NotFound);
  }
  return last;
}

// Asks again for the held external port, by the protocol that made the mapping. A failure forgets
// it here, and renew clears current, so run starts over with map.
base::Result<Granted> renew_blocking(State& state, const PortMappingConfig& config) {
  if (state.is_closed()) {
    return base::Error("the port mapper is closed", base::ErrorKind::Cancelled);
  }
  std::optional<Held> held = state.held_now();
  if (!held) {
    return base::Error("no mapping to renew", base::ErrorKind::NotFound);
  }
  base::Result<Granted> renewed =
      held->protocol == PortMappingProtocol::Upnp
          ? upnp_add(held->upnp, config, held->external_port, false)
          : natpmp_request(config, held->external_port,
                           static_cast<std::uint32_t>(config.lease.count()));
  if (!renewed) {
    state.set_held(std::nullopt);
  }
  return renewed;
}

// The router's answer is ignored, so held is cleared even when the request fails. With nothing
// held there is no network call.
bool remove_blocking(State& state, const PortMappingConfig& config) {
  std::optional<Held> held = state.held_now();
  if (!held) {
    return false;
  }
  if (held->protocol == PortMappingProtocol::Upnp) {
    const std::string port = std::to_string(held->external_port);
    (void)UPNP_DeletePortMapping(held->upnp.control_url.c_str(), held->upnp.service_type.c_str(),
                                 port.c_str(), "UDP", nullptr);
  } else {
    // A lifetime of 0 removes the mapping; the public port must then be 0 too.
    (void)natpmp_request(config, 0, 0);
  }
  state.set_held(std::nullopt);
  return true;
}

} // namespace

// One strand runs the blocking work singly, so renew_blocking and remove_blocking may read held
// and write it back under separate locks without another change in between.
PortMapper::PortMapper(const asio::any_io_executor& blocking, PortMappingConfig config)
    : config_(std::move(config)), strand_(asio::make_strand(blocking)),
      state_(std::make_shared<State>(strand_)) {}

// Destruction sends nothing to the router; only close asks for the mapping's removal.
PortMapper::~PortMapper() = default;

base::Clock& PortMapper::clock() const {
  return config_.clock != nullptr ? *config_.clock : base::SystemClock::instance();
}

std::optional<PortMapping> PortMapper::current() const {
  std::lock_guard lock(state_->mu);
  return state_->current;
}

namespace {

// The longest one round of the libraries' calls may take: discovery, then a few requests.
base::Clock::duration round_limit(const PortMappingConfig& config) {
  // The NAT-PMP timeout counts twice because natpmp_request waits for two answers, address and
  // mapping. With 2 s of discovery and a 1 s timeout the limit is 2 + 2 + 10 = 14 s.
  return config.discovery_time + 2 * config.natpmp_timeout + std::chrono::seconds(10);
}

} // namespace

asio::awaitable<base::Result<PortMapping>> PortMapper::map() {
  std::shared_ptr<State> state = state_;
  // The work owns copies of the config and the state pointer, as it may still be running when the
  // time limit ends the wait.
  auto work = [state, config = config_] {
    return map_blocking(*state, config);
  };
  std::optional<base::Result<Granted>> granted =
      co_await base::run_blocking_within(strand_, std::move(work), clock(), round_limit(config_));
  if (!granted) {
    co_return base::Error("mapping the port: no router answered in time",
                          base::ErrorKind::TimedOut);
  }
  if (!*granted) {
    co_return std::move(*granted).error().context("mapping UDP port {}", config_.local_port);
  }
  PortMapping mapping{(*granted)->protocol, (*granted)->external,
                      clock().now() + (*granted)->lifetime};
  {
    std::lock_guard lock(state_->mu);
    state_->current = mapping;
  }
  // Given after the lock is released, so a woken changed can take mu at once.
  state_->changes.give();
  co_return mapping;
}

asio::awaitable<base::Result<PortMapping>> PortMapper::renew() {
  std::shared_ptr<State> state = state_;
  auto work = [state, config = config_] {
    return renew_blocking(*state, config);
  };
  std::optional<base::Result<Granted>> granted =
      co_await base::run_blocking_within(strand_, std::move(work), clock(), round_limit(config_));
  std::unique_lock lock(state_->mu);
  if (!granted || !*granted) {
    // Cleared on a timeout as well as on a refusal, so callers stop relying on a mapping that
    // nobody confirmed.
    state_->current.reset();
    lock.unlock();
    state_->changes.give();
    if (!granted) {
      co_return base::Error("renewing the port mapping: no answer in time",
                            base::ErrorKind::TimedOut);
    }
    co_return std::move(*granted).error().context("renewing the mapping of UDP port {}",
                                                  config_.local_port);
  }
  PortMapping mapping{(*granted)->protocol, (*granted)->external,
                      clock().now() + (*granted)->lifetime};
  state_->current = mapping;
  lock.unlock();
  state_->changes.give();
  co_return mapping;
}

// Returns at once when the current mapping differs from seen, so a change between two calls is not
// missed. Otherwise it waits and compares again, since a notice may leave the value as it was.
// Changes in quick succession may be seen as one.
asio::awaitable<base::Result<std::optional<PortMapping>>>
PortMapper::changed(std::optional<PortMapping> seen) {
  std::shared_ptr<State> state = state_;
  for (;;) {
    std::optional<PortMapping> now;
    {
      std::lock_guard lock(state->mu);
      if (state->closed) {
        co_return base::Error("the port mapper is closed", base::ErrorKind::Cancelled);
      }
      now = state->current;
    }
    if (now != seen) {
      co_return now;
    }
    if (auto woken = co_await state->changes.wait(); !woken) {
      co_return woken.error();
    }
  }
}

// Without a mapping, a round calls map and sleeps until half the lease or, after a failure, for
// retry_delay; with one, it sleeps and renews. A failed renewal leaves current empty, so the next
// round maps at once. It returns only with a Cancelled error.
asio::awaitable<base::Result<void>> PortMapper::run() {
  const base::Error stopped("the port mapper stopped", base::ErrorKind::Cancelled);
  for (;;) {
    if (state_->is_closed()) {
      co_return stopped;
    }
    base::Clock::time_point next;
    if (std::optional<PortMapping> held = current()) {
      // Renew at half the lease, so that one lost renewal still leaves time for another.
      next = held->expires - (held->expires - clock().now()) / 2;
    } else {
      base::Result<PortMapping> mapped = co_await map();
      if (!mapped && mapped.error().is(base::ErrorKind::Cancelled)) {
        co_return stopped;
      }
      // A fresh lease of 3600 s is renewed after 1800 s.
      next = mapped ? mapped->expires - (mapped->expires - clock().now()) / 2
                    : clock().now() + config_.retry_delay;
    }
    // Whichever wait ends first cancels the other: index 0 is stop, index 1 the clock, whose own
    // failure ends the loop too.
    auto raced = co_await (state_->stop.wait() || clock().wait_until(next));
    if (raced.index() == 0 || !std::get<1>(raced)) {
      co_return stopped;
    }
    if (current()) {
      base::Result<PortMapping> renewed = co_await renew();
      if (!renewed && renewed.error().is(base::ErrorKind::Cancelled)) {
        co_return stopped;
      }
    }
  }
}

asio::awaitable<void> PortMapper::close() {
  {
    // closed is set before the notices, so whoever they wake finds it set and ends. Mapping and
    // renewal work that starts later on the strand sees it too.
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->stop.give();
  state_->changes.give();
  std::shared_ptr<State> state = state_;
  auto work = [state, config = config_] {
    return remove_blocking(*state, config);
  };
  // Queued behind any mapping in progress on the strand, so that it is removed as well.
  (void)co_await base::run_blocking_within(strand_, std::move(work), clock(), round_limit(config_));
  // current is cleared whether or not the removal finished in time.
  std::lock_guard lock(state_->mu);
  state_->current.reset();
}

} // namespace quorvel::transport
