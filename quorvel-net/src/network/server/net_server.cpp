#include "quorvel/net/network/server/net_server.h"

#include "quorvel/net/network/authorities/network_authorities.h"

#include "quorvel/net/network/authorities/authority_state.h"
#include "quorvel/net/network/journal/change_journal.h"
#include "quorvel/net/network/owner/system_owner.h"
#include "quorvel/net/network/server/net_pipe_listener.h"
#include "quorvel/net/network/server/server_texts.h"

#include "quorvel/ip/pipes/pipes.h"

#include "quorvel/sys/local_pipe.h"
#include "quorvel/sys/thread_name.h"

#include "quorvel/base/blocking_call.h"
#include "quorvel/base/log.h"
#include "quorvel/base/notice.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <exception>
#include <optional>
#include <thread>

namespace quorvel::net {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The callers' authorities, changed as blocking jobs one after another under the state's lock.
class PoolAuthorities final : public CallerAuthorities {
public:
  PoolAuthorities(std::shared_ptr<AuthorityState> state, const AuthorityStore& store,
                  asio::thread_pool& blocking)
      : authorities_(std::move(state), store), blocking_(blocking) {}

  asio::awaitable<void> want(CallerNumber caller, std::vector<base::Bytes> certificates) override {
    // Only what needs no destroying goes into the job: it runs to its end before this goes on.
    NetworkAuthorities* authorities = &authorities_;
    const std::vector<base::Bytes>* wanted = &certificates;
    base::Result<void> set =
        co_await base::run_blocking_step(blocking_.get_executor(), [authorities, caller, wanted] {
          return authorities->set_caller_authorities(caller, *wanted);
        });
    if (!set) {
      base::log::write(base::log::Level::Warn, "quorvel_net::server",
                       fmt::format("{}{}", AUTHORITIES_NOT_TRUSTED, set.error().chain_text()),
                       {{"caller", fmt::format("{}", caller)}});
    }
  }

  asio::awaitable<void> forget(CallerNumber caller) override {
    NetworkAuthorities* authorities = &authorities_;
    co_await base::run_blocking(
        blocking_, [authorities, caller] { authorities->drop_caller_authorities(caller); });
  }

private:
  NetworkAuthorities authorities_;
  asio::thread_pool& blocking_;
};

base::log::Logger run_log() {
  return base::log::Logger(std::string(SERVER_LOG_TARGET));
}

// The owner's thread "settings", which the run always sees to its end: a run that is dropped
// before it could send `Stop` sends it here, so the thread never outlives the owner it runs.
class OwnerThread {
public:
  OwnerThread(SystemOwner& owner, OwnerInbox& inbox, asio::any_io_executor executor)
      : inbox_(inbox), ended_(std::move(executor)) {
    thread_ = std::thread([this, &owner] {
      sys::name_current_thread(OWNER_THREAD);
      try {
        result_ = run_system_owner(owner, inbox_);
      } catch (...) {
        // Told apart from a result: the run ends with OWNER_FAILED_IN_UNDO or OWNER_ENDED.
        base::log::write(base::log::Level::Error, SERVER_LOG_TARGET,
                         "the owner of the system's settings ended unexpectedly");
      }
      ended_.give();
    });
  }
  OwnerThread(const OwnerThread&) = delete;
  OwnerThread& operator=(const OwnerThread&) = delete;
  ~OwnerThread() {
    if (thread_.joinable()) {
      inbox_.send(OwnerMessage{OwnerMessage::Stop{}});
      thread_.join();
    }
  }

  // Completes when the thread has ended, by `Stop` or otherwise.
  asio::awaitable<base::Result<void>> ended() { return ended_.wait(); }
  // After `ended`: joins the thread, which is past its last step, on `blocking`.
  asio::awaitable<std::optional<base::Result<void>>> join(asio::thread_pool& blocking) {
    co_await base::run_blocking(blocking, [this] { thread_.join(); });
    co_return std::move(result_);
  }

private:
  OwnerInbox& inbox_;
  base::Notice ended_;
  std::optional<base::Result<void>> result_;
  std::thread thread_;
};

} // namespace

std::filesystem::path default_net_pipe() {
  return sys::pipe_path(ip::NET_PIPE, sys::PipeFolders::standard());
}

std::filesystem::path default_service_pipe_folder() {
  return ip::network_pipe_folder();
}

asio::awaitable<base::Result<void>> run_net_server(NetServerOptions options, StopSignal stop,
                                                   NetServerRun run) {
  if (options.service_user) {
    if (auto made = sys::make_pipe_folder_for(options.service_pipe_folder, *options.service_user);
        !made) {
      co_return std::move(made).context("{}", MAKING_SERVICE_FOLDER);
    }
  }
  base::Result<ChangeJournal> journal = load_change_journal(options.state_dir);
  if (!journal) {
    co_return std::move(journal.error());
  }
  // The kill switch stays: a computer that was kept off the internet stays so until the
  // network service says otherwise.
  if (auto undone = run.system.undo_system_changes(*journal, false); !undone) {
    run_log().warn("{}{}", LEFTOVERS_NOT_UNDONE, undone.error().chain_text());
  }
  // Before anybody can call, so that no caller's authorities are among them.
  std::shared_ptr<AuthorityState> authorities;
  if (run.authorities) {
    if (auto removed = remove_added_authorities(options.state_dir, *run.authorities); !removed) {
      run_log().warn("{}{}", EARLIER_AUTHORITIES_LEFT, removed.error().chain_text());
    }
    authorities = open_authority_state(options.state_dir);
  }
  auto executor = co_await asio::this_coro::executor;
  base::Result<NetPipeListener> listener =
      NetPipeListener::open(executor, options.pipe, options.allow, options.service_user);
  if (!listener) {
    co_return std::move(listener.error());
  }

  OwnerInbox& inbox = run.inbox;
  SystemOwner owner(OwnerParts{run.system, run.applier, run.pumps, run.clock}, std::move(*journal));
  OwnerThread settings(owner, inbox, executor);
  const std::unique_ptr<CallerPackets> packets = run.client_packets(owner.shared_state());
  std::shared_ptr<CallerAuthorities> pool_authorities;
  if (authorities) {
    pool_authorities =
        std::make_shared<PoolAuthorities>(authorities, *run.authorities, run.blocking);
  }
  OwnerCallerSessions sessions(CallerServices{inbox, *packets, run.clock, pool_authorities});

  run_log().info("{}", WAITING_FOR_CALLERS);
  if (run.on_serving) {
    run.on_serving();
  }
  // The accept loop runs until it is dropped; the stop ends it, and with it any accept that
  // was waiting.
  auto ended = co_await (listener->accept_callers(sessions, run.clock, run.connections) || stop() ||
                         settings.ended());
  if (ended.index() == 2) {
    (void)co_await settings.join(run.blocking);
    co_return base::Error(std::string(OWNER_ENDED));
  }
  // Queued behind everything the callers sent before it.
  inbox.send(OwnerMessage{OwnerMessage::Stop{}});
  (void)co_await settings.ended();
  std::optional<base::Result<void>> undone = co_await settings.join(run.blocking);
  if (!undone) {
    co_return base::Error(std::string(OWNER_FAILED_IN_UNDO));
  }
  if (ended.index() == 0) {
    if (base::Result<void>& accepted = std::get<0>(ended); !accepted) {
      co_return std::move(accepted);
    }
  }
  co_return std::move(*undone);
}

} // namespace quorvel::net
