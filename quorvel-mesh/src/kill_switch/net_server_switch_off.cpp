/*
 * Asks the network server over a local pipe to turn off the exit and the kill switch, and waits
 * until it reports both off. switch_off_at_net_server writes all requests and then passes each
 * reply to decide, which either ends the attempt or lets reading go on.
 * release_kill_switch_at_net_server puts one time limit around the whole exchange.
 */
#include "quorvel/mesh/kill_switch/net_server_switch_off.h"

#include "quorvel/ip/pipes/local_frame.h"
#include "quorvel/ip/pipes/net_messages.h"
#include "quorvel/ip/pipes/pipes.h"

#include "quorvel/proto/exchange.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <utility>
#include <variant>

namespace quorvel::mesh {
namespace asio = boost::asio;
using ip::NetReply;
using ip::NetRequest;

namespace {

// The one version this service speaks with the network server.
constexpr std::uint16_t SWITCH_OFF_VERSION = 3;

// What one answer decides: nothing yet (read on), done, or the failure that ends the attempt.
using SwitchOffDecision = std::optional<base::Result<void>>;

SwitchOffDecision decide(const NetReply& reply) {
  return std::visit(
      [](const auto& answer) -> SwitchOffDecision {
        using Answer = std::decay_t<decltype(answer)>;
        if constexpr (std::is_same_v<Answer, NetReply::Version>) {
          // A matching version only permits the exchange to continue; success has to come from an
          // exit status.
          if (answer.version == SWITCH_OFF_VERSION) {
            return std::nullopt;
          }
          return base::Result<void>(base::Error(std::string(NET_SERVER_OTHER_VERSION)));
        } else if constexpr (std::is_same_v<Answer, NetReply::Failure>) {
          return base::Result<void>(base::Error(answer.text));
        } else if constexpr (std::is_same_v<Answer, NetReply::ExitStatus>) {
          // Tested before the problem, so a status with both off is a success even if it also
          // carries a problem. With the exit off, the kill switch still on and no problem given,
          // the answer is not final and reading goes on.
          if (!answer.exit_on && !answer.kill_switch_on) {
            return base::ok();
          }
          if (answer.problem) {
            return base::Result<void>(base::Error(*answer.problem));
          }
          return std::nullopt;
        } else {
          // Other kinds of reply decide nothing and are passed over.
          return std::nullopt;
        }
      },
      reply.value);
}

asio::awaitable<base::Result<void>> write_request(sys::LocalStream& stream, NetRequest request) {
  base::Bytes frame;
  if (auto made = ip::write_local_frame<NetRequest>(frame, std::move(request)); !made) {
    co_return std::move(made.error());
  }
  // The frame is a local of this coroutine and so outlives the write, which does not own its
  // buffer. as_tuple delivers a failure as a code instead of an exception, so it can be returned
  // as a Result.
  auto [code, written] =
      co_await asio::async_write(stream, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  if (code) {
    co_return base::error_from_code(code);
  }
  co_return base::ok();
}

} // namespace

// A given path replaces the standard pipe location and is used as it stands.
std::filesystem::path net_server_pipe(const std::optional<std::string>& net_pipe) {
  if (net_pipe) {
    return *net_pipe;
  }
  return sys::pipe_path(ip::NET_PIPE, sys::PipeFolders::standard());
}

asio::awaitable<base::Result<void>> switch_off_at_net_server(std::filesystem::path pipe) {
  base::Result<sys::LocalStream> connected = co_await sys::connect_administrators_pipe(pipe);
  if (!connected) {
    co_return std::move(connected.error()).context("{}", NETWORK_SERVICE_NOT_RUNNING);
  }
  sys::LocalStream& stream = *connected;
  // All three go out before any answer is read: the server answers the introduction and
  // applies the two requests in order.
  const std::array<NetRequest, 3> requests{
      NetRequest{NetRequest::Introduction{{SWITCH_OFF_VERSION, ip::NetCallerRole::Client}}},
      NetRequest{NetRequest::Exit{std::nullopt}},
      NetRequest{NetRequest::Adapter{std::nullopt}},
  };
  for (const NetRequest& request : requests) {
    if (auto written = co_await write_request(stream, request); !written) {
      co_return std::move(written.error());
    }
  }
  // The loop has no limit of its own: it ends with a decision or a failed read. A server that
  // stays connected but never reports a final status would hold it forever, so callers need the
  // time limit applied below.
  for (;;) {
    base::Result<ip::LocalItem<NetReply>> item = co_await ip::read_local_frame<NetReply>(stream);
    if (!item) {
      co_return std::move(item.error()).context("{}", NET_SERVER_HUNG_UP);
    }
    const auto* reply = std::get_if<NetReply>(&*item);
    if (reply == nullptr) {
      continue; // a packet: this connection carries none that matter
    }
    if (SwitchOffDecision decided = decide(*reply)) {
      co_return std::move(*decided);
    }
  }
}

asio::awaitable<base::Result<void>> release_kill_switch_at_net_server(base::Clock& clock,
                                                                      std::filesystem::path pipe) {
  // An awaitable does not start until it is awaited, so the limit covers connecting and writing as
  // well as waiting for replies.
  auto attempt = switch_off_at_net_server(std::move(pipe));
  co_return co_await proto::with_time_limit(clock, KILL_SWITCH_OFF_LIMIT, std::move(attempt),
                                            std::string(NET_SERVER_DOES_NOT_ANSWER));
}

} // namespace quorvel::mesh
