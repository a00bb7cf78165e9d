#pragma once
// The ticket of the network that a service runs for people who sign in with their e-mail
// address: built into the app, replaced or switched off by QUORVEL_SERVICE.

#include "quorvel/proto/signed_rules.h"

#include "quorvel/base/error.h"

#include <optional>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view SERVICE_TICKET_VARIABLE = "QUORVEL_SERVICE";
// This build names no hosted service, so without the variable e-mail sign-in is not offered.
inline constexpr std::string_view BUILT_IN_SERVICE_TICKET = "";
inline constexpr std::string_view SERVICE_TICKET_TEXT = "the service's ticket";
// "{}" is the variable's name.
inline constexpr std::string_view NOT_AN_EMAIL_TICKET_FORMAT =
    "{} must be the ticket from `quorvel-control email ticket`";

// The service ticket: none when it is switched off (nothing but white space); the decoding's
// failure under "the service's ticket"; a ticket whose key is not "qvm-email" is refused.
base::Result<std::optional<proto::JoinTicket>> read_service_ticket();

} // namespace quorvel::desktop
