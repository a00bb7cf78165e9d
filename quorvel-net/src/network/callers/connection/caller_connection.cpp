/*
 * Makes owner messages that wait for a base::Permit before they are built, and writes outbox items
 * as net frames whose failure texts keep to a length limit.
 */
#include "quorvel/net/network/callers/connection/caller_connection.h"

#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <utility>

namespace quorvel::net {

void PermittedInbox::send_wishes(CallerNumber caller, const CallerWishes& wishes) {
  // The wishes are copied into the closure, so the message does not depend on the caller's object
  // still being there when the permit comes. The assignment replaces whatever was held before.
  held_ = [caller, wishes](base::Permit permit) {
    return OwnerMessage{OwnerMessage::Wishes{wishes, std::move(permit), caller}};
  };
}

void PermittedInbox::send_alive(CallerNumber caller) {
  held_ = [caller](base::Permit permit) {
    return OwnerMessage{OwnerMessage::Alive{std::move(permit), caller}};
  };
}

namespace detail {

void note_connection_end(CallerNumber caller, const base::Error& error) {
  base::log::write(base::log::Level::Info, "quorvel_net::server", error.chain_text(),
                   {{"caller", fmt::format("{}", caller)}});
}

base::Result<void> frame_into(const ip::NetOutboxItem& item, base::Bytes& buffer) {
  if (const auto* reply = std::get_if<ip::NetReply>(&item)) {
    // Only a failure longer than LONGEST_REPLY_TEXT is rebuilt; a text of exactly that length goes
    // out as it is.
    if (const auto* failure = std::get_if<ip::NetReply::Failure>(&reply->value);
        failure && failure->text.size() > ip::LONGEST_REPLY_TEXT) {
      return ip::write_net_frame(
          ip::NetReply{ip::NetReply::Failure{ip::fit_reply_text(failure->text)}}, buffer);
    }
  }
  return ip::write_net_frame(item, buffer);
}

} // namespace detail
} // namespace quorvel::net
