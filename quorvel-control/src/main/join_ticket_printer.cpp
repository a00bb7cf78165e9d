/*
 * Builds a join ticket from the store and prints it with the matching instructions.
 * print_join_ticket calls make_join_ticket, encodes the result, words the expiry through
 * describe_key_expiry for machine and client keys, then writes to two streams. Nothing is printed
 * until the ticket has been built and encoded.
 */
#include "quorvel/control/main/join_ticket_printer.h"

#include "quorvel/control/main/relay_commands.h"
#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/relays/relays.h"
#include "quorvel/control/store/settings.h"

#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/sys/terminal.h"

#include "quorvel/base/clock.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::control {
namespace {

constexpr std::uint64_t MINUTE_MS = 60'000;
constexpr std::uint64_t HOUR_MS = 60 * MINUTE_MS;
constexpr std::uint64_t DAY_MS = 24 * HOUR_MS;

// Where the control plane is reached when no network with relays of its own is named: the
// relays `run` saved; else its first direct addresses and the configured relays.
proto::DeviceAddrs control_plane_addrs(const ControlAddrs& saved,
                                       const std::vector<std::string>& relays) {
  // Saved relays win outright and go without direct addresses. Otherwise the direct addresses are
  // cut to the first MAX_TICKET_DIRECT_ADDRS, and min keeps the end iterator inside a shorter
  // list.
  if (!saved.relays.empty()) {
    return proto::DeviceAddrs{saved.relays, {}};
  }
  const std::size_t direct = std::min(saved.ips.size(), MAX_TICKET_DIRECT_ADDRS);
  return proto::DeviceAddrs{strip_relay_url_keys(relays),
                            {saved.ips.begin(), saved.ips.begin() + static_cast<long>(direct)}};
}

} // namespace

base::Result<proto::JoinTicket> make_join_ticket(Store& store, const crypto::EndpointId& control,
                                                 std::optional<std::string_view> network,
                                                 std::string_view name) {
  proto::JoinTicket ticket;
  ticket.control = control;
  ticket.key = std::string(name);

  // Stays empty both without a network and for a network with no relays of its own; either way the
  // general relays are used.
  std::vector<std::string> own_relays;
  if (network) {
    auto row = get_network_relays(store, *network);
    if (!row) {
      return row.error();
    }
    own_relays = std::move(row->relays);
  }
  if (!own_relays.empty()) {
    // The stripped copy has to be made first, since the move below empties own_relays.
    // control_addrs gets the relay URLs without their keys, ticket.relays the full entries.
    ticket.control_addrs.relays = strip_relay_url_keys(own_relays);
    ticket.relays = std::move(own_relays);
  } else {
    auto relays = get_relay_urls(store);
    if (!relays) {
      return relays.error();
    }
    auto saved = get_control_addrs(store);
    if (!saved) {
      return saved.error();
    }
    ticket.control_addrs = control_plane_addrs(*saved, *relays);
    ticket.relays = std::move(*relays);
  }

  // Only a network sign-in key carries trust: the network's id with the number and header hash of
  // the newest signed rules. A null result is no error; the ticket then goes out without trust.
  if (network && name.starts_with(mesh::NETWORK_SIGN_IN_KEY_PREFIX)) {
    auto known = load_known_rules(store, *network);
    if (!known) {
      return known.error();
    }
    if (*known != nullptr) {
      const proto::SignedHeader& newest = (*known)->newest();
      proto::TicketTrust trust;
      trust.network = (*known)->document.id;
      trust.number = newest.header.number;
      trust.head = mesh::hash_rules_header(newest.header);
      ticket.trust = trust;
    }
  }
  return ticket;
}

base::Result<void> print_join_ticket(Store& store, const crypto::EndpointId& control,
                                     std::optional<std::string_view> network, std::string_view name,
                                     TicketKind kind, std::optional<std::uint64_t> expires_ms) {
  auto ticket = make_join_ticket(store, control, network, name);
  if (!ticket) {
    return ticket.error();
  }
  auto text = mesh::encode_join_ticket(*ticket);
  if (!text) {
    return text.error();
  }

  std::string instructions;
  switch (kind) {
  case TicketKind::Machine:
  case TicketKind::Client: {
    std::string expiry = describe_key_expiry(expires_ms, base::unix_time_ms());
    instructions =
        fmt::format(TICKET_EXPIRY, expiry) + "\n" +
        fmt::format(fmt::runtime(kind == TicketKind::Machine ? ON_EACH_MACHINE : ON_YOUR_COMPUTER),
                    *text);
    break;
  }
  case TicketKind::SignIn:
    instructions = fmt::format(
        fmt::runtime(name == CONSOLE_TICKET_NAME ? START_CONSOLE : SHARE_SIGN_IN), *text);
    break;
  }

  // The ticket goes to standard output by itself, so it can be piped; the instructions follow on
  // standard error.
  if (auto printed = sys::write_text(sys::STANDARD_OUTPUT, *text + "\n"); !printed) {
    return printed;
  }
  return sys::write_text(sys::STANDARD_ERROR, instructions + "\n");
}

// Units are rounded down: 90 minutes left prints 1 hour, 47 hours stays in hours, and 48 hours
// becomes 2 days. Days start at two, so a single day shows as 24 hours.
std::string describe_key_expiry(std::optional<std::uint64_t> expires_ms, std::uint64_t now_ms) {
  if (!expires_ms) {
    return std::string(NEVER_EXPIRES);
  }
  // Guards the unsigned subtraction: a key already expired counts as 0 left and shows 0 minutes.
  const std::uint64_t left = *expires_ms > now_ms ? *expires_ms - now_ms : 0;
  if (left < HOUR_MS) {
    return fmt::format(EXPIRES_IN_MINUTES, left / MINUTE_MS);
  }
  if (left >= 2 * DAY_MS) {
    return fmt::format(EXPIRES_IN_DAYS, left / DAY_MS);
  }
  return fmt::format(EXPIRES_IN_HOURS, left / HOUR_MS);
}

} // namespace quorvel::control
