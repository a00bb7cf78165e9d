#include "quorvel/desktop/start/command_line.h"

#include "quorvel/desktop/session/device_description.h"

#include "quorvel/proto/network_text.h"

#include "quorvel/base/command_line.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace quorvel::desktop {

namespace {

// Hidden options belong to no group, which leaves them out of the help.
constexpr const char* HIDDEN = "";

} // namespace

ParsedCli parse_cli(int argc, const char* const* argv) {
  CLI::App app{std::string(APP_ABOUT), std::string(APP_PROGRAM)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", APP_PROGRAM, APP_VERSION));
  app.failure_message(base::usage_error);

  std::string state_dir;
  CLI::Option* state_dir_option =
      app.add_option("--state-dir", state_dir,
                     "State directory holding this device's key and saved hosts")
          ->type_name("STATE_DIR")
          ->envname(std::string(APP_DIR_VARIABLE));
  std::vector<std::string> open;
  app.add_option("--open", open, "Agent endpoint ID to open as a pane at startup (repeatable)")
      ->type_name("AGENT")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  std::string page;
  CLI::Option* page_option =
      app.add_option("--page", page,
                     "Page to start on: machines, terminals, screens, files, ports, people, "
                     "access, names, activity, updates, network, console or settings")
          ->type_name("PAGE")
          ->check([](const std::string& name) {
            base::Result<Page> parsed = parse_page_name(name);
            return parsed ? std::string() : parsed.error().message();
          });
  bool hidden = false;
  app.add_flag("--hidden", hidden,
               "Start without showing the window, only the icon in the tray or menu bar");
  bool quit = false;
  app.add_flag("--quit", quit, "Make the running app quit without asking, and wait until it has");
  bool print_id = false;
  app.add_flag("--print-id", print_id, "Print this device's endpoint ID and exit");

  std::string agent_change;
  CLI::Option* agent_change_option =
      app.add_option("--agent-change", agent_change,
                     "Used by the app itself to turn the agent on or off with administrator "
                     "rights")
          ->type_name("AGENT_CHANGE")
          ->group(HIDDEN);
  std::string agent_ticket;
  CLI::Option* agent_ticket_option =
      app.add_option("--agent-ticket", agent_ticket)->type_name("AGENT_TICKET")->group(HIDDEN);
  std::string agent_subnet;
  CLI::Option* agent_subnet_option =
      app.add_option("--agent-subnet", agent_subnet)->type_name("AGENT_SUBNET")->group(HIDDEN);
  std::string agent_reply;
  CLI::Option* agent_reply_option =
      app.add_option("--agent-reply", agent_reply)->type_name("AGENT_REPLY")->group(HIDDEN);

  std::optional<proto::Subnet> subnet;
  try {
    app.parse(argc, argv);
    // `--agent-change` without `--agent-reply` is no elevated start: the app starts normally
    // (run_desktop_main takes the elevated branch only with both).
    if (agent_subnet_option->count() > 0) {
      if (base::Result<proto::Subnet> network = proto::parse_network_text(agent_subnet)) {
        subnet = *network;
      } else {
        throw CLI::ValidationError("--agent-subnet", network.error().message());
      }
    }
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return {std::nullopt, status == 0 ? 0 : APP_USAGE_EXIT_STATUS};
  }

  Cli cli;
  if (state_dir_option->count() > 0 || !state_dir.empty()) {
    cli.state_dir = std::filesystem::path(state_dir);
  }
  cli.open = std::move(open);
  if (page_option->count() > 0) {
    cli.page = *parse_page_name(page);
  }
  cli.hidden = hidden;
  cli.quit = quit;
  cli.print_id = print_id;
  if (agent_change_option->count() > 0) {
    cli.agent_change = agent_change;
  }
  if (agent_ticket_option->count() > 0) {
    cli.agent_ticket = agent_ticket;
  }
  cli.agent_subnet = subnet;
  if (agent_reply_option->count() > 0) {
    cli.agent_reply = agent_reply;
  }
  return {std::move(cli), 0};
}

} // namespace quorvel::desktop
