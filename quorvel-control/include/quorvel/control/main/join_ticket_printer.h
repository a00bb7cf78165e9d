#pragma once
// The tickets that the commands print: join tickets for machines and client devices, the
// console's ticket and the sign-in tickets. The ticket goes alone to standard output, so that a
// script reading it gets the ticket only; what people do with it goes to standard error.
//
// A ticket names the control plane and where to reach it: a network with relays of its own is
// reached through those (keys left out) and its devices get them with their keys; otherwise the
// addresses that `run` saved, else the control plane's relays, and its relay list.

#include "quorvel/control/relays/relay_checks.h"
#include "quorvel/control/store/store.h"

#include "quorvel/crypto/endpoint_id.h"
#include "quorvel/proto/signed_rules.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::control {

// Which instructions follow the ticket.
enum class TicketKind { Machine, Client, SignIn };

// The console website's ticket.
inline constexpr std::string_view CONSOLE_TICKET_NAME = "console";

// Instructions after the ticket; "{}" is the ticket, or the expiry text in parentheses.
inline constexpr std::string_view TICKET_EXPIRY = "({})";
inline constexpr std::string_view ON_EACH_MACHINE = "On each machine:  quorveld join {}";
inline constexpr std::string_view ON_YOUR_COMPUTER = "On your computer:  qv join {}";
inline constexpr std::string_view START_CONSOLE = "quorvel-console run --dev --service {}";
inline constexpr std::string_view SHARE_SIGN_IN =
    "Share it with your people. On each of their computers:  qv login {}";

// How long a key has left, in whole units, rounded down.
inline constexpr std::string_view NEVER_EXPIRES = "never expires";
inline constexpr std::string_view EXPIRES_IN_MINUTES = "expires in {}m";
inline constexpr std::string_view EXPIRES_IN_HOURS = "expires in {}h";
inline constexpr std::string_view EXPIRES_IN_DAYS = "expires in {}d";

// The ticket of `name` (a join key, `CONSOLE_TICKET_NAME`, `mesh::EMAIL_SIGN_IN_KEY` or
// `mesh::NETWORK_SIGN_IN_KEY_PREFIX` and a network id) for the network with id `network`, or
// for none. A network sign-in ticket of a network with signed rules carries the newest
// version's number and header hash. Fails with the store's errors.
base::Result<proto::JoinTicket> make_join_ticket(Store& store, const crypto::EndpointId& control,
                                                 std::optional<std::string_view> network,
                                                 std::string_view name);

// Prints the ticket on standard output, then the instructions of `kind` on standard error
// (with the expiry for machines and clients). Fails with the store's errors and the encoder's
// "encoding ticket"; then nothing is printed.
base::Result<void> print_join_ticket(Store& store, const crypto::EndpointId& control,
                                     std::optional<std::string_view> network, std::string_view name,
                                     TicketKind kind, std::optional<std::uint64_t> expires_ms);

// The time a key has left at `now_ms`, for people: `NEVER_EXPIRES` without an expiry; minutes
// below an hour, days above 47 hours, hours between.
std::string describe_key_expiry(std::optional<std::uint64_t> expires_ms, std::uint64_t now_ms);

} // namespace quorvel::control
