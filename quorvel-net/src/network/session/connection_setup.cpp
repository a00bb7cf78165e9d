/*
 * Judges the first item on a new connection and yields either the caller's hello or the error that
 * refuses it, with a version reply where the versions were compared.
 */
#include "quorvel/net/network/session/connection_setup.h"

namespace quorvel::net {
namespace {

base::Error refusal(std::string_view text) {
  return base::Error(std::string(text), base::ErrorKind::InvalidData);
}

} // namespace

bool may_take_client(std::uint32_t uid, std::optional<std::uint32_t> service_user) {
  // Without a service user only root passes.
  return uid == ROOT_USER || (service_user && uid == *service_user);
}

IntroductionOutcome accept_introduction(base::Result<ip::NetInboundItem> first,
                                        bool client_allowed) {
  if (!first) {
    return {std::nullopt, std::move(first.error())};
  }
  // An item that is no request and a request of another kind both end as a null introduction, and
  // are refused alike.
  const auto* request = std::get_if<ip::NetRequest>(&*first);
  const auto* introduction =
      request == nullptr ? nullptr : std::get_if<ip::NetRequest::Introduction>(&request->value);
  if (introduction == nullptr) {
    return {std::nullopt, refusal(CALLER_DOES_NOT_SAY_WHO)};
  }
  const ip::NetHello hello = introduction->hello;
  // Comes before the version check, so a client that is not allowed gets no version reply.
  if (hello.role == ip::NetCallerRole::Client && !client_allowed) {
    return {std::nullopt, refusal(ONLY_SERVICE_IS_CLIENT)};
  }
  // Version 0 and versions above ours are answered with our highest one; an accepted caller gets
  // its own version back.
  if (hello.version < 1 || hello.version > ip::NET_PROTOCOL_VERSION) {
    return {ip::NetReply{ip::NetReply::Version{ip::NET_PROTOCOL_VERSION}},
            refusal(CALLER_HAS_ANOTHER_VERSION)};
  }
  return {ip::NetReply{ip::NetReply::Version{hello.version}}, hello};
}

} // namespace quorvel::net
