/*
 * Binds a pipe and serves it from coroutines: start spawns accept_callers, which spawns one serve
 * task per connection with the script step picked for it. The tasks and the handle share one
 * HelperServerState through shared_ptr, so it lives until the last of them is done. Nothing locks
 * that state, so read requests and taken only while no task can be running on another thread.
 * Stopping closes the listener alone; connections already being served run on.
 */
#include "quorvel/mesh/testing/helper_server_double.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace quorvel::mesh::testing {

namespace asio = boost::asio;

namespace detail {
struct HelperServerState {
  std::vector<HelperStep> script;
  std::vector<proto::HelperRequest> requests;
  std::vector<crypto::Sha256Digest> taken;
  std::size_t connections = 0;
  std::optional<sys::PipeListener> listener;
};
} // namespace detail

namespace {

using detail::HelperServerState;

asio::awaitable<void> answer(sys::LocalStream& stream, const proto::HelperAnswer& answer) {
  (void)co_await proto::write_frame(stream, *proto::encode(answer));
}

asio::awaitable<void> serve(std::shared_ptr<HelperServerState> state, sys::LocalStream stream,
                            HelperStep step) {
  auto body = co_await proto::read_frame(stream, proto::MAX_FRAME_LEN);
  // A connection that ends before a whole frame leaves no request but has still used up its script
  // step, as accept_callers counts connections.
  if (!body) {
    co_return;
  }
  auto request = proto::decode<proto::HelperRequest>(*body);
  EXPECT_TRUE(request) << request.error().chain_text();
  if (!request) {
    co_return;
  }
  state->requests.push_back(*request);
  using A = proto::HelperAnswer;
  switch (step.kind) {
  case HelperStep::Kind::Take: {
    // A Take step met by another kind of request ends here unanswered, though the request is
    // already recorded.
    const auto* install = std::get_if<proto::HelperRequest::InstallUpdate>(&request->value);
    if (install == nullptr) {
      co_return;
    }
    const A send_file{A::SendFile{}};
    co_await answer(stream, send_file);
    // The read completes only once release.size bytes are in: with a size of 10 and 7 sent before
    // the end, it fails and no digest is kept.
    base::Bytes installer(install->release.size);
    auto [code, count] = co_await asio::async_read(stream, asio::buffer(installer),
                                                   asio::as_tuple(asio::use_awaitable));
    if (code) {
      co_return;
    }
    // Recorded before the answer goes out, so a caller that has seen InstallerStarted finds its
    // digest in taken.
    state->taken.push_back(crypto::sha256(installer));
    const A started{A::InstallerStarted{4242}};
    co_await answer(stream, started);
    break;
  }
  case HelperStep::Kind::Refuse: {
    const A failed{A::Failed{step.text}};
    co_await answer(stream, failed);
    break;
  }
  case HelperStep::Kind::Answer:
    co_await answer(stream, step.answer);
    break;
  case HelperStep::Kind::Raw:
    (void)co_await asio::async_write(stream, asio::buffer(step.raw),
                                     asio::as_tuple(asio::use_awaitable));
    break;
  case HelperStep::Kind::Silent:
    break;
  }
  // The caller ends the connection.
  std::uint8_t rest = 0;
  (void)co_await stream.async_read_some(asio::buffer(&rest, 1),
                                        asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> accept_callers(std::shared_ptr<HelperServerState> state) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await state->listener->accept();
    if (!stream) {
      co_return;
    }
    // With a script of 2 steps, connections 1, 2 and 3 get indexes 0, 1 and 1. An empty script
    // would make size() - 1 wrap around, which is why start rejects it.
    const std::size_t at = std::min(state->connections++, state->script.size() - 1);
    transport::testing::spawn(executor, serve(state, std::move(*stream), state->script[at]));
  }
}

} // namespace

base::Result<HelperServerDouble> HelperServerDouble::start(asio::any_io_executor executor,
                                                           std::filesystem::path path,
                                                           std::vector<HelperStep> script) {
  if (script.empty()) {
    return base::Error("the helper double needs a script");
  }
  auto listener = sys::PipeListener::bind(executor, std::move(path), sys::PipeAccess::Owner);
  if (!listener) {
    return std::move(listener.error());
  }
  auto state = std::make_shared<HelperServerState>();
  state->script = std::move(script);
  // Must be set before accept_callers is spawned, which dereferences the optional.
  state->listener.emplace(std::move(*listener));
  transport::testing::spawn(executor, accept_callers(state));
  return HelperServerDouble(std::move(state));
}

const std::vector<proto::HelperRequest>& HelperServerDouble::requests() const {
  return state_->requests;
}

const std::vector<crypto::Sha256Digest>& HelperServerDouble::taken() const {
  return state_->taken;
}

void HelperServerDouble::stop() {
  state_->listener->close();
}

} // namespace quorvel::mesh::testing
