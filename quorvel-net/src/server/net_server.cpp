/*
 * Runs the server from its preparations to its stop. The service's folder is made first, earlier
 * added authorities are removed next, and only then is the pipe opened and the accept loop
 * started. The result is an error if a needed step fails or the loop ends with one, and success if
 * the stop ends it.
 */
#include "quorvel/net/server/net_server.h"

#include "quorvel/net/authorities/authority_state.h"
#include "quorvel/net/server/net_pipe_listener.h"
#include "quorvel/net/server/server_texts.h"

#include "quorvel/ip/pipes.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/base/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorvel::net {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::filesystem::path default_net_pipe() {
  return sys::pipe_path(ip::NET_PIPE, sys::PipeFolders::standard());
}

std::filesystem::path default_service_pipe_folder() {
  return sys::PipeFolders::standard().system / "network";
}

asio::awaitable<base::Result<void>> run_net_server(NetServerOptions options, StopSignal stop,
                                                   NetServerRun run) {
  if (options.service_user) {
    if (auto made = sys::make_pipe_folder_for(options.service_pipe_folder, *options.service_user);
        !made) {
      co_return std::move(made).context("{}", MAKING_SERVICE_FOLDER);
    }
  }
  // Before anybody can call, so that no caller's authorities are among them.
  std::shared_ptr<AuthorityState> authorities;
  if (run.authorities) {
    // A failed removal is only logged, and the server goes on to serve.
    if (auto removed = remove_added_authorities(options.state_dir, *run.authorities); !removed) {
      base::log::Logger(std::string(SERVER_LOG_TARGET))
          .warn("{}{}", EARLIER_AUTHORITIES_LEFT, removed.error().chain_text());
    }
    authorities = open_authority_state(options.state_dir);
  }
  base::Result<NetPipeListener> listener = NetPipeListener::open(
      co_await asio::this_coro::executor, options.pipe, options.allow, options.service_user);
  if (!listener) {
    co_return std::move(listener.error());
  }
  base::log::Logger(std::string(SERVER_LOG_TARGET)).info("{}", WAITING_FOR_CALLERS);
  // Called once the pipe is open, so whoever waits for this can connect from here on.
  if (run.on_serving) {
    run.on_serving();
  }
  // The accept loop runs until it is dropped; the stop ends it, and with it any accept that
  // was waiting.
  auto ended =
      co_await (listener->accept_callers(run.sessions, run.clock, run.connections) || stop());
  // Index 0 means the accept loop ended by itself, and its own result is passed on. Otherwise the
  // stop came first.
  if (ended.index() == 0) {
    co_return std::move(std::get<0>(ended));
  }
  co_return base::ok();
}

} // namespace quorvel::net
