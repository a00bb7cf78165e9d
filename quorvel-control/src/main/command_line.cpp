/*
 * Turns the program's arguments into one Command, or into the status to exit with.
 * parse_command_line builds the CLI11 parser: each add_ function binds options to a struct that
 * lives in parse_command_line, and registers with choose a function that makes the Command from
 * it. Those functions run during the parse, so they may throw CLI errors for rules that options
 * alone cannot state. Optional values are bound to plain strings and copied into the command only
 * if their option was given. Secrets are read from environment variables, not from arguments.
 */
#include "quorvel/control/main/command_line.h"

#include "quorvel/control/program/control_texts.h"

#include "quorvel/base/command_line.h"
#include "quorvel/proto/private_tld.h"

#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <string>

namespace quorvel::control {
namespace {

// An example relay the help texts show.
constexpr const char* EXAMPLE_RELAY = "https://relay.example.com";

// An unset variable gives nothing, while one that is set but empty gives an empty string. The
// value is copied, as the text getenv points to may change later.
std::optional<std::string> variable(std::string_view name) {
  if (const char* value = std::getenv(std::string(name).c_str())) {
    return std::string(value);
  }
  return std::nullopt;
}

using base::command_group;
using base::unsigned_number;
using base::usage_error;

// Accepted only to be refused with the variable that carries the secret instead.
void refuse_secret_option(CLI::App& command, const std::string& option,
                          std::string_view variable_name) {
  // Built now and captured by value, because the callback runs during the parse, after this
  // function has returned. Throwing from it gives a message that names the variable, which an
  // unknown option would not.
  std::string text = fmt::format(SECRET_OPTION_REFUSED, option, variable_name);
  command
      .add_option_function<std::string>(
          option, [text](const std::string&) { throw CLI::ValidationError(text); }, "")
      ->group("");
}

// A command group called with nothing after its name shows its help on standard error.
CLI::App* bare_group(CLI::App& app, int argc, const char* const* argv) {
  // Follows the arguments down the command tree. With no arguments it ends at the program itself,
  // and "network" ends at that group; both have subcommands and are returned. "network create"
  // ends at a command without any, so the result is null and the normal parse goes on.
  CLI::App* current = &app;
  for (int i = 1; i < argc; ++i) {
    CLI::App* next = base::subcommand_named(*current, argv[i]);
    // An option, an operand or a misspelt name ends the walk: such a line is not bare, and the
    // parser deals with it.
    if (next == nullptr) {
      return nullptr;
    }
    current = next;
  }
  // The empty filter lists all subcommands that are defined, not just those that were parsed.
  return current->get_subcommands({}).empty() ? nullptr : current;
}

using Choose = base::CommandChoice<Command>;

// What the options of each group of commands are bound to. They outlive the parse, as CLI11
// writes into them until its end.
struct RelayOptions {
  RelaySet set;
  // The two networks wait here as plain text, since their options may be absent; the functions
  // given to choose copy them on when they were used.
  std::string set_network;
  std::string clear_network;
};

// create and domain take the required values directly. The strings beside them hold optional
// values, and a policy that still has to be turned into its enum.
struct NetworkOptions {
  NetworkCreate create;
  // create_policy begins with the default because default_str, further down, changes only what the
  // help shows.
  std::string create_admin, create_domain, create_policy = "admin-only";
  NetworkDomain domain;
  std::string domain_to;
};

struct SsoOptions {
  SsoSet set;
  std::string hint;
  // Shared by show, clear and ticket, which take nothing else; the chosen one reads it.
  std::string network;
};

struct EmailOptions {
  EmailSet set;
  // Copied into set only when a mail server is given, so without --smtp-host they have no effect.
  std::string smtp_host, smtp_user, from;
  EmailTest test;
};

// publish and promote each have their own key file text, as both commands are defined before it is
// known which one is used.
struct UpdateOptions {
  UpdatePublish publish;
  std::string publish_file;
  std::string publish_key_file;
  UpdatePromote promote;
  std::string promote_key_file;
};

// Adds relay set, list and clear. The networks given to set and clear are bound to different
// strings, so the two commands do not share state.
void add_relay_commands(CLI::App& app, const Choose& choose, RelayOptions& options) {
  CLI::App* relay = command_group(
      app, "relay", "Choose the relays every network uses (default: the public relays)");
  CLI::App* relay_set_cmd = relay->add_subcommand(
      "set", "Use these relays (URLs of `quorvel-relay` servers), replacing the list");
  // Takes one or more URLs; the -1 stands for no upper limit.
  relay_set_cmd
      ->add_option("urls", options.set.urls,
                   fmt::format("Relay URLs, e.g. {}, or with the access key `quorvel-relay` "
                               "prints: '{}/#key'",
                               EXAMPLE_RELAY, EXAMPLE_RELAY))
      ->type_name("URLS")
      ->required()
      ->expected(1, -1);
  // The pointer is kept for two uses: --fallback depends on this option, and the choice below asks
  // whether it was given.
  CLI::Option* relay_network_opt =
      relay_set_cmd
          ->add_option("--network", options.set_network,
                       "Only for this network: relays of its own, which its devices also reach "
                       "this control plane through")
          ->type_name("NETWORK");
  // With needs, --fallback without --network fails the parse, so no later code has to handle a
  // fallback for the shared list.
  relay_set_cmd
      ->add_flag("--fallback", options.set.fallback,
                 "With --network: while none of its relays answers, its devices move to this "
                 "control plane's relays")
      ->needs(relay_network_opt);
  // The options are captured by reference because they are filled only during the parse. The count
  // tells an absent option from one given with empty text, which the string alone cannot.
  choose(relay_set_cmd, [&options, relay_network_opt] {
    if (relay_network_opt->count() > 0) {
      options.set.network = options.set_network;
    }
    return Command(options.set);
  });
  choose(relay->add_subcommand("list",
                               "Show the relays in use, and the networks with relays of their own"),
         [] { return Command(RelayList{}); });
  CLI::App* relay_clear_cmd =
      relay->add_subcommand("clear", "Go back to the public default relays, or, with --network, "
                                     "to this control plane's relays for that network");
  CLI::Option* relay_clear_network_opt =
      relay_clear_cmd->add_option("--network", options.clear_network, "The network")
          ->type_name("NETWORK");
  choose(relay_clear_cmd, [&options, relay_clear_network_opt] {
    // Begins with no network, which is how clearing the shared list is told apart from clearing
    // one network's own.
    RelayClear clear;
    if (relay_clear_network_opt->count() > 0) {
      clear.network = options.clear_network;
    }
    return Command(clear);
  });
}

// Adds network create and network domain. Nothing here touches the store: the values are only
// collected for the code that runs the command.
void add_network_commands(CLI::App& app, const Choose& choose, NetworkOptions& options) {
  CLI::App* network = command_group(app, "network", "Manage networks");
  NetworkCreate& create = options.create;
  CLI::App* create_cmd = network->add_subcommand(
      "create", "Create a network and print a single-use admin ticket for your first device");
  create_cmd->add_option("name", create.name, "Network name")->type_name("NAME")->required();
  CLI::Option* create_admin_opt =
      create_cmd
          ->add_option("--admin", options.create_admin,
                       "Email of the first admin: the ticket enrols their device as theirs")
          ->type_name("ADMIN");
  // IsMember refuses other words during the parse, so the choice below can treat whatever is left
  // as admin-only.
  create_cmd
      ->add_option("--default-policy", options.create_policy,
                   "Initial access rule policy for the network:\n"
                   "  admin-only: Only admin client devices have full access (`role:admin -> *: "
                   "all`)\n"
                   "  deny-all: No initial allow rules; admins add every rule explicitly\n"
                   "  allow-all: Every client device has full access (`* -> *: all`)")
      ->type_name("DEFAULT_POLICY")
      ->check(CLI::IsMember({"admin-only", "deny-all", "allow-all"}))
      ->default_str("admin-only");
  // Kept as a flag of its own and not merged here. create_network_command lets it win, so
  // --default-policy allow-all --deny-by-default starts with no rules.
  create_cmd->add_flag("--deny-by-default", create.deny_by_default,
                       "Start with no access rules instead of the default policy (alias for "
                       "`--default-policy deny-all`)");
  CLI::Option* create_domain_opt =
      create_cmd
          ->add_option("--domain", options.create_domain,
                       fmt::format("Custom domain, such as office.{0} (default: a unique "
                                   "<name>-<id>.{0})",
                                   proto::PRIVATE_TLD))
          ->type_name("DOMAIN");
  // Completes the command after the parse has filled the strings: the admin and the domain stay
  // unset unless given, and the policy word becomes its enum.
  choose(create_cmd, [&options, create_admin_opt, create_domain_opt] {
    NetworkCreate& create = options.create;
    if (create_admin_opt->count() > 0) {
      create.admin = options.create_admin;
    }
    if (create_domain_opt->count() > 0) {
      create.domain = options.create_domain;
    }
    // Two words are named and the rest is admin-only. A new policy word needs a branch here as
    // well as an entry in IsMember, or it would silently mean admin-only.
    create.default_policy = options.create_policy == "deny-all"    ? DefaultPolicy::DenyAll
                            : options.create_policy == "allow-all" ? DefaultPolicy::AllowAll
                                                                   : DefaultPolicy::AdminOnly;
    return Command(create);
  });
  CLI::App* domain_cmd = network->add_subcommand(
      "domain", "Show a network's domain, or give it another one. The one before keeps working "
                "for 30 days.\n\nOnly for networks whose rules are not signed: there, its admins "
                "rename it in the app or with `qv dns domain`.");
  domain_cmd->add_option("network", options.domain.network, "Network name")
      ->type_name("NETWORK")
      ->required();
  // Not marked as required: the same command shows the domain without this operand and changes it
  // with it.
  CLI::Option* domain_to_opt =
      domain_cmd
          ->add_option(
              "to", options.domain_to,
              fmt::format("The new domain, such as `office` or `office.{}`", proto::PRIVATE_TLD))
          ->type_name("TO");
  choose(domain_cmd, [&options, domain_to_opt] {
    // to stays unset when only the network is named, which is what separates showing from
    // renaming.
    if (domain_to_opt->count() > 0) {
      options.domain.to = options.domain_to;
    }
    return Command(options.domain);
  });
}

// Binds straight into key_create, as each of its options has a plain value and none needs to be
// told apart from "not given".
void add_key_commands(CLI::App& app, const Choose& choose, KeyCreate& key_create) {
  CLI::App* key = command_group(app, "key", "Manage join keys");
  CLI::App* key_create_cmd = key->add_subcommand("create", "Create a join ticket for a network");
  key_create_cmd->add_option("network", key_create.network, "Network name")
      ->type_name("NETWORK")
      ->required();
  key_create_cmd->add_flag("--agent", key_create.agent,
                           "Enrol agents (machines to control) instead of client devices");
  key_create_cmd->add_flag("--admin", key_create.admin,
                           "Give enrolled client devices the admin role");
  key_create_cmd->add_flag("--reusable", key_create.reusable,
                           "Allow the ticket to enrol many devices");
  // Kept as text here; create_key reads it with parse_duration_secs, so a wrong unit is reported
  // there and not by the parser. default_str sets only what the help shows: without --ttl the
  // value is the one KeyCreate starts with, and the two have to be kept the same.
  key_create_cmd
      ->add_option("--ttl", key_create.ttl,
                   "Lifetime such as 30m, 12h or 7d; 0 never expires (--admin: at most 7d)")
      ->type_name("TTL")
      ->default_str("24h");
  // Copies the struct into the command when it is chosen, by which time the flags above have been
  // written.
  choose(key_create_cmd, [&key_create] { return Command(key_create); });
}

// Adds sso set, show, clear and ticket. Only set has a struct of settings; the other three need
// just the network's name.
void add_sso_commands(CLI::App& app, const Choose& choose, SsoOptions& options) {
  CLI::App* sso =
      command_group(app, "sso",
                    "Single sign-on with an OpenID Connect provider (Google, Microsoft Entra "
                    "ID, Okta, ...)");
  SsoSet& sso_set = options.set;
  CLI::App* sso_set_cmd = sso->add_subcommand(
      "set",
      "Let people sign in with an OpenID Connect provider, and print the network's sign-in "
      "ticket.\n\nRegister an application at the provider (a public client with the redirect "
      "address http://127.0.0.1/quorvel, and the device authorization grant where the provider "
      "has it) and give its client ID here. See docs/sign-in-per-person-and-domain.md. Invited "
      "people can then sign in with `qv login <ticket>`; with --allow-domain, anyone with an "
      "address in that domain can, and joins as a member.");
  sso_set_cmd->add_option("network", sso_set.network, "Network name")
      ->type_name("NETWORK")
      ->required();
  sso_set_cmd
      ->add_option("--issuer", sso_set.issuer,
                   "Issuer URL, e.g. https://accounts.example.com or "
                   "https://login.microsoftonline.com/TENANT/v2.0")
      ->type_name("ISSUER")
      ->required();
  sso_set_cmd
      ->add_option("--client-id", sso_set.client_id,
                   "Client ID of the application registered at the provider")
      ->type_name("CLIENT_ID")
      ->required();
  // The secret itself is read from the variable in the choice below; this entry exists to point
  // people there.
  refuse_secret_option(*sso_set_cmd, "--client-secret", SSO_CLIENT_SECRET_VARIABLE);
  // take_all keeps the value of each repeat, so --allow-domain a.example --allow-domain b.example
  // gives both domains instead of an error or the last one.
  sso_set_cmd
      ->add_option("--allow-domain", sso_set.domains,
                   "Email domain whose people may join without an invite (repeatable)")
      ->type_name("DOMAINS")
      ->take_all();
  sso_set_cmd->add_flag("--accept-username", sso_set.accept_username,
                        "Identify people by `preferred_username` when the provider sends no "
                        "email address (Microsoft Entra ID without the optional email claim). "
                        "Do not use this with a provider where people choose that name "
                        "themselves");
  sso_set_cmd
      ->add_option("--allowed-tenant", sso_set.allowed_tenants,
                   "Allowed Microsoft Entra tenant ID (`tid` claim, repeatable). Restricts "
                   "sign-ins to those tenants and allows missing `email_verified` claims from "
                   "them")
      ->type_name("ALLOWED_TENANTS")
      ->take_all();
  sso_set_cmd->add_flag("--allow-unverified-email", sso_set.allow_unverified_email,
                        "Accept an email address when the provider omits the `email_verified` "
                        "claim (e.g. Microsoft Entra ID)");
  // A second name for the flag above: both write the same field, so either one turns it on.
  sso_set_cmd->add_flag("--allow-unverified-missing", sso_set.allow_unverified_email, "")
      ->group("");
  // The check bounds the number to 65535 before it goes into the field, and 0 stays allowed
  // because it means any port.
  sso_set_cmd
      ->add_option("--redirect-port", sso_set.redirect_port,
                   "Loopback port registered at the provider for signing in through the "
                   "browser, when it needs an exact address (AD FS): register "
                   "http://127.0.0.1:PORT/quorvel. 0: any port (register "
                   "http://127.0.0.1/quorvel; Microsoft Entra ID ignores the port)")
      ->type_name("REDIRECT_PORT")
      ->check(unsigned_number(std::numeric_limits<std::uint16_t>::max()))
      ->default_str("0");
  // Bound to a separate string so that a hint that was not given stays unset in the command.
  CLI::Option* sso_hint_opt =
      sso_set_cmd
          ->add_option("--domain-hint", options.hint,
                       "Sent to the provider so that people are not asked which account "
                       "(Microsoft Entra ID)")
          ->type_name("DOMAIN_HINT");
  sso_set_cmd
      ->add_flag("--insecure-http", sso_set.insecure_http,
                 "Allow a plain-HTTP issuer (local testing only)")
      ->group("");
  choose(sso_set_cmd, [&options, sso_hint_opt] {
    if (sso_hint_opt->count() > 0) {
      options.set.domain_hint = options.hint;
    }
    // Read when the command is chosen, so other commands do not look at it. An unset variable is
    // no error here: the command then carries no secret, unlike email set, which insists on its
    // password.
    options.set.client_secret = variable(SSO_CLIENT_SECRET_VARIABLE);
    return Command(options.set);
  });
  // Makes the three commands that take only a network. It captures by reference and is called only
  // within this function; what outlives the call is the binding to options.network, which belongs
  // to the caller.
  auto sso_network_command = [&](const std::string& name, const std::string& about) {
    CLI::App* command = sso->add_subcommand(name, about);
    command->add_option("network", options.network)->type_name("NETWORK")->required();
    return command;
  };
  choose(sso_network_command("show", "Show the sign-in settings"),
         [&options] { return Command(SsoShow{options.network}); });
  choose(sso_network_command("clear", "Turn sign-in off (devices already enrolled keep working)"),
         [&options] { return Command(SsoClear{options.network}); });
  choose(sso_network_command("ticket", "Print the network's sign-in ticket"),
         [&options] { return Command(SsoTicket{options.network}); });
}

// Adds email set, show, test, ticket and clear. Most of the rules are in set, where some are
// stated as relations between options and the others are checked in its choice.
void add_email_commands(CLI::App& app, const Choose& choose, EmailOptions& options) {
  CLI::App* email =
      command_group(app, "email", "Let people sign up and sign in with their email address");
  EmailSet& email_set = options.set;
  CLI::App* email_set_cmd = email->add_subcommand(
      "set", "Set the mail server and who may create an account, and print the ticket for the "
             "app");
  CLI::Option* smtp_host_opt =
      email_set_cmd->add_option("--smtp-host", options.smtp_host, "Mail server")
          ->type_name("SMTP_HOST");
  // The help text and the check describe the same field: up to 65535 is accepted, and default_str
  // shows 465 without setting it.
  email_set_cmd
      ->add_option("--smtp-port", email_set.smtp_port,
                   "465 for TLS from the start; other ports must offer STARTTLS (usually 587)")
      ->type_name("SMTP_PORT")
      ->check(unsigned_number(std::numeric_limits<std::uint16_t>::max()))
      ->default_str("465");
  CLI::Option* smtp_user_opt =
      email_set_cmd->add_option("--smtp-user", options.smtp_user, "User name at the mail server")
          ->type_name("SMTP_USER");
  // As with the sign-in secret, the password comes from its variable, which the choice below
  // reads.
  refuse_secret_option(*email_set_cmd, "--smtp-password", SMTP_PASSWORD_VARIABLE);
  CLI::Option* from_opt = email_set_cmd
                              ->add_option("--from", options.from,
                                           "Sender, for example 'Quorvel <sign-in@example.com>'")
                              ->type_name("FROM");
  CLI::Option* log_codes_opt =
      email_set_cmd->add_flag("--log-codes", email_set.log_codes,
                              "Instead of sending emails, print codes where `quorvel-control "
                              "run` writes its output. For testing: everyone who can read that "
                              "can sign in as anybody");
  CLI::Option* allow_opt =
      email_set_cmd
          ->add_option("--allow", email_set.allow,
                       "Address or domain that may create an account (repeatable)")
          ->type_name("ALLOW")
          ->take_all();
  CLI::Option* open_opt =
      email_set_cmd->add_flag("--open", email_set.open, "Let anyone create an account");
  // A mail server needs a user and a sender, and cannot be combined with printed codes. The need
  // goes one way: --smtp-user alone passes this rule and is caught below only because the server
  // is missing.
  smtp_host_opt->needs(smtp_user_opt)->needs(from_opt)->excludes(log_codes_opt);
  // --open already admits everyone, so a list of allowed addresses beside it would have no
  // meaning.
  open_opt->excludes(allow_opt);
  // Settles what needs and excludes cannot express, that one of two options is required, and what
  // depends on the environment. Errors thrown here are reported like other parse errors.
  choose(email_set_cmd, [&options, smtp_host_opt] {
    EmailSet& email_set = options.set;
    // Either a mail server or printed codes must be chosen. With --log-codes alone this passes,
    // the block below is skipped and the server fields stay unset.
    if (smtp_host_opt->count() == 0 && !email_set.log_codes) {
      throw CLI::RequiredError("--smtp-host (or --log-codes)", CLI::ExitCodes::RequiredError);
    }
    email_set.smtp_password = variable(SMTP_PASSWORD_VARIABLE);
    if (smtp_host_opt->count() > 0) {
      // Checked only for a mail server, as printed codes need no password.
      if (!email_set.smtp_password) {
        throw CLI::RequiredError(fmt::format("--smtp-host needs the mail server's password in "
                                             "the environment variable {}",
                                             SMTP_PASSWORD_VARIABLE),
                                 CLI::ExitCodes::RequiredError);
      }
      // needs has made sure that the user and the sender came with the server, so the three are
      // set together or not at all.
      email_set.smtp_host = options.smtp_host;
      email_set.smtp_user = options.smtp_user;
      email_set.from = options.from;
    }
    return Command(email_set);
  });
  choose(email->add_subcommand("show", "Show the settings"), [] { return Command(EmailShow{}); });
  CLI::App* email_test_cmd = email->add_subcommand("test", "Send a test email");
  email_test_cmd->add_option("to", options.test.to, "Recipient")->type_name("TO")->required();
  choose(email_test_cmd, [&options] { return Command(options.test); });
  choose(email->add_subcommand("ticket", "Print the ticket for the app again"),
         [] { return Command(EmailTicket{}); });
  choose(email->add_subcommand("clear", "Turn it off (devices already enrolled keep working)"),
         [] { return Command(EmailClear{}); });
}

// Both operands go into the struct as typed; whether the network and the device exist is found out
// when the command runs.
void add_approve_command(CLI::App& app, const Choose& choose, Approve& approve) {
  CLI::App* approve_cmd = app.add_subcommand(
      "approve", "Give a waiting device its access, for someone who has no other device to "
                 "approve it from. Check who is asking first");
  approve_cmd
      ->add_option("network", approve.network,
                   "Network name (for accounts made with an email address: that address)")
      ->type_name("NETWORK")
      ->required();
  approve_cmd->add_option("device", approve.device, "Device name or endpoint ID")
      ->type_name("DEVICE")
      ->required();
  choose(approve_cmd, [&approve] { return Command(approve); });
}

// The options a release is signed and sent with, for `update publish` and `update promote`.
void add_release_options(CLI::App& command, std::uint64_t& build, std::string& service,
                         std::string& key_file) {
  // The references point into the caller's options struct and are written during the parse, so
  // they must not be bound to locals of the calling function. The check allows the full 64-bit
  // range.
  command.add_option("--build", build, "Its build number")
      ->type_name("BUILD")
      ->required()
      ->check(unsigned_number(std::numeric_limits<std::uint64_t>::max()));
  // The environment variable also satisfies required, so the option may be left out where the
  // variable is set.
  command.add_option("--service", service, "Any ticket of the control plane")
      ->type_name("SERVICE")
      ->required()
      ->envname(std::string(SERVICE_VARIABLE));
  // Takes the value only to refuse it, as refuse_secret_option does, but with a text of its own
  // because the key may also come from a file.
  command
      .add_option_function<std::string>(
          "--key",
          [](const std::string&) {
            throw CLI::ValidationError(std::string(RELEASE_KEY_OPTION_REFUSED));
          },
          "")
      ->group("");
  // Not required here, as the variable can stand in for it; release_key decides between the two.
  command
      .add_option("--key-file", key_file,
                  "File that holds the secret half of the release key (readable by its owner "
                  "only); else QUORVEL_RELEASE_KEY")
      ->type_name("KEY_FILE");
}

// The key's variable, unless a key file was given.
void release_key(std::string& key, std::optional<std::filesystem::path>& key_file,
                 const std::string& file_text) {
  // A key file wins: the variable is then not even read, and key stays as it was. Only the path is
  // noted, so a missing file is not discovered here.
  if (!file_text.empty()) {
    key_file = file_text;
    return;
  }
  auto value = variable(RELEASE_KEY_VARIABLE);
  if (!value) {
    // Thrown while the command is being chosen, so the user sees it as a usage error before any
    // work has begun.
    throw CLI::RequiredError(std::string(RELEASE_KEY_MISSING), CLI::ExitCodes::RequiredError);
  }
  key = *value;
}

// Adds update new-key, publish and promote. The last two share add_release_options and
// release_key, but write into separate structs.
void add_update_commands(CLI::App& app, const Choose& choose, UpdateOptions& options) {
  CLI::App* update = command_group(
      app, "update", "New versions of the desktop app, which it then offers to install");
  choose(update->add_subcommand("new-key", "Make a release key: prints the secret half, and the "
                                           "public half (for quorvel-mesh) as an error message"),
         [] { return Command(UpdateNewKey{}); });
  UpdatePublish& publish = options.publish;
  CLI::App* publish_cmd = update->add_subcommand(
      "publish", "Sign an installer and send it to a running control plane, from any computer");
  publish_cmd->add_option("file", options.publish_file, "The installer")
      ->type_name("FILE")
      ->required();
  publish_cmd
      ->add_option("--target", publish.target,
                   "What it is for: windows-x86_64, macos or linux-x86_64")
      ->type_name("TARGET")
      ->required();
  // Fills the build and service of publish directly, while the key file goes to a string first,
  // since an absent one has to lead to the variable.
  add_release_options(*publish_cmd, publish.build, publish.service, options.publish_key_file);
  choose(publish_cmd, [&options] {
    UpdatePublish& publish = options.publish;
    // The path was bound as text and is put into the command here, once the parse has filled it.
    publish.file = options.publish_file;
    release_key(publish.key, publish.key_file, options.publish_key_file);
    return Command(publish);
  });
  UpdatePromote& promote = options.promote;
  CLI::App* promote_cmd = update->add_subcommand(
      "promote", "Put a published build on the stable channel, for every system at once, from "
                 "any computer");
  // The same options as for publish, bound to the fields of promote. There is no target, as a
  // promotion covers every system at once.
  add_release_options(*promote_cmd, promote.build, promote.service, options.promote_key_file);
  // Has only the key left to settle; the build and the service were written by the parse.
  choose(promote_cmd, [&options] {
    UpdatePromote& promote = options.promote;
    release_key(promote.key, promote.key_file, options.promote_key_file);
    return Command(promote);
  });
}

// The address and the key are taken as text; set_console parses both before it stores anything, so
// a wrong one is reported there and not by the parser.
void add_console_commands(CLI::App& app, const Choose& choose, ConsoleSet& console_set) {
  CLI::App* console = command_group(
      app, "console", "The console on a website, which the program quorvel-console serves");
  CLI::App* console_set_cmd = console->add_subcommand(
      "set", "Let admins open a console on this website, and print how to start it");
  console_set_cmd
      ->add_option("url", console_set.url, "Its address, e.g. https://console.example.com")
      ->type_name("URL")
      ->required();
  console_set_cmd->add_option("key", console_set.key, "What `quorvel-console id` prints")
      ->type_name("KEY")
      ->required();
  choose(console_set_cmd, [&console_set] { return Command(console_set); });
  choose(console->add_subcommand("show", "Show the website"),
         [] { return Command(ConsoleShow{}); });
  choose(console->add_subcommand("clear", "Stop using it. Consoles that are open there end"),
         [] { return Command(ConsoleClear{}); });
}

} // namespace

// Returns a command line with status 0 when there is a command to run. Without one, the status is
// what the program should exit with: 0 after help or the version, USAGE_EXIT_STATUS after a
// mistake or a bare group.
ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  CLI::App app{std::string(CONTROL_ABOUT), std::string(CONTROL_PROGRAM)};
  // Before any subcommand, which takes its parent's formatter.
  app.formatter(std::make_shared<base::CommandFormatter>());
  app.set_version_flag("-V,--version", std::string(CONTROL_VERSION));
  // Exactly one command at the top level, so a single line cannot ask for two.
  app.require_subcommand(1);
  // The state folder option is taken after any subcommand too.
  app.fallthrough();
  app.failure_message(usage_error);

  std::string state_dir;
  // The folder can also come from its environment variable. The pointer is kept to tell later
  // whether a value was given at all.
  CLI::Option* state_dir_opt =
      app.add_option("--state-dir", state_dir,
                     "State directory holding the control plane's key and registry")
          ->type_name("STATE_DIR")
          ->envname(std::string(CONTROL_DIR_VARIABLE));

  // choose holds on to this and fills it during the parse, so it is declared first and has to live
  // until the end.
  std::optional<Command> chosen;
  const Choose choose(chosen);
  // The order of the groups is the order the help lists them in.
  choose(app.add_subcommand("id", "Print the control plane's endpoint ID"),
         [] { return Command(IdCommand{}); });
  // This and the option structs below are locals of this function, not of the add_ functions,
  // because the parser writes into them only at app.parse, long after those have returned. The
  // Command gets copies, so nothing in the result points back here.
  RelayOptions relay;
  add_relay_commands(app, choose, relay);
  NetworkOptions network;
  add_network_commands(app, choose, network);
  KeyCreate key_create;
  add_key_commands(app, choose, key_create);
  SsoOptions sso;
  add_sso_commands(app, choose, sso);
  EmailOptions email;
  add_email_commands(app, choose, email);
  Approve approve;
  add_approve_command(app, choose, approve);
  UpdateOptions update;
  add_update_commands(app, choose, update);
  ConsoleSet console_set;
  add_console_commands(app, choose, console_set);
  RunCommand run;
  std::string provider_roots;
  CLI::App* run_cmd = app.add_subcommand("run", "Serve devices until interrupted");
  CLI::Option* provider_roots_opt =
      run_cmd
          ->add_option("--provider-roots", provider_roots,
                       "PEM file of the certificate authorities that identity providers must "
                       "chain to, in place of this machine's store (a provider with a private "
                       "authority)")
          ->type_name("PEM_FILE");
  // The roots stay unset without the option, which means this machine's own store of authorities.
  choose(run_cmd, [&run, &provider_roots, provider_roots_opt] {
    if (provider_roots_opt->count() > 0) {
      run.provider_roots = provider_roots;
    }
    return Command(run);
  });

  // Must come before app.parse, which would report the missing subcommand as an error instead of
  // showing the help of the group.
  if (CLI::App* bare = bare_group(app, argc, argv)) {
    std::string path(CONTROL_PROGRAM);
    // Joins all arguments but the last, because help adds the group's own name to the path it is
    // given. For "network" the loop does not run, and the usage line reads as the program's name
    // followed by network.
    for (int i = 1; i + 1 < argc; ++i) {
      path += std::string(" ") + argv[i];
    }
    // Shown on standard error with the usage status, as a bare group asks for nothing that could
    // be run; a script does not mistake it for output.
    std::cerr << (bare == &app ? app.help() : bare->help(path));
    return {std::nullopt, USAGE_EXIT_STATUS};
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 throws for --help and --version as well. exit prints those to standard output and
    // returns 0, while mistakes go to standard error with codes that differ by kind; they are
    // folded into one usage status below.
    int status = app.exit(error, std::cout, std::cerr);
    // Pushes the help or version text out now, so it does not depend on how the caller ends the
    // program.
    std::cout.flush();
    return {std::nullopt, status == 0 ? 0 : USAGE_EXIT_STATUS};
  }
  // Relies on each command that can be run having been registered with choose: one added without
  // it would leave chosen empty after a parse that succeeded.
  Cli cli{std::nullopt, std::move(*chosen)};
  // Left unset when neither the option nor its variable gave a folder, so the caller can tell that
  // apart and pick its own.
  if (state_dir_opt->count() > 0 || !state_dir.empty()) {
    cli.state_dir = state_dir;
  }
  return {std::move(cli), 0};
}

} // namespace quorvel::control
