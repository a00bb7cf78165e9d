#include "quorvel/agent/files/file_service.h"

#include "quorvel/agent/files/place_error.h"

#include <fmt/format.h>

namespace quorvel::agent {
namespace {

boost::asio::awaitable<void> never_lost(base::Clock& clock) {
  // Ends only when the wait is stopped.
  (void)co_await clock.wait_until(base::Clock::time_point::max());
}

} // namespace

PeerRight lasting_right(const crypto::EndpointId& peer, proto::Permission permission,
                        base::Clock& clock) {
  return PeerRight{peer, permission, [] { return true; },
                   [&clock] {
                     return never_lost(clock);
                   }};
}

base::Error lost_permission_error(proto::Permission permission) {
  return place_error(proto::AgentErrorCode::Forbidden, lost_permission_text(permission));
}

base::Error transfer_stopped_error(proto::Permission permission) {
  return base::Error(lost_permission_text(permission));
}

proto::ErrorBody file_error_body(const base::Error& error) {
  return proto::ErrorBody{place_code_of(error), error.message()};
}

base::Error file_task_failed(std::string_view what) {
  return place_error(proto::AgentErrorCode::Internal, fmt::format(FILE_TASK_FAILED, what));
}

} // namespace quorvel::agent
