/*
 * Turns the serve dialog's text into a checked request or a sentence saying what is missing,
 * builds the action from that request, and collects the pickers' choices. The drawing code calls
 * check_serve_dialog every frame, so it changes nothing in the dialog.
 */
#include "quorvel/desktop/https_section/serve_form.h"

#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/mesh/rules/https_fronts.h"

#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::desktop {

// The first problem found is the one returned: machine, then target, then the front as a whole. A
// name of blanks only becomes nullopt, meaning the machine's own name.
std::variant<ServeRequest, std::string> check_serve_dialog(const ServeDialog& dialog) {
  if (dialog.machine.empty()) {
    return std::string(kit::CHOOSE_A_MACHINE);
  }
  const std::string_view trimmed_name = base::trim_white_space(dialog.name);
  std::optional<std::string> name;
  if (!trimmed_name.empty()) {
    name = std::string(trimmed_name);
  }
  const std::string target(base::trim_white_space(dialog.target));
  if (target.empty()) {
    return std::string(SAY_WHERE_REQUESTS_GO);
  }
  const base::Result<mesh::FrontTarget> checked =
      mesh::check_front(proto::Front{name, target, dialog.host_header});
  if (!checked) {
    return kit::make_sentence(checked.error().message());
  }
  // The front above received a copy of name, so it may be moved from here. Port is the starting
  // kind and is replaced below for a socket address.
  ServeRequest request{dialog.machine, std::move(name), ServeRequest::TargetKind::Port, target,
                       dialog.host_header};
  // check_front accepts a host with a port, but this form refuses it and leaves admins a port or
  // an address.
  if (std::holds_alternative<mesh::FrontTarget::HostAndPort>(checked->value)) {
    return std::string(ADMINS_CHOOSE_PORT_OR_ADDRESS);
  }
  if (std::holds_alternative<mesh::FrontTarget::SocketAddress>(checked->value)) {
    request.target_kind = ServeRequest::TargetKind::Address;
  }
  return request;
}

mesh::HttpsAction serve_action_of(const ServeRequest& request) {
  return mesh::HttpsAction{mesh::HttpsAction::Serve{
      request.machine, proto::Front{request.name, request.target, request.host_header}}};
}

std::vector<kit::Choice<std::string>>
collect_machine_choices(std::span<const HttpsMachineServing> machines) {
  std::vector<kit::Choice<std::string>> choices;
  choices.reserve(machines.size());
  for (const HttpsMachineServing& machine : machines) {
    choices.push_back({machine.machine, machine.machine});
  }
  return choices;
}

// For machine "m" with names "m" and "a" the choices are the empty value, labelled as its own
// name, and "a"; "m" is skipped because the first entry covers it. An unknown machine gives an
// empty list.
std::vector<kit::Choice<std::string>>
collect_name_choices(std::span<const HttpsMachineServing> machines, std::string_view machine) {
  const auto found = std::ranges::find(machines, machine, &HttpsMachineServing::machine);
  if (found == machines.end()) {
    return {};
  }
  // No name is what serves under the machine's own name.
  std::vector<kit::Choice<std::string>> choices{
      {std::string(), fmt::format(fmt::runtime(ITS_OWN_NAME_FORMAT), found->machine)}};
  for (const std::string& name : found->names) {
    if (name != found->machine) {
      choices.push_back({name, name});
    }
  }
  return choices;
}

} // namespace quorvel::desktop
