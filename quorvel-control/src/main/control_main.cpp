#include "quorvel/control/main/control_main.h"

#include "quorvel/control/main/admin_commands.h"
#include "quorvel/control/main/email_commands.h"
#include "quorvel/control/main/network_domain_command.h"
#include "quorvel/control/main/relay_commands.h"
#include "quorvel/control/main/release_client.h"
#include "quorvel/control/main/sso_commands.h"
#include "quorvel/control/program/control_texts.h"

#include "quorvel/mesh/node/setup/endpoint_thread.h"
#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/sys/state_folder.h"
#include "quorvel/sys/terminal.h"

#include "quorvel/base/log.h"
#include "quorvel/base/loop_thread.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

} // namespace

void set_up_logging() {
  base::log::LogSetup setup;
  setup.default_filter = std::string(CONTROL_DEFAULT_LOG_FILTER);
  setup.filter_variable = "SPDLOG_LEVEL";
  setup.output = base::log::Output::StandardError;
  setup.colour = sys::is_terminal(sys::STANDARD_ERROR);
  setup.quiet_about_variable = true;
  base::log::init(setup);
}

base::Result<ControlContext> prepare_context(const Cli& cli) {
  auto folder = sys::find_state_folder(sys::Program::Control, sys::RunMode::User, cli.state_dir);
  if (!folder) {
    return std::move(folder.error()).context("{}", NO_LOCAL_DATA_DIR);
  }
  if (auto made = sys::create_private_folder(*folder); !made) {
    return std::move(made.error()).context(CREATING_FOLDER, folder->string());
  }
  auto key = mesh::load_or_create_device_key(*folder);
  if (!key) {
    return key.error();
  }
  std::filesystem::path db_path = *folder / STORE_FILE_NAME;
  return ControlContext{*folder, std::move(*key), std::move(db_path)};
}

namespace {

// Prepares the state folder and the device key, then runs `work` with them; `work` gives the
// awaitable of the command.
template <class Work>
asio::awaitable<base::Result<void>> with_context(const Cli& cli, asio::thread_pool& pool,
                                                 Work work) {
  // Making the folder and the key touches the disk: off the event loop.
  auto prepare = [&cli] {
    return prepare_context(cli);
  };
  base::Result<ControlContext> context = co_await base::run_blocking(pool, std::move(prepare));
  if (!context) {
    co_return context.error();
  }
  // Made outside the co_await, whose temporaries g++ 12 destroys twice.
  asio::awaitable<base::Result<void>> working = work(*context);
  co_return co_await std::move(working);
}

// As `with_context`, for a command whose `work` blocks: it runs on `pool`.
template <class Work>
asio::awaitable<base::Result<void>> on_pool_with_context(const Cli& cli, asio::thread_pool& pool,
                                                         Work work) {
  return with_context(cli, pool, [&pool, work](const ControlContext& context) {
    return base::run_blocking(pool, [&context, work] { return work(context); });
  });
}

asio::awaitable<base::Result<void>> print_device_id(const ControlContext& context) {
  co_return sys::write_text(sys::STANDARD_OUTPUT, context.device_key.id().to_string() + "\n");
}

} // namespace

asio::awaitable<base::Result<void>> run_control_command(const Cli& cli, asio::thread_pool& pool,
                                                        const ServeRun& serve) {
  const Command& command = cli.command;
  // Made outside the co_await, whose temporaries g++ 12 destroys twice.
  asio::awaitable<base::Result<void>> running = std::visit(
      base::Overloaded{
          [&](const UpdateCommand auto& update) {
            return run_update_command(UpdateCommands(update), pool, serve.output);
          },
          [&](const IdCommand&) { return with_context(cli, pool, &print_device_id); },
          [&](const RunCommand& run) {
            ServeRun with_roots = serve;
            if (run.provider_roots) {
              with_roots.provider_roots = run.provider_roots;
            }
            return with_context(
                cli, pool,
                [&pool, with_roots = std::move(with_roots)](const ControlContext& context) {
                  return run_server(context.device_key, context.db_path, pool, with_roots);
                });
          },
          [&](const RelayCommand auto& relay) {
            return on_pool_with_context(cli, pool,
                                        [relay = RelayCommands(relay)](
                                            const ControlContext& context) -> base::Result<void> {
                                          auto signer =
                                              mesh::device_signing_keys(context.device_key);
                                          if (!signer) {
                                            return signer.error();
                                          }
                                          return run_relay_command(relay, context.db_path, *signer);
                                        });
          },
          [&](const SsoCommand auto& sso) {
            return on_pool_with_context(cli, pool,
                                        [sso = SsoCommands(sso)](const ControlContext& context) {
                                          return run_sso_command(context, sso);
                                        });
          },
          [&](const AdminCommand auto& admin) {
            return on_pool_with_context(
                cli, pool, [admin = AdminCommands(admin)](const ControlContext& context) {
                  return run_admin_command(context, admin);
                });
          },
          [&](const EmailCommand auto& email) {
            return with_context(
                cli, pool, [email = EmailCommands(email), &pool](const ControlContext& context) {
                  return run_email_command(context, email, pool);
                });
          },
          [&](const NetworkDomain& domain) {
            return on_pool_with_context(cli, pool, [&domain](const ControlContext& context) {
              return run_network_domain_command(context, domain);
            });
          },
      },
      command);
  co_return co_await std::move(running);
}

namespace {

// The control plane's own work (the services' answers, the store's hand-offs, the routes) runs
// on one thread: on more, every step of a device's request (each stream operation, each store
// job's return) would be handed to another thread and wake it, which costs more than the step.
// Its blocking work, the store's above all, runs on the pool.
constexpr unsigned CONTROL_IO_THREADS = 1;

} // namespace

int control_main(const Cli& cli, ServeRun serve) {
  // A serving control plane runs its endpoints (the node's and the relay doors') on a loop of
  // their own: their QUIC work (the connections' state, encryption, the UDP sockets) took most
  // of the one thread that answered too. The two meet through stream operations, one post
  // each. Made first, so that it is destroyed after the io_context whose leftover tasks hold
  // its sockets and timers.
  std::optional<base::LoopThread> endpoint_loop;
  try {
    if (std::holds_alternative<RunCommand>(cli.command) && !serve.runtime.endpoint) {
      endpoint_loop.emplace(mesh::name_endpoint_thread);
      serve.runtime.endpoint = endpoint_loop->executor();
    }
  } catch (const std::exception&) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(RUNTIME_FAILED.size()), RUNTIME_FAILED.data());
    std::abort();
  }
  // The pool outlives the io_context: coroutines that never ended are destroyed with the
  // io_context, and some hold strands of the pool.
  std::optional<asio::thread_pool> pool;
  std::optional<asio::io_context> io;
  try {
    io.emplace(CONTROL_IO_THREADS);
    pool.emplace(2);
  } catch (const std::exception&) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(RUNTIME_FAILED.size()), RUNTIME_FAILED.data());
    std::abort();
  }

  base::Result<void> outcome = base::run_main_task(
      *io, *pool, "control", run_control_command(cli, *pool, serve), CONTROL_IO_THREADS);
  if (endpoint_loop) {
    endpoint_loop->end_beside(*io);
  }
  if (!outcome) {
    base::print_error_report(outcome.error());
    return 1;
  }
  return 0;
}

} // namespace quorvel::control
