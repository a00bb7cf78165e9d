#pragma once
// The values of the pipe's answers, each a snapshot of the service's state at the moment of
// the answer: every source is read and released before the next. While the private network
// does not run, what only the running network knows is empty, absent, false or zero; the
// settings always show.

#include "quorvel/network/service/service_state.h"

#include "quorvel/ip/pipes/network_pipe_messages.h"

namespace quorvel::network {

// With the service's lock held.
ip::ServiceStatus build_service_status(const ServiceState& state);
ip::NamesReport build_names_report(const ServiceState& state);
ip::SubnetsReport build_subnets_report(const ServiceState& state);
ip::ExitReport build_exit_report(const ServiceState& state);

} // namespace quorvel::network
