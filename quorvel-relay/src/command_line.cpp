/*
 * Turns the program's arguments into the settings of a relay to run, a request to check a relay,
 * or just an exit status. Options are declared first and the rules between them next, since a rule
 * refers to option objects that must already exist. Parsing then fills the local variables the
 * options are bound to. Settings without a default here are copied into the result only if their
 * option was given, so one left out stays unset instead of turning into an empty text.
 */
#include "quorvel/relay/command_line.h"

#include "quorvel/relay/relay_texts.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>

namespace quorvel::relay {
namespace {

// Each default is both parsed into the settings and shown in the help text, so the two agree.
constexpr const char* DEFAULT_HTTPS_BIND = "[::]:443";
constexpr const char* DEFAULT_QUIC_BIND = "[::]:7842";

// Reads a socket address option into `out`, refusing what is not one.
CLI::Option* add_address(CLI::App& app, const std::string& name, base::SocketAddress& out,
                         const std::string& help) {
  return app
      .add_option_function<std::string>(
          name,
          [&out](const std::string& text) {
            // This runs during app.parse(), so `out` must live until then. The exception makes a
            // bad address an ordinary parse error, reported like the others, and leaves `out` as
            // it was.
            auto parsed = base::SocketAddress::parse(text);
            if (!parsed) {
              throw CLI::ValidationError(parsed.error().chain_text());
            }
            out = *parsed;
          },
          help)
      ->type_name("SOCKET_ADDRESS");
}

} // namespace

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  CLI::App app{std::string(RELAY_ABOUT), std::string(RELAY_PROGRAM)};
  app.set_version_flag("--version", std::string(RELAY_VERSION));

  Cli cli;
  // Set before parsing, because the option's callback runs only for an address that was given;
  // default_str below affects just the help.
  cli.https_bind = base::SocketAddress::parse(DEFAULT_HTTPS_BIND).value();
  cli.quic_bind = base::SocketAddress::parse(DEFAULT_QUIC_BIND).value();
  // These start without a meaningful value, and the end of the function decides from the option
  // counts whether they are used.
  base::SocketAddress http_bind;
  std::string hostname, acme_contact, cert, key, state_dir;

  auto* hostname_opt =
      app.add_option("--hostname", hostname,
                     "Public host name of this relay (used for the certificate and printed URL)")
          ->type_name("HOSTNAME");
  auto* acme_contact_opt =
      app.add_option("--acme-contact", acme_contact,
                     "Obtain the certificate from Let's Encrypt, registering with this contact "
                     "e-mail")
          ->type_name("ACME_CONTACT");
  auto* acme_staging_opt = app.add_flag(
      "--acme-staging", cli.acme_staging,
      "Use Let's Encrypt's staging server (for trying the setup; browsers will not trust it)");
  auto* cert_opt =
      app.add_option("--cert", cert, "PEM certificate chain (instead of Let's Encrypt)")
          ->type_name("CERT");
  auto* key_opt = app.add_option("--key", key, "PEM private key for --cert")->type_name("KEY");
  auto* behind_proxy_opt = app.add_flag(
      "--behind-proxy", cli.behind_proxy,
      "Plain HTTP on 127.0.0.1:3340, for a reverse proxy or tunnel on this computer that serves "
      "HTTPS for --hostname. Devices get no help finding direct paths, because that needs UDP");
  auto* open_opt = app.add_flag("--open", cli.open,
                                "Let any device on the internet use this relay, without an "
                                "access key");
  auto* dev_opt = app.add_flag("--dev", cli.dev,
                               "Plain HTTP without TLS, for local testing only. Devices must use "
                               "an http:// relay URL");
  auto* http_bind_opt = add_address(app, "--http-bind", http_bind,
                                    "HTTP address (Let's Encrypt challenges and captive-portal "
                                    "checks; the relay itself in --dev)")
                            ->type_name("HTTP_BIND");
  auto* https_bind_opt =
      add_address(app, "--https-bind", cli.https_bind, "HTTPS address of the relay")
          ->type_name("HTTPS_BIND")
          ->default_str(DEFAULT_HTTPS_BIND);
  auto* quic_bind_opt = add_address(app, "--quic-bind", cli.quic_bind,
                                    "UDP address for QUIC address discovery, which helps devices "
                                    "hole-punch")
                            ->type_name("QUIC_BIND")
                            ->default_str(DEFAULT_QUIC_BIND);
  // QUORVEL_RELAY_DIR is read where the folder is needed, so that it never counts as an option
  // given together with `check`.
  auto* state_dir_opt =
      app.add_option("--state-dir", state_dir, "Directory for access keys and cached certificates")
          ->type_name("STATE_DIR");

  // An exclusion works in both directions, so it is declared on one side only. A need works in one
  // direction, which is why --cert and --key each name the other. The calls return the option they
  // were made on, so a chain adds rules to the first one.
  acme_contact_opt->excludes(cert_opt)->excludes(dev_opt);
  acme_staging_opt->needs(acme_contact_opt);
  cert_opt->needs(key_opt)->excludes(dev_opt);
  key_opt->needs(cert_opt);
  // The proxy serves HTTPS here, so options that bring a certificate make no sense, and the public
  // name has to be given.
  behind_proxy_opt->needs(hostname_opt)
      ->excludes(acme_contact_opt)
      ->excludes(cert_opt)
      ->excludes(dev_opt);

  Check check;
  CLI::App* check_cmd = app.add_subcommand(
      "check", "Check from this computer that a relay answers and lets devices in with its key, "
               "as a device of the network would");
  check_cmd
      ->add_option("relay", check.relay,
                   "The relay with its access key, as the relay printed it: "
                   "'https://relay.example.com/#key'")
      ->type_name("RELAY")
      ->required();
  // Digits only: the parser would otherwise read "-1" as a huge unsigned number.
  const CLI::Validator whole_seconds(
      [](std::string& text) -> std::string {
        // A validator reports success with an empty string and failure with the message: "30"
        // passes, while "-1", "1.5" and an empty text are refused.
        bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        return digits ? std::string() : "not a whole number of seconds: " + text;
      },
      "", "whole seconds");
  check_cmd->add_option("wait", check.wait_seconds, "How long to wait, in seconds")
      ->type_name("WAIT")
      ->check(whole_seconds)
      ->default_val(15);
  // The list names each option of the running relay, so `--dev check ...` is refused instead of
  // ignoring --dev. A new relay option must be added here to get the same treatment.
  for (CLI::Option* option :
       {hostname_opt, acme_contact_opt, acme_staging_opt, cert_opt, key_opt, behind_proxy_opt,
        open_opt, dev_opt, http_bind_opt, https_bind_opt, quic_bind_opt, state_dir_opt}) {
    check_cmd->excludes(option);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and --version also arrive as a ParseError, with status 0. Whatever other code CLI11
    // gives a failure becomes 2, and the missing command tells the caller that there is nothing to
    // run.
    int status = app.exit(error, std::cout, std::cerr);
    std::cout.flush();
    return {std::nullopt, status == 0 ? 0 : 2};
  }

  // The exclusions above ensure that no relay option was given here, so `cli` can be dropped.
  if (check_cmd->parsed()) {
    return {RelayCommand(std::move(check)), 0};
  }
  // The count tells an option that was given from one left out, which the bound variable alone
  // cannot.
  auto given = [](CLI::Option* option) {
    return option->count() > 0;
  };
  if (given(hostname_opt)) {
    cli.hostname = hostname;
  }
  if (given(acme_contact_opt)) {
    cli.acme_contact = acme_contact;
  }
  if (given(cert_opt)) {
    cli.cert = cert;
  }
  if (given(key_opt)) {
    cli.key = key;
  }
  if (given(http_bind_opt)) {
    cli.http_bind = http_bind;
  }
  if (given(state_dir_opt)) {
    cli.state_dir = state_dir;
  }
  return {RelayCommand(std::move(cli)), 0};
}

} // namespace quorvel::relay
