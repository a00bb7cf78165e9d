#pragma once
// The services of the network and the update helper as systemd units:
//
//   create or update: write the unit -> daemon-reload -> enable
//   start:            start
//   stop:             stop -> look at ActiveState every STOP_LOOK_PAUSE, STOP_LOOKS times, else
//                     SERVICE_DOES_NOT_STOP
//   remove:           stop -> disable -> remove the unit -> daemon-reload
//
// A service is installed when its unit file is in the unit folder.

#include "quorvel/sys/service_unit.h"

#include "quorvel/base/error.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::net {

inline constexpr std::string_view NET_SERVICE = "quorvel-net";
inline constexpr std::string_view NETWORK_SERVICE = "quorvel-network";
inline constexpr std::string_view HELPER_SERVICE = "quorvel-helper";

inline constexpr int STOP_LOOKS = 300;
inline constexpr std::chrono::milliseconds STOP_LOOK_PAUSE{100};
inline constexpr std::string_view SERVICE_DOES_NOT_STOP = "the service does not stop";
// "{}" is the service's name.
inline constexpr std::string_view STOPPING_SERVICE = "stopping {}";

// Where the units are and how systemd is reached.
struct UnitHost {
  std::filesystem::path unit_folder;
  sys::ServiceControl& control;
  // Waits between two looks at a stopping service.
  std::function<void(std::chrono::milliseconds)> sleep;
};

bool is_service_installed(const UnitHost& host, std::string_view name);

// Writes the unit of `service`, has systemd read it and enables it, without starting it.
base::Result<void> create_or_update_service(const UnitHost& host,
                                            const sys::ServiceDefinition& service);

base::Result<void> start_service(const UnitHost& host, std::string_view name);

// Stops `names` in order, each waited for; a service that is not installed is passed over.
// A failure for one is STOPPING_SERVICE over its cause, and ends the whole stop.
base::Result<void> stop_services(const UnitHost& host, const std::vector<std::string_view>& names);

// Stops `names` in order, then disables them and removes their units; those not installed
// are passed over.
base::Result<void> remove_services(const UnitHost& host,
                                   const std::vector<std::string_view>& names);

// sys::SERVICE_NOT_INSTALLED, the state's name, or why systemd could not say.
std::string service_state_text(const UnitHost& host, std::string_view name);

} // namespace quorvel::net
