/*
 * Runs one HTTPS command: run_https_command picks the handler by the type of the subcommand, or
 * shows the status when there is none. The handlers that change something do so through helpers
 * working on the state folder and print their confirmation after the change has succeeded, so a
 * failure returns as a Result without a false success line. The status goes through membership,
 * signed rules and the network's HTTPS switch in that order, and the first one missing ends it
 * with a line and success.
 */
#include "quorvel/agent/https/https_command.h"

#include "quorvel/agent/https/https_choices.h"
#include "quorvel/agent/https/https_files.h"
#include "quorvel/agent/https/https_task.h"
#include "quorvel/agent/https/network_authorities.h"
#include "quorvel/agent/https/serve_file.h"
#include "quorvel/agent/membership/command_keeper.h"
#include "quorvel/agent/state/state_file_context.h"

#include "quorvel/mesh/https/https_names.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/rules/https_fronts.h"
#include "quorvel/mesh/rules/keeper/network_https_authorities.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/clock.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <type_traits>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using base::Result;
using Print = std::function<void(std::string_view)>;
using Clock = std::chrono::system_clock;

// The trailing space lets the word stand directly before the next one in a suggested command, and
// the empty case leaves no double space.
std::string_view system_word(SystemFlag system) {
  return system == SystemFlag::Given ? "--system " : "";
}

Result<void> ask(const fs::path& folder, const HttpsAsk& command, const Print& print) {
  // Read before anything is saved, so an unreadable request file leaves the state folder as it
  // was.
  auto request = sys::read_file(command.csr);
  if (!request) {
    return with_reading_context<void>(std::move(request.error()), command.csr);
  }
  // The bytes are viewed as text without a copy, so `request` must live until the call returns.
  // The result is the path where the certificate is to appear, which is printed below.
  auto certificate = save_https_behind_request(
      folder, command.name,
      std::string_view(reinterpret_cast<const char*>(request->data()), request->size()));
  if (!certificate) {
    return certificate.error();
  }
  print(fmt::format(fmt::runtime(HTTPS_ASKED_TEXT), command.name));
  print(std::string(HTTPS_CERTIFICATE_WILL_BE_IN) + certificate->string());
  return base::ok();
}

Result<void> forget(const fs::path& folder, const HttpsForget& command, const Print& print) {
  // Fails with NotFound when no request exists under this name, and then nothing is printed.
  if (auto removed = remove_https_behind_files(folder, command.name); !removed) {
    return removed;
  }
  print(std::string(HTTPS_BEHIND_REMOVED_TEXT) + command.name);
  return base::ok();
}

Result<void> trust(const fs::path& folder, const HttpsTrustCommand& command, const Print& print) {
  // Any word other than "on" counts as off here.
  const bool on = command.to == "on";
  if (auto chosen = set_https_trust_choice(folder, on ? HttpsTrust::On : HttpsTrust::Off);
      !chosen) {
    return chosen;
  }
  print(on ? HTTPS_TRUST_ON_TEXT : HTTPS_TRUST_OFF_TEXT);
  return base::ok();
}

Result<void> serve(const fs::path& folder, SystemFlag system, const HttpsServe& command,
                   const Print& print) {
  proto::Front front;
  front.to = command.to;
  // Without a name the front keeps an empty one, which stands for the machine's own name. A given
  // name is prepared as in stop, so "Box." and "box" reach the same entry.
  if (command.name) {
    front.name = prepare_https_name(*command.name);
  }
  front.host = command.host;
  // The value inside the result tells whether an earlier entry was replaced, which selects the
  // wording below.
  auto replaced = serve_https_name(folder, front);
  if (!replaced) {
    return replaced.error();
  }
  print(fmt::format(fmt::runtime(HTTPS_SERVES_TEXT), *replaced ? HTTPS_NOW_SERVES : HTTPS_SERVES,
                    mesh::describe_served_front(front)));
  print(fmt::format(fmt::runtime(HTTPS_SERVE_REACH_TEXT), system_word(system)));
  return base::ok();
}

Result<void> stop(const fs::path& folder, const HttpsStop& command, const Print& print) {
  std::optional<std::string> name;
  if (command.name) {
    name = prepare_https_name(*command.name);
  }
  auto stopped = stop_serving_https_name(folder, name);
  if (!stopped) {
    return stopped.error();
  }
  // Two layers: the result above carries a failure to do the work, while false here means that
  // nothing was served under the name. That becomes a NotFound error, so the command does not seem
  // to have worked.
  if (!*stopped) {
    return base::Error(fmt::format(fmt::runtime(HTTPS_SERVES_NOTHING_UNDER),
                                   name ? *name : std::string(mesh::FRONT_OWN_NAME)),
                       base::ErrorKind::NotFound);
  }
  print(HTTPS_STOPPED_TEXT);
  return base::ok();
}

Result<void> admins(const fs::path& folder, const HttpsAdmins& command, const Print& print) {
  const bool on = command.to == "on";
  if (auto chosen = set_serve_admins(folder, on ? ServeAdmins::On : ServeAdmins::Off); !chosen) {
    return chosen;
  }
  print(on ? HTTPS_ADMINS_ON_TEXT : HTTPS_ADMINS_OFF_TEXT);
  return base::ok();
}

Result<void> show_served(const fs::path& folder, SystemFlag system, const Print& print) {
  const bool admins = serve_admins_chosen(folder);
  // The local choices are needed in both cases below: as the list when there is no usable report,
  // and for the hint at the end.
  auto local = read_serve_file(folder);
  if (!local) {
    return local.error();
  }
  const std::optional<proto::Serving> report = read_serving_file(folder);
  // A report without fronts still counts when it carries a problem, since that explains why
  // nothing is served. With no usable report the local choices are shown as what will be served
  // once running.
  if (!report || (report->fronts.empty() && !report->problem)) {
    for (const proto::Front& front : *local) {
      print(
          fmt::format(fmt::runtime(HTTPS_SERVES_ONCE_RUNNING), mesh::describe_served_front(front)));
    }
  } else {
    // The report also holds fronts chosen by admins, which the local file need not have; those are
    // marked.
    for (const proto::Served& served : report->fronts) {
      const std::string_view chosen = served.by_admins ? HTTPS_CHOSEN_BY_ADMIN : "";
      const std::string shown = mesh::describe_served_front(served.front);
      print(
          served.problem
              ? fmt::format(fmt::runtime(HTTPS_SERVES_WITH_PROBLEM), shown, chosen, *served.problem)
              : fmt::format(fmt::runtime(HTTPS_SERVES_ON_PORT), shown, chosen, HTTPS_FRONT_PORT));
    }
    if (report->problem) {
      print(fmt::format(fmt::runtime(HTTPS_NOTHING_ANSWERS), *report->problem));
    }
  }
  // Depends on the local choices alone, so the hint appears even when admins' fronts were listed
  // above.
  if (local->empty()) {
    print(fmt::format(fmt::runtime(HTTPS_SERVE_HINT), system_word(system)));
  }
  print(fmt::format(fmt::runtime(admins ? HTTPS_ADMINS_MAY_LINE : HTTPS_ADMINS_MAY_NOT_LINE),
                    system_word(system)));
  return base::ok();
}

void show_certificates(const fs::path& folder, const mesh::Document& document, SystemFlag system,
                       Clock::time_point now, const Print& print) {
  const HttpsCertificateStatus status = read_https_status(folder, document, now);
  if (!status.certificate) {
    print(HTTPS_NO_CERTIFICATE_LINE);
  } else {
    const fs::path https = https_folder(folder);
    print(fmt::format(fmt::runtime(HTTPS_CERTIFICATE_LINE), status.certificate->path.string()));
    print(fmt::format(fmt::runtime(HTTPS_KEY_LINE), (https / MACHINE_KEY_FILE).string()));
    print(fmt::format(fmt::runtime(HTTPS_BOTH_LINE), (https / MACHINE_BOTH_FILE).string()));
    // The end date is printed whether or not the certificate is valid; just the word before it
    // changes.
    print(fmt::format(fmt::runtime(HTTPS_VALIDITY_LINE),
                      status.valid ? HTTPS_VALID : HTTPS_NOT_TRUSTED_ANY_MORE,
                      format_utc_date(status.certificate->not_after), HTTPS_RENEWAL_DAYS));
    print(HTTPS_RESTART_NOTE);
  }
  for (const BehindCertificate& host : status.behind) {
    // A host without an end date is still waiting for its certificate.
    print(fmt::format(fmt::runtime(HTTPS_BEHIND_LINE), host.name,
                      host.until ? "until " + format_utc_date(*host.until)
                                 : std::string(HTTPS_BEHIND_WAITING)));
  }
  if (status.behind.empty()) {
    // front() needs at least one domain in the list; an empty list would be undefined behaviour.
    print(fmt::format(fmt::runtime(HTTPS_BEHIND_HINT), system_word(system),
                      mesh::collect_network_https_domains(document).front()));
  }
}

Result<void> show_status(const fs::path& folder, SystemFlag system, const Print& print) {
  auto membership = mesh::load_control_toml(folder);
  if (!membership) {
    return membership.error();
  }
  // Not being in a network is a normal state, so it gets a line and success, unlike a membership
  // that could not be loaded.
  if (!*membership) {
    print(HTTPS_NOT_IN_NETWORK);
    return base::ok();
  }
  // May create the key, so even showing the status can write to the state folder.
  auto key = mesh::load_or_create_device_key(folder);
  if (!key) {
    return key.error();
  }
  auto control = mesh::parse_endpoint_id((*membership)->control);
  if (!control) {
    return control.error();
  }
  const std::shared_ptr<mesh::RulesKeeper> keeper =
      open_keeper_of_command(key->id(), *control, folder);
  const std::shared_ptr<const mesh::Known> known = keeper->known();
  // Null means there are no rules to judge by; the names and certificates below all depend on the
  // document.
  if (!known) {
    print(HTTPS_NEEDS_SIGNED_RULES);
    return base::ok();
  }
  // Refers into what `known` holds, so that pointer must stay alive to the end of the function.
  const mesh::Document& document = known->document;
  if (!document.https.on) {
    print(HTTPS_OFF_IN_NETWORK);
    return base::ok();
  }
  // Taken once, so that the names and the certificates are judged at the same moment.
  const Clock::time_point now = Clock::now();
  print(fmt::format(
      fmt::runtime(HTTPS_NAMES_LINE),
      fmt::join(mesh::machine_own_names(document, key->id(), base::unix_time_ms(now)), ", ")));
  print(fmt::format(
      fmt::runtime(https_trust_choice_exists(folder) ? HTTPS_TRUSTED_LINE : HTTPS_NOT_TRUSTED_LINE),
      system_word(system)));
  show_certificates(folder, document, system, now, print);
  return show_served(folder, system, print);
}

} // namespace

std::string format_utc_date(Clock::time_point at) {
  // Rounds down to the UTC day: 23:59 on 7 March 2025 gives "2025-03-07". floor, unlike a plain
  // cast, also gives the right day before 1970.
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(at)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()),
                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

std::string prepare_https_name(std::string_view name) {
  // Removes every trailing dot: "Box.Example.." becomes "box.example", and a name of dots alone
  // becomes empty. The view shrinks while the caller's text stays unchanged.
  while (name.ends_with('.')) {
    name.remove_suffix(1);
  }
  return base::ascii_lower(name);
}

Result<void> run_https_command(const fs::path& state_folder, SystemFlag system,
                               const HttpsCommands& command, const Print& print) {
  if (!command.command) {
    return show_status(state_folder, system, print);
  }
  return std::visit(
      [&](const auto& subcommand) -> Result<void> {
        using Subcommand = std::decay_t<decltype(subcommand)>;
        // The branch is chosen at compile time, because each handler accepts just its own
        // subcommand type.
        if constexpr (std::is_same_v<Subcommand, HttpsAsk>) {
          return ask(state_folder, subcommand, print);
        } else if constexpr (std::is_same_v<Subcommand, HttpsForget>) {
          return forget(state_folder, subcommand, print);
        } else if constexpr (std::is_same_v<Subcommand, HttpsTrustCommand>) {
          return trust(state_folder, subcommand, print);
        } else if constexpr (std::is_same_v<Subcommand, HttpsServe>) {
          return serve(state_folder, system, subcommand, print);
        } else if constexpr (std::is_same_v<Subcommand, HttpsStop>) {
          return stop(state_folder, subcommand, print);
        } else {
          // A new subcommand type without a branch stops the build here instead of being handled
          // as HttpsAdmins.
          static_assert(std::is_same_v<Subcommand, HttpsAdmins>);
          return admins(state_folder, subcommand, print);
        }
      },
      *command.command);
}

} // namespace quorvel::agent
