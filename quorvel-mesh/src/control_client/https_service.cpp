/*
 * Asks the HTTPS service of the control plane one question and separates its failures: a question
 * that got no reply carries the certificates text as context, while a refusal comes back as a
 * plain `ControlRefused` error without it.
 */
#include "quorvel/mesh/control_client/https_service.h"

#include "quorvel/mesh/control_client/control_questions.h"
#include "quorvel/mesh/control_client/control_refused.h"

#include "quorvel/proto/protocol_ids.h"

namespace quorvel::mesh {

boost::asio::awaitable<base::Result<proto::HttpsReply>>
ask_https_service(MeshNode node, ControlPlaneAddress control, proto::HttpsRequest request,
                  base::Clock::duration limit) {
  auto asking = ask_control_plane<proto::HttpsReply>(
      std::move(node), std::move(control), proto::HTTPS_PROTOCOL, std::move(request), limit);
  base::Result<proto::HttpsReply> reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error()).context("{}", CERTIFICATES_NOT_ANSWERED);
  }
  // The control plane heard the question and said no: that is its answer, not a silence.
  if (auto* refused = std::get_if<proto::HttpsReply::Refused>(&reply->value)) {
    // Keeping the refusal as the error's reason lets `control_refusal_code` find its code later.
    co_return ControlRefused{std::move(refused->error)}.to_error();
  }
  co_return reply;
}

} // namespace quorvel::mesh
