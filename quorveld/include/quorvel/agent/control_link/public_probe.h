#pragma once
// Learning this machine's public IPv4 address from its relays.
//
// A machine behind a router often knows only private addresses. When the direct addresses
// that the control link reports hold no public IPv4 address, the probe asks the web front of
// the network's relays ("/cdn-cgi/trace" on each https relay address) which address this
// machine's requests come from, and the link puts that address, with the node's own UDP port,
// first among the direct addresses. The probe runs in the background, at most once per half
// hour for an unchanged address list; the link never waits for it and uses the answer of the
// latest probe that finished.
//
// The trace answer is lines separated by line feeds; the first that begins with "ip=" names
// the address.

#include "quorvel/proto/device.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/socket_address.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view PUBLIC_PROBE_PATH = "/cdn-cgi/trace";
// An unchanged address list is probed again only after more than this.
inline constexpr std::chrono::seconds PUBLIC_PROBE_INTERVAL{1800};
// The whole of one probe request, answer included.
inline constexpr std::chrono::seconds PUBLIC_PROBE_LIMIT{10};
inline constexpr std::size_t PUBLIC_PROBE_MAX_BODY = 16384;
inline constexpr std::size_t PUBLIC_PROBE_MAX_ADDRESS_TEXT = 15;
inline constexpr std::string_view PUBLIC_PROBE_USER_AGENT = "quorvel";

inline constexpr std::string_view PROBE_ANSWER_TOO_LONG = "the answer is too long";
inline constexpr std::string_view PROBE_NO_ADDRESS = "there is no public address in the answer";
inline constexpr std::string_view PROBE_STARTING_CLIENT = "starting the web client";
// "{}" are the probe address and the failure with its causes.
inline constexpr std::string_view PROBE_FAILED = "{} does not tell the public address: {}";

// The public IPv4 address that a trace answer names, or none: only the first line beginning
// with "ip=" counts, and its rest, trimmed, must be a dotted-decimal public IPv4 address of at
// most 15 characters.
std::optional<base::Ipv4Address> read_trace_answer(std::string_view text);

// The probe addresses of the relays: each https relay URL with its path replaced by
// PUBLIC_PROBE_PATH (query and fragment dropped); other schemes and URLs that do not read
// are left out.
std::vector<std::string> public_probe_urls(const std::vector<std::string>& relays);

// The latest probe's answer, shared with running probes; its lock is held for one read or
// write.
class ProbeAnswer {
public:
  std::optional<base::Ipv4Address> get() const;
  void set(std::optional<base::Ipv4Address> address);

private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::optional<base::Ipv4Address> address_;
};

// One GET of a probe address: the body, or the failure (kind TimedOut past the limit).
using ProbeFetch = std::function<base::Result<std::string>(const std::string& url)>;

// The real GET: libcurl, the system's certificate verification (or the PEM bundle at
// `roots` when given), PUBLIC_PROBE_LIMIT for the whole request, PUBLIC_PROBE_USER_AGENT, a
// status of 400 or more as a failure, and PROBE_ANSWER_TOO_LONG past PUBLIC_PROBE_MAX_BODY.
// Blocks.
ProbeFetch web_probe_fetch(std::optional<std::string> roots = std::nullopt);

// Asks each probe address in order until one names a public IPv4 address, logging each
// failure at debug level (target quorveld::public), and stores what it found in `answer`:
// none when every address failed. Blocks.
void probe_public_address(const std::vector<std::string>& urls, ProbeAnswer& answer,
                          const ProbeFetch& fetch);

// Starts `probe_public_address` without waiting for it.
using ProbeStart =
    std::function<void(std::vector<std::string> urls, std::shared_ptr<ProbeAnswer> answer)>;

// Owned by the control link for its whole life.
class PublicProbe {
public:
  // For the link's relay URLs and the node's bound sockets: the port is that of the first
  // IPv4 socket, 0 without one. `start` runs the probes; `clock` must outlive the probe.
  PublicProbe(const std::vector<std::string>& relays,
              const std::vector<base::SocketAddress>& sockets, const base::Clock& clock,
              ProbeStart start);

  // Completes a report before the link compares it with the last one it sent: when `direct`
  // holds no public IPv4 address, starts a probe if the list changed or the last probe is
  // older than PUBLIC_PROBE_INTERVAL, then puts the latest answer with the node's port first.
  // Never waits for the network.
  void add_public_address(proto::DeviceAddrs& report);

  const std::vector<std::string>& urls() const { return urls_; }
  std::uint16_t port() const { return port_; }

private:
  struct LastProbe {
    std::vector<std::string> direct;
    base::Clock::time_point started;
  };

  std::vector<std::string> urls_;
  std::uint16_t port_ = 0;
  const base::Clock* clock_;
  ProbeStart start_;
  std::shared_ptr<ProbeAnswer> answer_ = std::make_shared<ProbeAnswer>();
  std::optional<LastProbe> last_probe_;
};

} // namespace quorvel::agent
