/*
 * Passes a connection's messages on to the owner's inbox and holds small helpers for logging and
 * framing. Both sends move the permit into the message, so it leaves the `PermittedInbox` with the
 * first one and travels with that message.
 */
#include "quorvel/net/callers/caller_connection.h"

#include "quorvel/base/log.h"

#include <fmt/format.h>

namespace quorvel::net {

void PermittedInbox::send_wishes(CallerNumber caller, const CallerWishes& wishes) {
  inbox_.send(OwnerMessage{OwnerMessage::Wishes{wishes, std::move(permit_), caller}});
}

void PermittedInbox::send_alive(CallerNumber caller) {
  inbox_.send(OwnerMessage{OwnerMessage::Alive{std::move(permit_), caller}});
}

namespace detail {

// The other requests only change the session's record, which reaches the owner as a whole with the
// next accepted `Adapter`.
bool tells_the_owner(const ip::NetRequest& request) {
  return std::holds_alternative<ip::NetRequest::Adapter>(request.value) ||
         std::holds_alternative<ip::NetRequest::Alive>(request.value);
}

// Only a warning; nothing here ends the caller's session.
void note_authorities(CallerNumber caller) {
  base::log::write(base::log::Level::Warn, "quorvel_net::server",
                   fmt::format("{}{}", AUTHORITIES_NOT_TRUSTED, AUTHORITIES_NOT_IN_THIS_BUILD),
                   {{"caller", fmt::format("{}", caller)}});
}

void note_connection_end(CallerNumber caller, const base::Error& error) {
  base::log::write(base::log::Level::Info, "quorvel_net::server", error.chain_text(),
                   {{"caller", fmt::format("{}", caller)}});
}

base::Result<void> frame_into(const ip::NetOutboxItem& item, base::Bytes& buffer) {
  return ip::write_net_frame(item, buffer);
}

} // namespace detail
} // namespace quorvel::net
