/*
 * Carries out the sign-in commands for one network: set, show, clear and ticket. run_sso_command
 * opens the store, looks up the network by its typed name and passes on to one helper per command.
 * The helpers use `network`, as found in the store, for reading and writing, and the typed name
 * for messages. Reading and setting need the machine's secret seal, and changes need the device's
 * signing keys. A change is reported as done only after the store has accepted it.
 */
#include "quorvel/control/main/sso_commands.h"

#include "main/printed_lines.h"

#include "quorvel/control/main/join_ticket_printer.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/sign_in/oidc/sign_in.h"
#include "quorvel/control/store/machine_secret_seal.h"
#include "quorvel/control/store/store.h"

#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/sys/terminal.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/escaped_text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

namespace quorvel::control {
namespace {

// The ticket's name is the fixed prefix followed by the network, so that `set` and `ticket`, which
// both end here, use the same name for the same network.
base::Result<void> print_sign_in_ticket(Store& store, const ControlContext& context,
                                        const std::string& network) {
  const std::string name = fmt::format("{}{}", mesh::NETWORK_SIGN_IN_KEY_PREFIX, network);
  return print_join_ticket(store, context.device_key.id(), network, name, TicketKind::SignIn,
                           std::nullopt);
}

// Takes over the command as it stands, without reading or merging earlier settings: an option that
// was not typed arrives with whatever SsoSet holds for it. One field changes its name on the way,
// insecure_http to allow_http.
SsoConfig settings_of(const SsoSet& set) {
  SsoConfig settings;
  settings.issuer = set.issuer;
  settings.client_id = set.client_id;
  settings.client_secret = set.client_secret;
  settings.domains = set.domains;
  settings.allow_http = set.insecure_http;
  settings.accept_username = set.accept_username;
  settings.allow_unverified_email = set.allow_unverified_email;
  settings.allowed_tenants = set.allowed_tenants;
  settings.redirect_port = set.redirect_port;
  settings.domain_hint = set.domain_hint;
  return settings;
}

// Gives seven to nine lines: five fixed ones, the verification rule and the browser port, plus
// tenants and domain hint when they are set. The client secret is never shown, only whether there
// is one. An empty domain list reads as invites only.
std::vector<std::string> shown(const SsoConfig& settings) {
  std::vector<std::string> lines = {
      fmt::format(SSO_SHOW_ISSUER, settings.issuer),
      fmt::format(SSO_SHOW_CLIENT_ID, settings.client_id),
      fmt::format(SSO_SHOW_SECRET, settings.client_secret ? SSO_SECRET_SET : SSO_SECRET_NONE),
      settings.domains.empty() ? fmt::format(SSO_SHOW_DOMAINS, SSO_INVITES_ONLY)
                               : fmt::format(SSO_SHOW_DOMAINS, fmt::join(settings.domains, ", ")),
      fmt::format(SSO_SHOW_IDENTIFY,
                  settings.accept_username ? SSO_BY_EMAIL_OR_USERNAME : SSO_BY_EMAIL),
  };
  if (!settings.allowed_tenants.empty()) {
    lines.push_back(fmt::format(SSO_SHOW_TENANTS, fmt::join(settings.allowed_tenants, ", ")));
  }
  lines.emplace_back(settings.allow_unverified_email ? SSO_VERIFIED_OPTIONAL
                                                     : SSO_VERIFIED_REQUIRED);
  // Port 0 means that no port was fixed and gets a line without a number; 8080 would be filled
  // into the other text.
  lines.push_back(settings.redirect_port != 0
                      ? fmt::format(SSO_SHOW_BROWSER_PORT, settings.redirect_port)
                      : std::string(SSO_SHOW_BROWSER_ANY_PORT));
  if (settings.domain_hint) {
    lines.push_back(fmt::format(SSO_SHOW_HINT, *settings.domain_hint));
  }
  return lines;
}

// The network's settings, read with the secret opened.
base::Result<std::optional<SsoConfig>> read_settings(Store& store, const ControlContext& context,
                                                     const std::string& network) {
  auto seal = MachineSecretSeal::open_key(context.state_dir);
  if (!seal) {
    return seal.error();
  }
  // The result has two layers: an error when the key or the read fails, and an empty optional when
  // the network has no settings. `show` and `ticket` test them in that order.
  return get_sso_settings(store, network, *seal);
}

// The seal and the signer are both obtained before anything is stored, so a failure with either
// leaves the settings as they were. Inside the body, `set` is the command and hides the function's
// own name.
base::Result<void> set(Store& store, const ControlContext& context, const std::string& network,
                       const SsoSet& set) {
  auto seal = MachineSecretSeal::open_key(context.state_dir);
  if (!seal) {
    return seal.error();
  }
  auto signer = mesh::device_signing_keys(context.device_key);
  if (!signer) {
    return signer.error();
  }
  if (auto stored = set_sso_settings(store, network, settings_of(set), nullptr,
                                     base::unix_time_ms(), &*signer, *seal);
      !stored) {
    return stored.error();
  }
  // The settings are already stored here. A failure to print, or to make the ticket afterwards, is
  // returned but does not undo them.
  if (auto printed = print_lines({fmt::format(SSO_SET_UP, base::quoted_text(set.network))});
      !printed) {
    return printed;
  }
  return print_sign_in_ticket(store, context, network);
}

base::Result<void> show(Store& store, const ControlContext& context, const std::string& network,
                        const std::string& name) {
  auto settings = read_settings(store, context, network);
  if (!settings) {
    return settings.error();
  }
  // For this command, a network without sign-in is an answer and not a failure: a line is printed
  // and the result is that of printing it. `ticket` treats the same case as an error.
  if (!*settings) {
    return print_lines({fmt::format(SSO_NOT_SET_UP, base::quoted_text(name))});
  }
  return print_lines(shown(**settings));
}

// Does not open the seal, so sign-in can be turned off even when the machine's key cannot be read.
// It does not look first whether sign-in was set up and leaves that case to the store.
base::Result<void> clear(Store& store, const ControlContext& context, const std::string& network,
                         const std::string& name) {
  auto signer = mesh::device_signing_keys(context.device_key);
  if (!signer) {
    return signer.error();
  }
  if (auto cleared = clear_sso_settings(store, network, nullptr, base::unix_time_ms(), &*signer);
      !cleared) {
    return cleared;
  }
  return print_lines({fmt::format(SSO_TURNED_OFF, base::quoted_text(name))});
}

// The settings are read only to learn whether they exist, and their values are not used. As the
// read opens the seal, the command fails without the machine's key.
base::Result<void> ticket(Store& store, const ControlContext& context, const std::string& network,
                          const std::string& name) {
  auto settings = read_settings(store, context, network);
  if (!settings) {
    return settings.error();
  }
  if (!*settings) {
    return base::Error(fmt::format(SSO_TICKET_NOT_SET_UP, base::quoted_text(name), name),
                       base::ErrorKind::NotFound);
  }
  return print_sign_in_ticket(store, context, network);
}

} // namespace

base::Result<void> run_sso_command(const ControlContext& context, const SsoCommands& command) {
  auto opened = open_store(context.db_path);
  if (!opened) {
    return opened.error();
  }
  // `store` refers into `opened`, and `name` below into `command`, so both have to live until the
  // chosen helper has returned.
  Store& store = *opened;
  // Every command names its network as typed.
  const std::string& name = std::visit(
      [](const SsoCommand auto& named) -> const std::string& { return named.network; }, command);
  // Looked up before the commands part ways, so that an unknown name ends all of them with the
  // same error.
  auto network = find_network_by_name(store, name);
  if (!network) {
    return network.error();
  }
  // The visit has to cover each alternative of SsoCommands, so a new command does not compile
  // until it has a handler here.
  return std::visit(base::Overloaded{
                        [&](const SsoSet& typed) { return set(store, context, *network, typed); },
                        [&](const SsoShow&) { return show(store, context, *network, name); },
                        [&](const SsoClear&) { return clear(store, context, *network, name); },
                        [&](const SsoTicket&) { return ticket(store, context, *network, name); },
                    },
                    command);
}

} // namespace quorvel::control
