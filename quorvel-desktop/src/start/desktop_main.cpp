#include "quorvel/desktop/start/desktop_main.h"

#include "quorvel/desktop/agent/agent_change.h"
#include "quorvel/desktop/agent/elevated_change.h"
#include "quorvel/desktop/instance/app_pipe_answers.h"
#include "quorvel/desktop/instance/app_pipe_server.h"
#include "quorvel/desktop/instance/hand_off.h"
#include "quorvel/desktop/session/network_session.h"
#include "quorvel/desktop/start/app_folders.h"
#include "quorvel/desktop/start/app_logging.h"
#include "quorvel/desktop/start/app_runtime.h"
#include "quorvel/desktop/tray/app_icon.h"
#include "quorvel/desktop/window/app_window.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/member_node.h"
#include "quorvel/mesh/node/membership.h"

#include "quorvel/sys/desktop_loop.h"
#include "quorvel/sys/file_lock.h"
#include "quorvel/sys/local_pipe.h"
#include "quorvel/sys/terminal.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>
#include <variant>

namespace quorvel::desktop {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

base::log::Logger start_log() {
  return base::log::Logger("quorvel");
}

base::log::Logger app_log() {
  return base::log::Logger("quorvel::app");
}

// co_spawn hands a result over only if it is default-constructible, hence the optional.
template <class T> asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs `task` on the runtime and waits for it on this thread.
template <class T> T wait_on(asio::any_io_executor executor, asio::awaitable<T> task) {
  std::optional<T> value =
      asio::co_spawn(executor, as_optional(std::move(task)), asio::use_future).get();
  return std::move(*value);
}

base::Result<void> run_elevated(const Cli& cli) {
  (void)init_logging(std::nullopt, APP_LOG_NAME, APP_DEFAULT_LOG_FILTER, true);
  std::optional<std::string> ticket = cli.agent_ticket;
  if (ticket && *ticket == TICKET_FROM_INPUT) {
    std::string given{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    ticket = std::string(base::trim_ascii_white_space(given));
  }
  base::Result<AgentChange> change =
      parse_agent_change(*cli.agent_change, ticket, cli.agent_subnet);
  if (!change) {
    return std::move(change.error());
  }
  base::Result<std::unique_ptr<AppRuntime>> runtime = AppRuntime::start(1);
  if (!runtime) {
    return std::move(runtime.error());
  }
  return wait_on((*runtime)->executor(),
                 apply_agent_change(*cli.agent_reply, std::move(*change),
                                    sibling_program_path(AGENT_PROGRAM_NAME),
                                    standard_reply_place()));
}

// The quit wait: `quit` once to the running app, then until its lock comes free.
base::Result<void> quit_running_app(AppRuntime& runtime, const fs::path& lock_path,
                                    const fs::path& pipe) {
  std::error_code code;
  if (!fs::exists(lock_path, code)) {
    return base::ok();
  }
  bool delivered = false;
  for (int attempt = 0; attempt < QUIT_ATTEMPTS; ++attempt) {
    if (base::Result<sys::LockFile> file =
            sys::LockFile::open(lock_path, sys::LockFileOpen::ExistingOnly)) {
      base::Result<sys::LockAttempt> locked = file->try_lock();
      if (locked && *locked == sys::LockAttempt::Granted) {
        return base::ok();
      }
    }
    if (!delivered) {
      // Nothing refuses a quit; a refusal would still be an answer of the running app.
      delivered = !std::holds_alternative<hand_off::NotTaken>(
          hand_off_to_running_app(runtime.executor(), pipe, {app_event::Quit{}}));
    }
    std::this_thread::sleep_for(ATTEMPT_PAUSE);
  }
  return base::Error(std::string(STILL_RUNNING), base::ErrorKind::TimedOut);
}

struct LockHeld {
  sys::LockFile file;
};
struct NoLock {
  base::Error reason;
};
struct HandedOff {};
using LockOutcome = std::variant<LockHeld, NoLock, HandedOff>;

// Takes the state folder's lock, or hands `lines` to the app that holds it. Only a lock that
// cannot be had at all (the file cannot be opened, the file system does not lock) lets this
// start run without it.
base::Result<LockOutcome> take_instance_lock(AppRuntime& runtime, const fs::path& lock_path,
                                             const fs::path& pipe,
                                             const std::vector<AppPipeLine>& lines) {
  for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
    base::Result<sys::LockFile> file =
        sys::LockFile::open(lock_path, sys::LockFileOpen::CreateIfMissing);
    if (!file) {
      return LockOutcome(NoLock{std::move(file.error())});
    }
    base::Result<sys::LockAttempt> locked = file->try_lock();
    if (!locked) {
      return LockOutcome(NoLock{std::move(locked.error())});
    }
    switch (*locked) {
    case sys::LockAttempt::Granted:
      return LockOutcome(LockHeld{std::move(*file)});
    case sys::LockAttempt::HeldElsewhere:
      break;
    }
    HandOffOutcome handed = hand_off_to_running_app(runtime.executor(), pipe, lines);
    if (auto* refused = std::get_if<hand_off::Refused>(&handed)) {
      return base::Error(std::move(refused->reason), base::ErrorKind::NotFound);
    }
    if (std::holds_alternative<hand_off::Taken>(handed)) {
      return LockOutcome(HandedOff{});
    }
    std::this_thread::sleep_for(ATTEMPT_PAUSE);
  }
  return base::Error(std::string(RUNNING_BUT_NOT_ANSWERING), base::ErrorKind::Busy);
}

fs::path temp_folder() {
  std::error_code code;
  fs::path folder = fs::temp_directory_path(code);
  return code ? fs::path("/tmp") : folder;
}

} // namespace

std::vector<AppPipeLine> start_pipe_lines(const Cli& cli) {
  std::vector<AppPipeLine> lines;
  for (const std::string& open : cli.open) {
    lines.emplace_back(app_event::Open{open});
  }
  if (cli.page) {
    lines.emplace_back(app_event::ShowPage{*cli.page});
  }
  if (lines.empty() && !cli.hidden) {
    lines.emplace_back(app_event::Show{});
  }
  return lines;
}

base::Result<void> run_desktop_main(const Cli& cli) {
  if (cli.agent_change && cli.agent_reply) {
    return run_elevated(cli);
  }
  // A text that is no endpoint id is refused here, where the person typed it, rather than
  // handed to a running app that could only show it in a toast nobody asked about.
  for (const std::string& open : cli.open) {
    if (base::Result<crypto::EndpointId> id = mesh::parse_endpoint_id(open); !id) {
      return std::move(id.error());
    }
  }
  base::Result<AppFolders> folders = find_app_folders(cli.state_dir);
  if (!folders) {
    return std::move(folders.error());
  }
  const fs::path& state = folders->state;
  const bool file_log = !cli.quit && !cli.print_id;
  std::optional<fs::path> log_path =
      init_logging(file_log ? std::optional<fs::path>(state) : std::nullopt, APP_LOG_NAME,
                   APP_DEFAULT_LOG_FILTER, true);

  // Held until the runtime has gone: a next app that takes the lock finds this app's pipe
  // closed and removed.
  std::optional<sys::LockFile> lock;
  base::Result<std::unique_ptr<AppRuntime>> started =
      AppRuntime::start(AppRuntime::standard_threads());
  if (!started) {
    return std::move(started.error());
  }
  std::unique_ptr<AppRuntime> runtime = std::move(*started);

  std::error_code code;
  if (cli.quit && !fs::exists(state, code)) {
    return base::ok();
  }
  base::Result<mesh::DeviceKey> key = mesh::load_or_create_device_key(state);
  if (!key) {
    return std::move(key.error());
  }
  const std::string endpoint_id_text = key->id().to_string();
  if (cli.print_id) {
    return sys::write_text(sys::STANDARD_OUTPUT, endpoint_id_text + "\n");
  }
  const fs::path lock_path = state / APP_LOCK_FILE;
  const char* runtime_folder = std::getenv("XDG_RUNTIME_DIR");
  base::Result<fs::path> chosen = choose_app_pipe_path(
      endpoint_id_text,
      runtime_folder != nullptr && *runtime_folder != '\0' ? std::optional<fs::path>(runtime_folder)
                                                           : std::nullopt,
      temp_folder(), ::getuid());
  if (!chosen) {
    return std::move(chosen).context("{}", NO_PLACE_FOR_THE_PIPE).error();
  }
  const fs::path pipe = std::move(*chosen);
  if (cli.quit) {
    return quit_running_app(*runtime, lock_path, pipe);
  }

  base::Result<LockOutcome> taken =
      take_instance_lock(*runtime, lock_path, pipe, start_pipe_lines(cli));
  if (!taken) {
    return std::move(taken.error());
  }
  if (std::holds_alternative<HandedOff>(*taken)) {
    return base::ok();
  }
  if (auto* held = std::get_if<LockHeld>(&*taken)) {
    lock = std::move(held->file);
  } else {
    start_log().warn("running without the single-instance lock: {}",
                     std::get<NoLock>(*taken).reason.chain_text());
  }

  // Before the node is bound, so that an icon that does not read leaves nothing open.
  base::Result<AppIcon> icon = make_app_icon();
  if (!icon) {
    return std::move(icon.error());
  }

  // A membership that cannot be read counts as none: the app then starts outside its network.
  std::optional<mesh::Membership> membership =
      mesh::load_control_toml(state).value_or(std::nullopt);
  auto shared_key = std::make_shared<const mesh::DeviceKey>(std::move(*key));
  mesh::NodeRuntime node_runtime{runtime->executor(), runtime->blocking().get_executor()};
  base::Result<mesh::MeshNode> node = wait_on(
      runtime->executor(), mesh::bind_member_node(node_runtime, app_node_protocols(), *shared_key,
                                                  membership ? &*membership : nullptr));
  if (!node) {
    return std::move(node.error());
  }

  std::optional<AppLocation> location;
  if (base::Result<AppLocation> located = locate_app(cli.state_dir)) {
    location = std::move(*located);
  }
  // Only the lock's holder may take over a socket that an app which ended left behind.
  auto pipe_listener = std::make_shared<std::optional<sys::PipeListener>>();
  base::Result<sys::PipeListener> listener = bind_app_pipe(
      runtime->executor(), pipe, lock ? sys::StalePipe::Replace : sys::StalePipe::Keep);
  if (listener) {
    *pipe_listener = std::move(*listener);
  } else {
    base::log::Logger(std::string(INSTANCE_LOG_TARGET))
        .warn(fmt::runtime(PIPE_UNREACHABLE), listener.error().chain_text());
  }
  auto node_slot = std::make_shared<NodeSlot>(std::move(*node));
  // The pipe's server answers the command-line tool's polls from the cell the App's consent
  // dialog works on.
  auto consent = std::make_shared<CommandLineConsent>(base::SystemClock::instance());
  // Read before the window opens: the text size is the fonts' scale.
  PreferencesStore preferences = read_preferences_file(
      folders->settings,
      location ? std::optional<LaunchInfo>(LaunchInfo{location->program, location->state_dir})
               : std::nullopt);
  AppStart start{
      .launch = {.folders = *folders,
                 .location = std::move(location),
                 .runtime = runtime->executor(),
                 .key = shared_key,
                 .node = node_slot,
                 .keeper_files = &runtime->keeper_files(),
                 .background_tasks = &runtime->background_tasks(),
                 .preferences = std::move(preferences),
                 // Beside the pipe, in the folder that was found to be the person's own.
                 .tray_folder = pipe.parent_path(),
                 .open = cli.open,
                 .hidden = cli.hidden,
                 .page = cli.page,
                 .services = {.consent = consent,
                              .desktop_loop = sys::DesktopLoop::start(),
                              .icon_png = std::move(icon->png)}},
      .window = {.icon = std::move(icon->picture)},
  };
  // The pipe is served once the App's channel exists, so that no line is taken before there
  // is an App to hand it to.
  start.serve_pipe = [executor = runtime->executor(), pipe_listener,
                      consent](std::shared_ptr<AppChannel> channel,
                               std::shared_ptr<const SharedSessionState> session) {
    if (*pipe_listener) {
      auto context = std::make_shared<AppPipeContext>();
      context->handle_line = [channel,
                              consent](const AppPipeLine& line) -> std::optional<std::string> {
        app_log().info("the running app was asked: {}", format_app_pipe_line(line));
        return answer_app_pipe_line(line, *channel, *consent);
      };
      // Against the devices the session knows at this moment, so that a start that names
      // a machine the network does not have is told so instead of a terminal opening for it.
      context->refuse =
          [session](const std::vector<AppPipeLine>& lines) -> std::optional<std::string> {
        std::optional<std::string> reason = refusal_of_app_pipe_lines(lines, session->snapshot());
        if (reason) {
          app_log().info("the running app refused a request: {}", *reason);
        }
        return reason;
      };
      start_app_pipe_server(executor, std::move(**pipe_listener), std::move(context));
      pipe_listener->reset();
    }
    app_log().info("the app runs");
  };
  base::Result<void> ran = run_app(std::move(start));
  app_log().info("the app quits");
  // The App closed the node when it ended; a window that never got its App left it open.
  asio::co_spawn(
      runtime->executor(),
      mesh::close_mesh_endpoint(node_slot->get().endpoint, base::SystemClock::instance()),
      asio::use_future)
      .get();
  // The node's endpoint and the pipe's listener live on the runtime's strands: they go first.
  node_slot.reset();
  pipe_listener.reset();
  runtime.reset();
  return ran;
}

int desktop_main(int argc, const char* const* argv) {
  ParsedCli parsed = parse_cli(argc, argv);
  if (!parsed.cli) {
    return parsed.exit_status;
  }
  base::Result<void> ran = run_desktop_main(*parsed.cli);
  if (!ran) {
    base::print_error_report(ran.error());
    return 1;
  }
  return 0;
}

} // namespace quorvel::desktop
