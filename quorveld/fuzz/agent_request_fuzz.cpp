// Request frames of peers, the agent's first outside input on every stream: decoding one never
// crashes, and a request that decodes (any of the sixteen commands, `AsAccount` nested or not)
// is admitted or refused, classified and described without a crash, and encodes back to a
// request that decodes the same.

#include "quorvel/agent/dispatch/request_description.h"
#include "quorvel/agent/dispatch/request_stream.h"

#include "quorvel/proto/codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace agent = quorvel::agent;
  auto request = agent::decode_agent_request(quorvel::base::ByteView(data, size));
  if (!request) {
    return 0;
  }
  (void)agent::describe_request(request->request);
  auto admitted = agent::admit_request(*request);
  if (auto* served = std::get_if<agent::AdmittedRequest>(&admitted)) {
    (void)agent::needed_permissions(served->command);
    (void)agent::command_label(served->command);
    if (std::holds_alternative<quorvel::proto::AgentCommand::AsAccount>(served->command.value)) {
      std::abort();
    }
  }
  auto encoded = quorvel::proto::encode(*request);
  if (!encoded) {
    return 0;
  }
  auto again = agent::decode_agent_request(*encoded);
  if (!again || *again != *request) {
    std::abort();
  }
  return 0;
}
