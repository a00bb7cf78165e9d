#include "quorvel/agent/command_line/command_line.h"

#include "quorvel/base/command_line.h"
#include "quorvel/proto/network_text.h"

#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <memory>

namespace quorvel::agent {
namespace {

using base::command_group;
using base::LeadingPlus;
using base::usage_error;

CLI::Validator unsigned_number(std::uint64_t max) {
  return base::unsigned_number(max, LeadingPlus::Taken);
}

template <class T> std::uint64_t max_of() {
  return std::numeric_limits<T>::max();
}

CLI::App* hidden(CLI::App& parent, const std::string& name, const std::string& about) {
  CLI::App* command = parent.add_subcommand(name, about);
  command->group("");
  return command;
}

// The command that the words name when they end at a command that needs a sub-subcommand (or
// at the program itself): its help then goes to standard error.
CLI::App* bare_group(CLI::App& app, int argc, const char* const* argv) {
  CLI::App* current = &app;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--system") {
      continue;
    }
    if (word == "--state-dir" && i + 1 < argc) {
      ++i;
      continue;
    }
    if (word.starts_with("--state-dir=")) {
      continue;
    }
    CLI::App* next = base::subcommand_named(*current, word);
    if (next == nullptr) {
      return nullptr;
    }
    current = next;
  }
  if (current == &app) {
    return current;
  }
  return current->get_require_subcommand_min() > 0 ? current : nullptr;
}

CLI::Validator usb_device() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto selector = parse_usb_selector(text);
        return selector ? std::string() : selector.error().message();
      },
      "", "DEVICE");
}

CLI::Validator network() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto subnet = proto::parse_network_text(text);
        return subnet ? std::string() : subnet.error().message();
      },
      "", "SUBNET");
}

UsbSelector usb_of(const std::string& text) {
  return parse_usb_selector(text).value();
}

proto::Subnet subnet_of(const std::string& text) {
  return proto::parse_network_text(text).value();
}

std::uint64_t number_of(const std::string& text) {
  return std::stoull(text);
}

// `as-account --line` takes a word that begins with "-"; the parser would read that as an
// option, so the two words are joined the way a person would write them with "=".
std::vector<std::string> joined_words(int argc, const char* const* argv) {
  std::vector<std::string> words(argv, argv + argc);
  bool as_account = false;
  std::vector<std::string> joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    as_account = as_account || words[i] == "as-account";
    if (as_account && words[i] == "--line" && i + 1 < words.size() &&
        words[i + 1].starts_with('-')) {
      joined.push_back("--line=" + words[i + 1]);
      ++i;
      continue;
    }
    joined.push_back(words[i]);
  }
  return joined;
}

// `in-job --line` takes a value that begins with "-" only written after "=".
bool in_job_line_looks_like_option(const std::vector<std::string>& words) {
  bool in_job = false;
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    in_job = in_job || words[i] == "in-job";
    if (in_job && words[i] == "--line" && words[i + 1].starts_with('-')) {
      return true;
    }
  }
  return false;
}

// Only the program itself has a version flag; `as-account --version` is that command's own.
bool version_after_subcommand(const std::vector<std::string>& words, const CLI::App& app) {
  bool in_subcommand = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--state-dir") {
      ++i;
      continue;
    }
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == words[i]) {
        if (words[i] == "as-account") {
          return false;
        }
        in_subcommand = true;
      }
    }
    if (in_subcommand && (words[i] == "--version" || words[i] == "-V")) {
      return true;
    }
  }
  return false;
}

using Choose = base::CommandChoice<CliCommand>;

// `join` and `leave`.
void add_membership_commands(CLI::App& app, const Choose& choose) {
  auto join = std::make_shared<JoinCommand>();
  CLI::App* join_cmd = app.add_subcommand(
      "join", "Join a network with a ticket from `qv key create --agent` (or a control plane ID "
              "and key)");
  join_cmd
      ->add_option(
          "ticket", join->ticket,
          "Join ticket (qvj…), or the control plane ID when a key follows; - reads the ticket "
          "from standard input")
      ->type_name("TICKET")
      ->required();
  auto join_key = std::make_shared<std::string>();
  CLI::Option* join_key_opt =
      join_cmd
          ->add_option("key", *join_key, "Join key, when the first argument is a control plane ID")
          ->type_name("KEY");
  choose(join_cmd, [join, join_key, join_key_opt] {
    JoinCommand command = *join;
    if (join_key_opt->count() > 0) {
      command.key = *join_key;
    }
    return CliCommand(command);
  });

  choose(app.add_subcommand("leave", "Leave the network (devices from it can no longer connect)"),
         [] { return CliCommand(LeaveCommand{}); });
}

void add_trust_command(CLI::App& app, const Choose& choose) {
  auto trust_endpoint = std::make_shared<std::string>();
  auto trust_reset = std::make_shared<bool>(false);
  CLI::App* trust_cmd = app.add_subcommand(
      "trust", "Allow a device to call this agent without a control plane, or show who decides "
               "about this machine.\n\nWith an endpoint ID (e.g. from `qv id`), that device may do "
               "everything here. Without one, this shows whether the network's rules are signed, "
               "and a fingerprint of the devices that can change them.");
  CLI::Option* endpoint_opt =
      trust_cmd->add_option("endpoint", *trust_endpoint, "Endpoint ID to trust")
          ->type_name("ENDPOINT");
  trust_cmd
      ->add_flag("--reset", *trust_reset,
                 "Forget the signed rules, and believe the next ones this machine hears of. Only "
                 "for a network that has to start anew")
      ->excludes(endpoint_opt);
  choose(trust_cmd, [trust_endpoint, trust_reset, endpoint_opt] {
    TrustCommand command{.reset = *trust_reset};
    if (endpoint_opt->count() > 0) {
      command.endpoint = *trust_endpoint;
    }
    return CliCommand(command);
  });
}

void add_subnet_commands(CLI::App& app, const Choose& choose) {
  CLI::App* subnet = command_group(
      app, "subnet",
      "Offer networks that this machine reaches, so that other devices can use them through "
      "it.\n\nNobody can use one before an admin approves it, and then only the addresses and "
      "ports that a rule names.");
  auto subnet_text = std::make_shared<std::string>();
  CLI::App* offer_cmd =
      subnet->add_subcommand("offer", "Offer a network, such as 192.168.1.0/24, or one address");
  offer_cmd->add_option("subnet", *subnet_text, "The network")
      ->type_name("SUBNET")
      ->required()
      ->check(network());
  choose(offer_cmd,
         [subnet_text] { return CliCommand(SubnetCommand(SubnetOffer{subnet_of(*subnet_text)})); });
  CLI::App* withdraw_cmd = subnet->add_subcommand(
      "withdraw", "Stop offering a network. Connections through it end at once");
  withdraw_cmd->add_option("subnet", *subnet_text, "The network")
      ->type_name("SUBNET")
      ->required()
      ->check(network());
  choose(withdraw_cmd, [subnet_text] {
    return CliCommand(SubnetCommand(SubnetWithdraw{subnet_of(*subnet_text)}));
  });
  choose(subnet->add_subcommand("list", "Show what this machine offers, and what an admin said"),
         [] { return CliCommand(SubnetCommand(SubnetList{})); });
}

void add_exit_commands(CLI::App& app, const Choose& choose) {
  CLI::App* exit_group = command_group(
      app, "exit",
      "Offer this machine as an exit: other devices of the network may then send their internet "
      "traffic through it.\n\nNobody can use it before an admin approves it, and then only the "
      "devices that a rule names. It goes to addresses on the internet only, never to this "
      "machine's own network.");
  choose(exit_group->add_subcommand("offer", "Offer this machine as an exit"),
         [] { return CliCommand(ExitCommand(ExitOffer{})); });
  choose(exit_group->add_subcommand(
             "withdraw", "Stop offering it. Connections through it end at once, and devices that "
                         "used it lose their internet until they choose another one or turn it "
                         "off"),
         [] { return CliCommand(ExitCommand(ExitWithdraw{})); });
  choose(exit_group->add_subcommand("status",
                                    "Show whether this machine is offered, and what an admin said"),
         [] { return CliCommand(ExitCommand(ExitStatus{})); });
}

void add_https_commands(CLI::App& app, const Choose& choose) {
  CLI::App* https = app.add_subcommand(
      "https", "Show this machine's HTTPS certificate, or ask for one for a host behind it.\n\n"
               "When an admin turned HTTPS on, the machine makes a key, and an admin's device "
               "signs a certificate for its names in the network. The key never leaves this "
               "machine.");
  auto https_chosen = std::make_shared<std::optional<HttpsCommand>>();
  auto https_name = std::make_shared<std::string>();
  auto https_csr = std::make_shared<std::string>();
  auto https_to = std::make_shared<std::string>();
  auto https_host = std::make_shared<std::string>();
  CLI::App* ask_cmd = https->add_subcommand(
      "ask", "Ask for a certificate for a host behind this machine, with a request (CSR) made on "
             "that host. Its key stays there.\n\nThe name must be a record of the network that "
             "leads to that host through this machine, like `nas.home.qv -> 192.168.1.20 via "
             "gateway`.");
  ask_cmd->add_option("name", *https_name, "The name, such as nas.home.qv")
      ->type_name("NAME")
      ->required();
  ask_cmd
      ->add_option("--csr", *https_csr,
                   "The request file, in PEM, such as from `openssl req -new -key nas.key -subj "
                   "/CN=nas.home.qv`")
      ->type_name("CSR")
      ->required();
  ask_cmd->final_callback([=] { *https_chosen = HttpsAsk{*https_name, *https_csr}; });
  CLI::App* forget_cmd = https->add_subcommand(
      "forget", "Stop asking for a host behind this machine, and delete its certificate here");
  forget_cmd->add_option("name", *https_name, "The name")->type_name("NAME")->required();
  forget_cmd->final_callback([=] { *https_chosen = HttpsForget{*https_name}; });
  CLI::App* trust_on_cmd = https->add_subcommand(
      "trust", "Trust the network's authorities on this computer while the agent runs, for the "
               "network's own names only: so that programs here take the HTTPS of other "
               "machines. Off until said so");
  trust_on_cmd->add_option("to", *https_to, "on or off")
      ->type_name("TO")
      ->required()
      ->check(CLI::IsMember({"on", "off"}));
  trust_on_cmd->final_callback([=] { *https_chosen = HttpsTrustCommand{*https_to}; });
  CLI::App* serve_cmd = https->add_subcommand(
      "serve", "Serve a web app over HTTPS: answer on port 443 of this machine's addresses in the "
               "private network, with its own certificate, and pass each request on to plain "
               "HTTP. It replaces what was served under that name.\n\nRequests get "
               "X-Forwarded-Proto, X-Forwarded-Host and X-Forwarded-For; WebSockets pass "
               "through. Devices reach it as the network's rules allow port 443 on this "
               "machine.");
  serve_cmd
      ->add_option("to", *https_to,
                   "Where requests go: a port here (3100), an address and port "
                   "(10.79.110.10:3100), or a name that this machine resolves (wiki.lan:80)")
      ->type_name("TO")
      ->required();
  CLI::Option* serve_name_opt =
      serve_cmd
          ->add_option("--name", *https_name,
                       "One of this machine's names, such as a record `wiki.home.qv -> this "
                       "machine`. Without it: the machine's own name, and every name with "
                       "nothing of its own")
          ->type_name("NAME");
  CLI::Option* serve_host_opt =
      serve_cmd
          ->add_option("--host", *https_host,
                       "The Host header for the app, instead of the name the browser asked for, "
                       "for apps that only answer to their own")
          ->type_name("HOST");
  serve_cmd->final_callback([=] {
    HttpsServe serve{.to = *https_to};
    if (serve_name_opt->count() > 0) {
      serve.name = *https_name;
    }
    if (serve_host_opt->count() > 0) {
      serve.host = *https_host;
    }
    *https_chosen = serve;
  });
  CLI::App* stop_cmd =
      https->add_subcommand("stop", "Stop serving under a name (without one: the machine's own)");
  CLI::Option* stop_name_opt =
      stop_cmd->add_option("name", *https_name, "The name, as given to `serve`")->type_name("NAME");
  stop_cmd->final_callback([=] {
    HttpsStop stop;
    if (stop_name_opt->count() > 0) {
      stop.name = *https_name;
    }
    *https_chosen = stop;
  });
  CLI::App* admins_cmd = https->add_subcommand(
      "admins", "Let the network's admins choose what this machine serves over HTTPS, in the app "
                "or with `qv https serve`. They may choose a port here, or an address in a "
                "network behind this machine that it offers and an admin approved. Off until said "
                "so; forgotten when the machine leaves");
  admins_cmd->add_option("to", *https_to, "on or off")
      ->type_name("TO")
      ->required()
      ->check(CLI::IsMember({"on", "off"}));
  admins_cmd->final_callback([=] { *https_chosen = HttpsAdmins{*https_to}; });
  choose(https, [https_chosen] { return CliCommand(HttpsCommands{*https_chosen}); });
}

void add_usb_commands(CLI::App& app, const Choose& choose) {
  CLI::App* usb = command_group(
      app, "usb",
      "Share this machine's USB devices, so that devices with the usb permission can take them "
      "over (Linux).\n\nWhile a device uses one, nobody here can: it is taken from its driver "
      "and given back afterwards.");
  auto usb_text = std::make_shared<std::string>();
  CLI::App* share_cmd = usb->add_subcommand(
      "share", "Share a device: by its IDs (`0403:6001`, as `lsusb` shows them), wherever it is "
               "plugged in, or by its bus ID (`1-1.2`), whatever is plugged in there");
  share_cmd->add_option("device", *usb_text, "IDs or bus ID")
      ->type_name("DEVICE")
      ->required()
      ->check(usb_device());
  choose(share_cmd, [usb_text] { return CliCommand(UsbCommand(UsbShare{usb_of(*usb_text)})); });
  CLI::App* unshare_cmd = usb->add_subcommand(
      "unshare", "Stop sharing a device. One in use stays with its device until that is done");
  unshare_cmd->add_option("device", *usb_text, "IDs or bus ID, as shared")
      ->type_name("DEVICE")
      ->required()
      ->check(usb_device());
  choose(unshare_cmd, [usb_text] { return CliCommand(UsbCommand(UsbUnshare{usb_of(*usb_text)})); });
  choose(usb->add_subcommand("list", "Show the USB devices and whether each is shared"),
         [] { return CliCommand(UsbCommand(UsbList{})); });
}

// `grace` is bound by `service install` and `service-run` too.
void add_run_command(CLI::App& app, const Choose& choose,
                     const std::shared_ptr<std::string>& grace) {
  CLI::App* run_cmd = app.add_subcommand("run", "Serve requests until stopped");
  run_cmd
      ->add_option("--detach-grace", *grace,
                   "Seconds a disconnected shell keeps running so its client can reattach")
      ->type_name("DETACH_GRACE")
      ->check(unsigned_number(max_of<std::uint64_t>()));
  choose(run_cmd, [grace] { return CliCommand(RunCommand{number_of(*grace)}); });
}

void add_audit_command(CLI::App& app, const Choose& choose) {
  auto verify = std::make_shared<bool>(false);
  auto tail = std::make_shared<std::string>(std::to_string(DEFAULT_AUDIT_TAIL));
  CLI::App* audit_cmd = app.add_subcommand(
      "audit", "Show this machine's audit log: every request it served or refused");
  audit_cmd->add_flag("--verify", *verify,
                      "Check every record and the hash chain between them instead of printing "
                      "them");
  audit_cmd->add_option("--tail", *tail, "Show only the last N records (0 shows all)")
      ->type_name("TAIL")
      ->check(unsigned_number(max_of<std::uint64_t>()));
  choose(audit_cmd, [verify, tail] { return CliCommand(AuditCommand{*verify, number_of(*tail)}); });
}

void add_service_commands(CLI::App& app, const Choose& choose,
                          const std::shared_ptr<std::string>& grace) {
  CLI::App* service = command_group(app, "service", "Run the agent as a background service");
  auto without_network = std::make_shared<bool>(false);
  CLI::App* install_cmd = service->add_subcommand(
      "install", "Install and start the service (per-user, or machine-wide with --system)");
  install_cmd
      ->add_option("--detach-grace", *grace,
                   "Seconds a disconnected shell keeps running so its client can reattach")
      ->type_name("DETACH_GRACE")
      ->check(unsigned_number(max_of<std::uint64_t>()));
  install_cmd->add_flag("--without-network", *without_network,
                        "With --system: leave this computer without the network adapter, so its "
                        "private address does not answer");
  choose(install_cmd, [grace, without_network] {
    return CliCommand(ServiceCommand(ServiceInstall{number_of(*grace), *without_network}));
  });
  choose(service->add_subcommand("uninstall", "Stop and remove the service"),
         [] { return CliCommand(ServiceCommand(ServiceUninstall{})); });
  choose(service->add_subcommand("status", "Show whether the service is installed and running"),
         [] { return CliCommand(ServiceCommand(ServiceStatus{})); });
}

// The hidden commands of the helpers that the agent and the service manager start.
void add_helper_commands(CLI::App& app, const Choose& choose,
                         const std::shared_ptr<std::string>& grace) {
  auto view_only = std::make_shared<bool>(false);
  auto monitor = std::make_shared<std::string>();
  CLI::App* screen_cmd = hidden(app, "screen-helper",
                                "Shows the desktop to one client. The agent starts it and talks "
                                "to it over its standard input and output");
  screen_cmd->add_flag("--view-only", *view_only);
  CLI::Option* monitor_opt = screen_cmd->add_option("--monitor", *monitor)
                                 ->type_name("MONITOR")
                                 ->check(unsigned_number(max_of<std::uint32_t>()));
  choose(screen_cmd, [view_only, monitor, monitor_opt] {
    ScreenHelperCommand command{.view_only = *view_only};
    if (monitor_opt->count() > 0) {
      command.monitor = static_cast<std::uint32_t>(number_of(*monitor));
    }
    return CliCommand(command);
  });

  CLI::App* service_run_cmd =
      hidden(app, "service-run", "Entry point used by the Windows service manager");
  service_run_cmd->add_option("--detach-grace", *grace)
      ->type_name("DETACH_GRACE")
      ->check(unsigned_number(max_of<std::uint64_t>()));
  choose(service_run_cmd, [grace] { return CliCommand(ServiceRunCommand{number_of(*grace)}); });

  choose(hidden(app, "admin-files",
                "Serves one file request over standard input and output. The agent starts it "
                "with `sudo`"),
         [] { return CliCommand(AdminFilesCommand{}); });
}

// The hidden commands that run one command for the agent, which share their options.
void add_command_runners(CLI::App& app, const Choose& choose) {
  auto cwd = std::make_shared<std::string>();
  auto terminal = std::make_shared<bool>(false);
  auto line = std::make_shared<std::string>();
  CLI::App* in_job_cmd = hidden(app, "in-job",
                                "Runs one command inside a Windows Job Object under the agent's "
                                "own account. The agent starts it for each command");
  CLI::Option* in_job_cwd = in_job_cmd->add_option("--cwd", *cwd)->type_name("CWD");
  in_job_cmd->add_flag("--terminal", *terminal);
  // Without `--line` the agent hands the line over the status channel: one argument holds
  // at most 128 KiB.
  CLI::Option* in_job_line = in_job_cmd->add_option("--line", *line)->type_name("LINE");
  choose(in_job_cmd, [cwd, terminal, line, in_job_cwd, in_job_line] {
    InJobCommand command{.terminal = *terminal};
    if (in_job_cwd->count() > 0) {
      command.cwd = *cwd;
    }
    if (in_job_line->count() > 0) {
      command.line = *line;
    }
    return CliCommand(command);
  });

  auto account = std::make_shared<std::string>();
  auto account_name = std::make_shared<std::string>();
  auto version = std::make_shared<std::string>("0");
  auto password = std::make_shared<bool>(false);
  CLI::App* as_account_cmd = hidden(app, "as-account",
                                    "Runs one command as the account the network chose for "
                                    "commands here. The agent starts it for each command");
  as_account_cmd->add_option("--account", *account)->type_name("ACCOUNT")->required();
  as_account_cmd->add_option("--name", *account_name)->type_name("NAME")->required();
  as_account_cmd->add_option("--version", *version)
      ->type_name("VERSION")
      ->check(unsigned_number(max_of<std::uint32_t>()));
  as_account_cmd->add_flag("--password", *password);
  CLI::Option* as_account_cwd = as_account_cmd->add_option("--cwd", *cwd)->type_name("CWD");
  as_account_cmd->add_flag("--terminal", *terminal);
  CLI::Option* as_account_line = as_account_cmd->add_option("--line", *line)->type_name("LINE");
  choose(as_account_cmd, [=] {
    AsAccountCommand command{.account = *account,
                             .name = *account_name,
                             .version = static_cast<std::uint32_t>(number_of(*version)),
                             .password = *password,
                             .terminal = *terminal};
    if (as_account_cwd->count() > 0) {
      command.cwd = *cwd;
    }
    if (as_account_line->count() > 0) {
      command.line = *line;
    }
    return CliCommand(command);
  });
}

} // namespace

ParsedCli parse_cli(int argc, const char* const* argv) {
  CLI::App app{std::string(AGENT_ABOUT), std::string(AGENT_PROGRAM)};
  auto formatter = std::make_shared<base::CommandFormatter>();
  app.formatter(formatter);
  app.set_version_flag("-V,--version", fmt::format("{} {}", AGENT_PROGRAM, AGENT_VERSION));
  app.require_subcommand(1);
  app.fallthrough();
  app.failure_message(usage_error);

  std::string state_dir;
  CLI::Option* state_dir_opt =
      app.add_option("--state-dir", state_dir,
                     "State directory holding the device key, membership and trust list")
          ->type_name("STATE_DIR")
          ->envname(std::string(AGENT_DIR_VARIABLE));
  bool system = false;
  app.add_flag("--system", system,
               "Act on the machine-wide agent (system service, system state directory). Needs "
               "root or an elevated terminal");

  std::optional<CliCommand> chosen;
  const Choose choose(chosen);

  choose(app.add_subcommand(
             "id", "Print this agent's endpoint ID (creating the device key on first use)"),
         [] { return CliCommand(IdCommand{}); });

  // The order of the calls is the order the help lists the commands in.
  add_membership_commands(app, choose);
  add_trust_command(app, choose);
  add_subnet_commands(app, choose);
  add_exit_commands(app, choose);
  add_https_commands(app, choose);
  add_usb_commands(app, choose);
  auto grace = std::make_shared<std::string>(std::to_string(DEFAULT_DETACH_GRACE_SECS));
  add_run_command(app, choose, grace);
  add_audit_command(app, choose);
  add_service_commands(app, choose, grace);
  add_helper_commands(app, choose, grace);
  add_command_runners(app, choose);

  if (CLI::App* bare = bare_group(app, argc, argv)) {
    std::cerr << bare->help();
    return {std::nullopt, USAGE_EXIT_STATUS};
  }
  std::vector<std::string> words = joined_words(argc, argv);
  if (version_after_subcommand(words, app)) {
    std::cerr << usage_error(&app, CLI::ExtrasError({"--version"}));
    return {std::nullopt, USAGE_EXIT_STATUS};
  }
  if (in_job_line_looks_like_option(words)) {
    CLI::App* in_job = app.get_subcommand("in-job");
    std::cerr << usage_error(in_job, CLI::ArgumentMismatch("--line", 1, 0));
    return {std::nullopt, USAGE_EXIT_STATUS};
  }
  if (std::find(words.begin(), words.end(), "-h") != words.end()) {
    formatter->show_short_help();
  }
  std::vector<const char*> pointers;
  for (const std::string& word : words) {
    pointers.push_back(word.c_str());
  }
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return {std::nullopt, status == 0 ? 0 : USAGE_EXIT_STATUS};
  }
  if (!chosen) {
    return {std::nullopt, USAGE_EXIT_STATUS};
  }
  Cli cli{.system = system, .command = std::move(*chosen)};
  if (state_dir_opt->count() > 0 || !state_dir.empty()) {
    cli.state_dir = std::filesystem::path(state_dir);
  }
  return {std::move(cli), 0};
}

} // namespace quorvel::agent
