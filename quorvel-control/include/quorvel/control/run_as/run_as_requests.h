#pragma once
// The accounts that commands on a network's machines run as: the overview that people's
// devices read, an admin's changes of the policy, a machine's report on its accounts and the
// passwords an admin seals to the machines.
//
//     RunAs        approved, people's devices only   RunAs (policy left out under signed rules)
//     EditRunAs    admin  the store's wording of the change, verbatim; announced; RunAs
//     RunAsReport  approved, machines only  kept cleaned; announced only when it changed;
//                  Noted, and no activity
//     RunAsSealed  admin  "sealed the password of {accounts} for {n} machines"; announced;
//                  Noted

#include "quorvel/control/server/control_call.h"
#include "quorvel/control/server/control_server.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/run_as_report.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace quorvel::control {

inline constexpr std::string_view ONLY_PEOPLES_DEVICES_LIST = "only people's devices list this";
inline constexpr std::string_view ONLY_MACHINES_REPORT = "only machines report this";

// Followed by the change's wording.
inline constexpr std::string_view RUN_AS_EDITED_LOG = "accounts for commands: {}";
inline constexpr std::string_view RUN_AS_CHECKED_LOG = "accounts for commands checked";
// The accounts' names, sorted and each once, joined by ", ", then the number of entries.
inline constexpr std::string_view PASSWORDS_SEALED = "sealed the password of {} for {} machines";

// What of a machine's report is kept.
inline constexpr std::size_t MAX_REPORTED_ACCOUNTS = 64;
inline constexpr std::size_t MAX_REPORTED_ACCOUNT_NAME_BYTES = 40;
inline constexpr std::size_t MAX_REPORTED_PROBLEM_BYTES = 512;

// The report as it is kept: its first MAX_REPORTED_ACCOUNTS accounts, each text without
// control characters and cut to its limit, never inside a character.
proto::Report clean_run_as_report(proto::Report report);

// The parts of the running control plane that the run-as requests use.
struct RunAsRequestParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
  SetOnce<ControlIdentity>& identity;
};

boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_run_as(RunAsRequestParts parts, crypto::EndpointId peer, proto::ControlRequest);
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_edit_run_as(RunAsRequestParts parts, crypto::EndpointId peer, proto::ControlRequest request);
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_run_as_report(RunAsRequestParts parts, crypto::EndpointId peer,
                     proto::ControlRequest request);
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_run_as_sealed(RunAsRequestParts parts, crypto::EndpointId peer,
                     proto::ControlRequest request);

} // namespace quorvel::control
