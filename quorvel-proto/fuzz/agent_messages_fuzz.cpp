// Reads arbitrary bytes as each message of the agent protocol.

#include "round_trip.h"

#include "quorvel/proto/agent_messages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::proto;
  const quorvel::base::ByteView body(data, size);
  fuzz::check_round_trip<AgentRequest>(body);
  fuzz::check_round_trip<AgentReply>(body);
  fuzz::check_round_trip<ShellInput>(body);
  return 0;
}
