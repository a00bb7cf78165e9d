#include "quorvel/network/answers/answers.h"

namespace quorvel::network {

ip::ServiceStatus build_service_status(const ServiceState& state) {
  ip::ServiceStatus status;
  status.version = std::string(NETWORK_VERSION);
  status.on = state.membership.has_value() && state.wanted_on;
  // Running needs the packet engine's link and network map, which this build has not.
  status.running = false;
  if (state.membership) {
    status.member = ip::MemberNames{state.membership->network, state.membership->name};
    status.control = state.membership->control;
  }
  if (state.problem) {
    status.status_text = state.problem;
  } else if (state.network) {
    status.status_text = state.network->control_problem->current().value;
  }
  return status;
}

ip::NamesReport build_names_report(const ServiceState& state) {
  ip::NamesReport report;
  report.network_names = state.own_names->current().value;
  return report;
}

ip::SubnetsReport build_subnets_report(const ServiceState& state) {
  ip::SubnetsReport report;
  // Without a running engine its default for a choice not made is off.
  report.use_subnets = state.subnets->current().value == SubnetsChoice::On;
  return report;
}

ip::ExitReport build_exit_report(const ServiceState& state) {
  const ExitSettings settings = state.exit->current().value;
  ip::ExitReport report;
  report.choice = exit_choice_text(settings.choice);
  report.lan = settings.lan;
  return report;
}

} // namespace quorvel::network
