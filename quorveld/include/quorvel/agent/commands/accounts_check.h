#pragma once
// The accounts check: keeps this machine's accounts for commands usable and says how they
// stand. Each pass opens the sealed passwords of versions the machine does not hold yet, has
// the system log the account on with each one, keeps those it takes, remembers those it
// refuses (never tried again until their version changes: a password changed elsewhere must
// not lock the account by failing every hour), removes kept passwords no longer used, and
// reports every account. A pass runs at once, after each change of the run-as inputs and at
// least hourly.

#include "quorvel/agent/commands/command_context.h"
#include "quorvel/agent/trust/run_as_accounts.h"
#include "quorvel/agent/trust/run_as_inputs.h"

#include "quorvel/account/account_logon.h"
#include "quorvel/account/kept_passwords.h"

#include "quorvel/proto/run_as_policy.h"
#include "quorvel/proto/run_as_report.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::agent {

class Audit;

inline constexpr std::chrono::seconds ACCOUNTS_CHECK_PERIOD{3600};

inline constexpr std::string_view NO_AGENT_FOLDER = "the agent has no folder";
inline constexpr std::string_view NEWEST_PASSWORD_REFUSED =
    "the system did not take the newest password: {}";
inline constexpr std::string_view MACHINE_WAS_TOLD_PROBLEM = "this machine was told {}";
inline constexpr std::string_view PASSWORD_NOT_KEPT = "the password cannot be kept: {}";
inline constexpr std::string_view PASSWORD_KEPT_AUDIT = "the system took version {} for {}";

// Why a password version was refused, by (account name, version); the task's alone.
using RefusedPasswords = std::map<std::pair<std::string, std::uint32_t>, std::string>;

// Logs `record`'s account on with `password` (its kept one when none is given); gives the
// account text or the failure text. `account::try_account_logon` on this system.
using LogonCheck = std::function<base::Result<std::string>(const std::filesystem::path&,
                                                           const account::AccountRecord&,
                                                           const std::optional<std::string>&)>;

struct AccountsPass {
  proto::Report report;
  RefusedPasswords refused;
};

// One pass (blocking: files, sealing, logons). `now_ms` is the report's time.
AccountsPass run_accounts_pass(const std::vector<proto::Sealed>& sealed,
                               const std::optional<std::filesystem::path>& state_dir,
                               const AccountsTable& table, RefusedPasswords refused,
                               const crypto::Ed25519SecretKey& device_key,
                               const std::shared_ptr<Audit>& audit, const LogonCheck& logon,
                               std::uint64_t now_ms);

// The task. Publishes each pass's report in `reports` and runs until cancelled or until the
// run-as inputs go.
struct AccountsCheckSetup {
  std::optional<std::filesystem::path> state_dir;
  std::weak_ptr<const RunAsState> run_as;
  std::shared_ptr<const crypto::Ed25519SecretKey> device_key;
  std::shared_ptr<Audit> audit;
  std::shared_ptr<base::WatchValue<std::optional<proto::Report>>> reports;
  boost::asio::thread_pool* blocking = nullptr;
  base::Clock* clock = &base::SystemClock::instance();
  LogonCheck logon = account::try_account_logon;
};
boost::asio::awaitable<base::Result<void>> run_accounts_check(AccountsCheckSetup setup);

} // namespace quorvel::agent
