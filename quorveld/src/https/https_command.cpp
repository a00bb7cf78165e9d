#include "quorvel/agent/https/https_command.h"

#include "quorvel/agent/agent_main.h"
#include "quorvel/agent/https/https_files.h"
#include "quorvel/agent/https/serve_file.h"
#include "quorvel/agent/https_choices.h"
#include "quorvel/agent/state_file_context.h"

#include "quorvel/mesh/https_fronts.h"

#include "quorvel/sys/state_file.h"

#include <fmt/format.h>

#include <type_traits>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using base::Result;
using Print = std::function<void(std::string_view)>;

std::string_view system_word(SystemFlag system) {
  return system == SystemFlag::Given ? "--system " : "";
}

Result<void> ask(const fs::path& folder, const HttpsAsk& command, const Print& print) {
  auto request = sys::read_file(command.csr);
  if (!request) {
    return with_reading_context<void>(std::move(request.error()), command.csr);
  }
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
  if (auto removed = remove_https_behind_files(folder, command.name); !removed) {
    return removed;
  }
  print(std::string(HTTPS_BEHIND_REMOVED_TEXT) + command.name);
  return base::ok();
}

Result<void> trust(const fs::path& folder, const HttpsTrustCommand& command, const Print& print) {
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
  if (command.name) {
    front.name = prepare_https_name(*command.name);
  }
  front.host = command.host;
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

} // namespace

std::string prepare_https_name(std::string_view name) {
  while (name.ends_with('.')) {
    name.remove_suffix(1);
  }
  std::string prepared(name);
  for (char& c : prepared) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return prepared;
}

Result<void> run_https_command(const fs::path& state_folder, SystemFlag system,
                               const HttpsCommands& command, const Print& print) {
  if (!command.command) {
    return base::Error(fmt::format(NOT_IN_THIS_BUILD, "https"), base::ErrorKind::Unsupported);
  }
  return std::visit(
      [&](const auto& subcommand) -> Result<void> {
        using Subcommand = std::decay_t<decltype(subcommand)>;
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
          static_assert(std::is_same_v<Subcommand, HttpsAdmins>);
          return admins(state_folder, subcommand, print);
        }
      },
      *command.command);
}

} // namespace quorvel::agent
