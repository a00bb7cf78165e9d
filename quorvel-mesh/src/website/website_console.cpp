#include "quorvel/mesh/website/website_console.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_questions.h"

#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/protocol_ids.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace asio = boost::asio;

asio::awaitable<base::Result<proto::ConsoleReply>>
ask_console_service(MeshNode node, ControlPlaneAddress control, proto::ConsoleRequest request,
                    base::Clock::duration limit) {
  auto asking = ask_control_plane<proto::ConsoleReply>(
      std::move(node), std::move(control), proto::CONSOLE_PROTOCOL, std::move(request), limit);
  co_return co_await std::move(asking);
}

asio::awaitable<base::Result<void>> answer_console_wish(MeshNode node, ControlPlaneAddress control,
                                                        std::uint64_t wish,
                                                        proto::WishAnswer answer,
                                                        base::Clock::duration limit) {
  proto::ConsoleRequest request{proto::ConsoleRequest::AnswerWish{wish, std::move(answer)}};
  auto asking = ask_console_service(std::move(node), std::move(control), std::move(request), limit);
  base::Result<proto::ConsoleReply> reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error());
  }
  if (!std::holds_alternative<proto::ConsoleReply::Done>(reply->value)) {
    co_return base::Error(
        fmt::format(fmt::runtime(UNEXPECTED_RESPONSE_FORMAT), proto::debug_text(*reply)),
        base::ErrorKind::InvalidData);
  }
  co_return base::ok();
}

} // namespace quorvel::mesh
