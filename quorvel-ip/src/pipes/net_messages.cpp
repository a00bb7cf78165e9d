/*
 * Decodes the requests of the network pipe and names its caller roles. Bytes that do not decode
 * and networks that cannot exist give the same error, so a caller cannot tell them apart.
 */
#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/network_text.h"

namespace quorvel::ip {
namespace {

base::Error not_known() {
  return base::Error(std::string(MESSAGE_NOT_KNOWN), base::ErrorKind::InvalidData);
}

} // namespace

std::string_view role_name(NetCallerRole role) {
  switch (role) {
  case NetCallerRole::Machine:
    return "Machine";
  case NetCallerRole::Client:
    return "Client";
  }
  // Reached only by a value outside the enumeration.
  return "Machine";
}

// Only a Networks request has something to check here; one address and length that make no network
// refuse the whole request.
base::Result<void> check_net_request(const NetRequest& request) {
  const auto* networks = std::get_if<NetRequest::Networks>(&request.value);
  if (networks == nullptr) {
    return base::ok();
  }
  for (const proto::Subnet& network : networks->networks) {
    if (!proto::make_ip_network(network.address, network.length)) {
      return not_known();
    }
  }
  return base::ok();
}

base::Result<NetRequest> decode_net_request(base::ByteView body) {
  auto request = proto::decode<NetRequest>(body);
  if (!request) {
    return not_known();
  }
  if (auto checked = check_net_request(*request); !checked) {
    return std::move(checked.error());
  }
  return request;
}

} // namespace quorvel::ip
