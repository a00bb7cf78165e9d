#pragma once
// The network's setting of accounts for commands as this device reads it: asked of the control
// plane, taken from the signed rules where the network has them, and read whole or not at all.
// A setting that this program cannot read completely, or that fails its checks, is one from a
// newer version and is never used in part.

#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/proto/run_as_policy.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace quorvel::mesh {

// The control plane answers the request for the setting with nothing readable: an old one that
// does not know it.
inline constexpr std::string_view CONTROL_TOO_OLD_FOR_RUN_AS =
    "the control plane did not answer this: it is probably too old for accounts for commands "
    "and needs an update";

// The setting in force and the control plane's answer with the machines' reports.
struct RunAsAccounts {
  proto::RunAsPolicy policy;
  proto::RunAsOverview overview;
};

// No bytes: the empty setting. Bytes that do not decode whole fail with
// `proto::NEWER_RUN_AS_SETTING`; a setting that fails `proto::check_run_as_policy` with the same
// text and the check's sentence in parentheses. Kind InvalidData.
base::Result<proto::RunAsPolicy> read_run_as_policy(base::ByteView bytes);

// Whether `failure` says that the control plane gave no readable answer to a control request:
// no refusal of the control plane (whatever its words), and "reading control response" in its
// chain.
bool read_control_response(const base::Error& failure);

// Asks `RunAs` on the control protocol within `limit`, brings the rules current, and reads the
// setting of the newest signed rules where the network has them, else the one of the answer.
// Fails with `CONTROL_TOO_OLD_FOR_RUN_AS` where `read_control_response` says so, with
// "unexpected response: " for another answer, and as the request, the rules and
// `read_run_as_policy` do.
boost::asio::awaitable<base::Result<RunAsAccounts>>
ask_run_as_accounts(RulesAsker asker, base::Clock::duration limit);

// The sentence of one change: "account sql removed", "account sql is <account>", "account sql
// has a new password", "the use was removed", "sqlcmd, ssms run as sql", "commands run as the
// agent's own account".
std::string describe_run_as_change(const proto::RunAsEdit& change);

} // namespace quorvel::mesh
