// Reads arbitrary bytes as each message of the network and subnet protocols, and as the
// connection map that a map watch streams.

#include "round_trip.h"

#include "quorvel/proto/connection_map.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/network_watch_messages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::proto;
  const quorvel::base::ByteView body(data, size);
  fuzz::check_round_trip<NetworkRequest>(body);
  fuzz::check_round_trip<PortRulesReply>(body);
  fuzz::check_round_trip<PortsReply>(body);
  fuzz::check_round_trip<PeerMapReply>(body);
  fuzz::check_round_trip<SubnetRequest>(body);
  fuzz::check_round_trip<SubnetReply>(body);
  fuzz::check_round_trip<ConnectionMap>(body);
  (void)name_unreadable_network_request(body);
  (void)name_unreadable_subnet_request(body);
  return 0;
}
