#pragma once
// The service wrapper that the network service and the network helper share: a program started
// by the service manager (systemd, `Type=notify`) runs one body of work under it.
//
//   the manager starts the program -> the body runs -> it serves: READY=1 -> the first SIGTERM
//   or SIGINT: STOPPING=1 and the body's stop signal completes (later signals do nothing) ->
//   the body returns -> the process ends: 0 after success, 1 after a failure, which is logged
//   as "the service failed: " and its chain under SERVICE_LOG_TARGET
//
// The manager records the exit status; there is no status report of its own besides the two
// notifications.

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string_view>

namespace quorvel::ip {

// Log filters already written name this target, so it keeps its name.
inline constexpr std::string_view SERVICE_LOG_TARGET = "quorvel_ip::winsvc";
inline constexpr std::string_view SERVICE_FAILED = "the service failed: {}";
inline constexpr std::string_view SERVICE_READY = "READY=1";
inline constexpr std::string_view SERVICE_STOPPING = "STOPPING=1";

// What the wrapper hands its body.
struct ServiceControl {
  // Completes once the service is to stop; may be awaited on any executor, more than once.
  std::function<boost::asio::awaitable<void>()> stop;
  // Tells the service manager that the service serves; called once serving has begun.
  std::function<void()> serving;
};

using ServiceBody = std::function<base::Result<void>(ServiceControl)>;

enum class ServiceEnd {
  Stopped, // the body returned success
  Failed,  // the body failed; its failure is logged
};

// Runs `body` on this thread as the program's service. Fails at once, before the body runs, with
// kind NotFound and sys::NO_SERVICE_MANAGER when the service manager did not start the
// program. When the stop signals cannot be caught, the body's stop signal completes at once.
base::Result<ServiceEnd> run_as_service(const ServiceBody& body);

// The exit status of a service's end: 0 after Stopped, 1 after Failed.
int exit_status_of(ServiceEnd end);

} // namespace quorvel::ip
