#include "quorvel/control/main/control_main.h"

#include "quorvel/control/main/admin_commands.h"
#include "quorvel/control/main/email_commands.h"
#include "quorvel/control/main/network_domain_command.h"
#include "quorvel/control/main/relay_commands.h"
#include "quorvel/control/main/release_client.h"
#include "quorvel/control/main/sso_commands.h"
#include "quorvel/control/program/control_texts.h"

#include "quorvel/sys/state_folder.h"
#include "quorvel/sys/terminal.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <type_traits>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

// The one place the commands that are not part of this program yet end.
base::Result<void> not_available() {
  return base::Error(std::string(COMMAND_NOT_AVAILABLE), base::ErrorKind::Unsupported);
}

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

asio::awaitable<base::Result<void>> run_control_command(const Cli& cli, asio::thread_pool& pool,
                                                        const ServeRun& serve) {
  if (is_update_command(cli.command)) {
    // Made outside the co_await, whose temporaries g++ 12 destroys twice.
    auto update = run_update_command(cli.command, pool, serve.output);
    co_return co_await std::move(update);
  }
  // Making the folder and the key touches the disk: off the event loop.
  auto prepare = [&cli] {
    return prepare_context(cli);
  };
  base::Result<ControlContext> context = co_await base::run_blocking(pool, std::move(prepare));
  if (!context) {
    co_return context.error();
  }
  if (std::holds_alternative<IdCommand>(cli.command)) {
    co_return sys::write_text(sys::STANDARD_OUTPUT, context->device_key.id().to_string() + "\n");
  }
  if (std::holds_alternative<RunCommand>(cli.command)) {
    co_return co_await run_server(context->device_key, context->db_path, pool, serve);
  }
  if (std::holds_alternative<RelaySet>(cli.command) ||
      std::holds_alternative<RelayList>(cli.command) ||
      std::holds_alternative<RelayClear>(cli.command)) {
    auto relay = [&cli, db_path = context->db_path] {
      return run_relay_command(cli.command, db_path);
    };
    co_return co_await base::run_blocking(pool, std::move(relay));
  }
  if (std::holds_alternative<SsoSet>(cli.command) || std::holds_alternative<SsoShow>(cli.command) ||
      std::holds_alternative<SsoClear>(cli.command) ||
      std::holds_alternative<SsoTicket>(cli.command)) {
    auto sso = [&cli, &context] {
      return run_sso_command(*context, cli.command);
    };
    co_return co_await base::run_blocking(pool, std::move(sso));
  }
  if (is_admin_command(cli.command)) {
    auto admin = [&cli, &context] {
      return run_admin_command(*context, cli.command);
    };
    co_return co_await base::run_blocking(pool, std::move(admin));
  }
  if (is_email_command(cli.command)) {
    // Made outside the co_await, whose temporaries g++ 12 destroys twice.
    auto email = run_email_command(*context, cli.command, pool);
    co_return co_await std::move(email);
  }
  if (std::holds_alternative<NetworkDomain>(cli.command)) {
    auto domain = [&cli, &context] {
      return run_network_domain_command(*context, cli.command);
    };
    co_return co_await base::run_blocking(pool, std::move(domain));
  }
  co_return not_available();
}

int control_main(const Cli& cli, ServeRun serve) {
  // The pool outlives the io_context: coroutines that never ended are destroyed with the
  // io_context, and some hold strands of the pool.
  std::optional<asio::thread_pool> pool;
  std::optional<asio::io_context> io;
  try {
    io.emplace();
    pool.emplace(2);
  } catch (const std::exception&) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(RUNTIME_FAILED.size()), RUNTIME_FAILED.data());
    std::abort();
  }

  base::Result<void> outcome =
      base::run_main_task(*io, *pool, "control", run_control_command(cli, *pool, serve));
  if (!outcome) {
    base::print_error_report(outcome.error());
    return 1;
  }
  return 0;
}

} // namespace quorvel::control
