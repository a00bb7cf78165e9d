/*
 * Runs the one-shot admin commands directly on the control plane's store. run_admin_command opens
 * the store, derives the signing keys from the device key and visits the command, whose function
 * returns the first error it meets. Changes to a network go through noted_change, which ties the
 * change to a signed activity record, while the console settings are written without one. Tickets
 * are printed last, once what they stand for is stored, so a failed print does not undo the
 * change.
 */
#include "quorvel/control/main/admin_commands.h"

#include "quorvel/control/activity/activity.h"
#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/main/join_ticket_printer.h"
#include "quorvel/control/networks/store/dns_changes.h"
#include "quorvel/control/networks/store/network_changes.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/people/store/join_keys.h"
#include "quorvel/control/people/store/people.h"
#include "quorvel/control/server/recorded_changes.h"
#include "quorvel/control/store/settings.h"
#include "quorvel/control/store/store.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/website/console_address.h"

#include "quorvel/proto/private_tld.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/sys/terminal.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/saturating.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

namespace quorvel::control {
namespace {

// Adds the newline first, so the line and its end go out in one write.
base::Result<void> print_line(int fd, std::string_view line) {
  return sys::write_text(fd, std::string(line) + "\n");
}

// Runs `change(Store&)` with the record `words` gives from its value in `network`, signed by
// `signer`: both are stored, or neither.
template <class Change, class Words>
auto noted_change(Store& store, const mesh::SigningKeys& signer, const std::string& network,
                  Change change, Words words) {
  return commit_recorded_here(
      store, base::unix_time_ms(), signer,
      with_one_record(network, std::nullopt, std::move(change), std::move(words)));
}

// The name as one word of a shell command line.
std::string shell_word(std::string_view text) {
  // The letters, digits and marks that a POSIX shell takes literally within a word.
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  };
  // Empty text is not returned bare, as it would vanish from the command line; it goes on and
  // becomes ''.
  if (!text.empty() && std::ranges::all_of(text, plain)) {
    return std::string(text);
  }
  std::string word = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped one and
    // opens them again: it's becomes 'it'\''s'.
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return word + "'";
}

// The current label of the network's domain, from its stored DNS settings.
base::Result<std::string> domain_label(Store& store, std::string_view network,
                                       std::string_view name) {
  auto stored = get_dns_settings(store, network);
  if (!stored) {
    return stored.error();
  }
  return current_domain_label(stored->settings, name);
}

// What `network create` does once the network exists.
base::Result<void> set_up_new_network(Store& store, const mesh::SigningKeys& signer,
                                      const crypto::EndpointId& control, const std::string& network,
                                      const std::string& name, const NetworkCreate& command) {
  std::string label;
  // A domain given on the command line was already handed to create_network, so only its label is
  // read back for the message. Otherwise the label is made here from the name and the network's
  // id, and stored by set_domain.
  if (command.domain) {
    auto read = domain_label(store, network, name);
    if (!read) {
      return read.error();
    }
    label = std::move(*read);
  } else {
    label = make_network_name(name, network);
  }
  // Does nothing for a custom domain, yet still goes through noted_change, so that the record of
  // the new network is written in both cases.
  auto set_domain = [&command, &network, &label](Store& store) -> base::Result<void> {
    if (command.domain) {
      return {};
    }
    proto::DnsSettings settings;
    settings.domain = label;
    return set_dns_settings(store, network, settings);
  };
  auto created_words = [&name] {
    return fmt::format(NETWORK_CREATED_ACTIVITY, name);
  };
  if (auto noted = noted_change(store, signer, network, set_domain, created_words); !noted) {
    return noted;
  }
  // A client key without the member role is what create_key makes for --admin, so the first device
  // to use this ticket becomes an admin.
  JoinKeyTerms terms;
  terms.expiry = FIRST_ADMIN_KEY_LIFETIME_SECS;
  terms.client = true;
  terms.member = false;
  // The person is added before the key is made, because the key has to name them.
  if (command.admin) {
    auto add = [&network, &command](Store& store) {
      return add_user(store, network, *command.admin, "", proto::MemberRole::Admin,
                      base::unix_time_ms());
    };
    auto added_words = [](const UserRow& admin) {
      return fmt::format(ADMIN_ADDED_ACTIVITY, admin.user.email);
    };
    auto admin = noted_change(store, signer, network, add, added_words);
    if (!admin) {
      return admin.error();
    }
    // Taken from the stored row, not from the typed text, so the key names the person as the store
    // does.
    terms.person = admin->user.email;
  }
  // Made directly on the store, so this first key gets no activity record of its own, unlike those
  // of create_key.
  auto key = create_join_key(store, network, terms, nullptr, base::unix_time_ms());
  if (!key) {
    return key.error();
  }
  // Goes to standard error, so a script that reads standard output does not get this note.
  if (auto told = print_line(sys::STANDARD_ERROR,
                             fmt::format(NETWORK_CREATED, name, label, proto::PRIVATE_TLD));
      !told) {
    return told;
  }
  return print_join_ticket(store, control, network, key->key, TicketKind::Client, key->expires_ms);
}

base::Result<void> create_network_command(Store& store, const mesh::SigningKeys& signer,
                                          const crypto::EndpointId& control,
                                          const NetworkCreate& command) {
  // The flag wins over the named policy: allow-all together with deny_by_default still starts with
  // no rules.
  const DefaultPolicy policy =
      command.deny_by_default ? DefaultPolicy::DenyAll : command.default_policy;
  auto network = create_network(store, command.name, policy, command.domain, base::unix_time_ms());
  if (!network) {
    return network.error();
  }
  // As the store keeps it.
  const std::string name(proto::trim_white_space(command.name));
  // The network is already stored when this fails and is not removed again, so the error says that
  // it exists. The name is given twice, as it is and ready for a shell: My Lab and 'My Lab'.
  if (auto set_up = set_up_new_network(store, signer, control, *network, name, command); !set_up) {
    return std::move(set_up.error()).context(NETWORK_EXISTS_WITHOUT_TICKET, name, shell_word(name));
  }
  return {};
}

base::Result<void> create_key(Store& store, const mesh::SigningKeys& signer,
                              const crypto::EndpointId& control, const KeyCreate& command) {
  auto network = find_network_by_name(store, command.network);
  if (!network) {
    return network.error();
  }
  // Read before anything is stored, so a mistyped lifetime leaves no key behind.
  auto lifetime = parse_duration_secs(command.ttl);
  if (!lifetime) {
    return lifetime.error();
  }
  JoinKeyTerms terms;
  terms.expiry = *lifetime;
  terms.client = !command.agent;
  terms.member = !command.admin;
  terms.reusable = command.reusable;
  auto make = [&network, &terms](Store& store) {
    return create_join_key(store, *network, terms, nullptr, base::unix_time_ms());
  };
  // With both flags set, agent decides the wording here and the ticket kind below.
  const std::string_view kind = command.agent   ? MACHINE_KEY_KIND
                                : command.admin ? ADMIN_CLIENT_KEY_KIND
                                                : CLIENT_KEY_KIND;
  // Ignores the made key on purpose of the record: the text tells only its kind, so the secret
  // does not end up in the activity.
  auto made_words = [kind](const MadeJoinKey&) {
    return fmt::format(JOIN_KEY_CREATED_ACTIVITY, kind);
  };
  auto key = noted_change(store, signer, *network, make, made_words);
  if (!key) {
    return key.error();
  }
  return print_join_ticket(store, control, *network, key->key,
                           command.agent ? TicketKind::Machine : TicketKind::Client,
                           key->expires_ms);
}

// Both the key and the address are parsed before the settings change, so a typing mistake keeps
// the website that was set before.
base::Result<void> set_console(Store& store, const crypto::EndpointId& control,
                               const ConsoleSet& command) {
  auto key = mesh::parse_endpoint_id(command.key);
  if (!key) {
    return key.error();
  }
  auto address = mesh::parse_console_address(command.url);
  if (!address) {
    return address.error();
  }
  // The key is written back from its parsed form, so one spelling is stored whatever was typed.
  if (auto stored = set_console_settings(store, Website{*address, key->to_string()}); !stored) {
    return stored;
  }
  if (auto told = print_line(sys::STANDARD_ERROR, fmt::format(CONSOLE_WEBSITE_SET, *address));
      !told) {
    return told;
  }
  // This ticket belongs to no network and has no expiry; a fixed name stands where a join key
  // would.
  return print_join_ticket(store, control, std::nullopt, CONSOLE_TICKET_NAME, TicketKind::SignIn,
                           std::nullopt);
}

base::Result<void> approve(Store& store, const mesh::SigningKeys& signer, const Approve& command) {
  auto network = find_network_by_name(store, command.network);
  if (!network) {
    return network.error();
  }
  auto approving = [&network, &command](Store& store) {
    return approve_device(store, *network, command.device, base::unix_time_ms());
  };
  auto approved_words = [](const proto::Device& device) {
    return fmt::format(DEVICE_APPROVED_ACTIVITY, device.name);
  };
  // The change returns the device, whose stored name then serves both the record and the message,
  // even if the command named it by its endpoint ID.
  auto device = noted_change(store, signer, *network, approving, approved_words);
  if (!device) {
    return device.error();
  }
  return print_line(sys::STANDARD_OUTPUT, fmt::format(APPROVED_FROM_NEXT_CONNECTION, device->name));
}

base::Result<void> show_console(Store& store) {
  auto website = get_console_settings(store);
  if (!website) {
    return website.error();
  }
  // No website is a normal answer, not an error.
  if (!*website) {
    return print_line(sys::STANDARD_OUTPUT, NO_CONSOLE_WEBSITE);
  }
  return sys::write_text(sys::STANDARD_OUTPUT,
                         fmt::format(CONSOLE_WEBSITE_SHOWN, (*website)->address) + "\n" +
                             fmt::format(CONSOLE_KEY_SHOWN, (*website)->key) + "\n");
}

base::Result<void> clear_console(Store& store) {
  if (auto cleared = set_console_settings(store, std::nullopt); !cleared) {
    return cleared;
  }
  return print_line(sys::STANDARD_OUTPUT, CONSOLE_WEBSITE_CLEARED);
}

} // namespace

// opened owns the store, and the commands borrow it until the visit returns. The signing keys are
// derived for every command, so a failure there also stops those that only show something.
base::Result<void> run_admin_command(const ControlContext& context, const AdminCommands& command) {
  auto opened = open_store(context.db_path);
  if (!opened) {
    return opened.error();
  }
  Store& store = *opened;
  const crypto::EndpointId& control = context.device_key.id();
  // What the commands change is recorded signed as the running control plane signs its own.
  auto signing = mesh::device_signing_keys(context.device_key);
  if (!signing) {
    return signing.error();
  }
  const mesh::SigningKeys& signer = *signing;
  // A command type without a handler here does not compile.
  return std::visit(
      base::Overloaded{
          [&](const NetworkCreate& create) {
            return create_network_command(store, signer, control, create);
          },
          [&](const KeyCreate& create) { return create_key(store, signer, control, create); },
          [&](const ConsoleSet& set) { return set_console(store, control, set); },
          [&](const Approve& approving) { return approve(store, signer, approving); },
          [&](const ConsoleShow&) { return show_console(store); },
          [&](const ConsoleClear&) { return clear_console(store); },
      },
      command);
}

// Reads a whole number with an optional unit, seconds if there is none: "90" is 90, "30m" is 1800,
// "12h" is 43200 and "7d" is 604800. White space around it is dropped.
base::Result<std::uint64_t> parse_duration_secs(std::string_view text) {
  const std::string_view trimmed = proto::trim_white_space(text);
  auto refuse = [trimmed] {
    return base::refusal(base::ErrorKind::InvalidInput, INVALID_DURATION, trimmed);
  };
  std::uint64_t number = 0;
  const char* end = trimmed.data() + trimmed.size();
  // from_chars takes no sign, so "-5m" and "+5m" stop before the first digit.
  auto [stop, error] = std::from_chars(trimmed.data(), end, number);
  // Covers empty text, text without a leading digit and numbers beyond 64 bits.
  if (error != std::errc()) {
    return refuse();
  }
  // All that follows the digits has to be one unit, so "5 m", "1.5h" and "1h30m" are refused.
  const std::string_view unit(stop, static_cast<std::size_t>(end - stop));
  std::uint64_t scale = 0;
  if (unit.empty() || unit == "s") {
    scale = 1;
  } else if (unit == "m") {
    scale = 60;
  } else if (unit == "h") {
    scale = 3600;
  } else if (unit == "d") {
    scale = 86400;
  } else {
    return refuse();
  }
  // A huge count stays at the largest value instead of wrapping round to a short lifetime. Zero
  // stays zero.
  return base::saturating_mul(number, scale);
}

} // namespace quorvel::control
