#include "quorvel/agent/commands/accounts_check.h"

#include "quorvel/agent/audit/audit_log.h"

#include "quorvel/proto/sealed_password.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::agent {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

const base::log::Logger& run_as_log() {
  static const base::log::Logger logger("quorveld::run_as");
  return logger;
}

account::AccountRecord record_of(const proto::RunAsAccount& account) {
  return account::AccountRecord{.password = proto::has_password(account.setting),
                                .account = proto::account_of(account.setting),
                                .name = account.name,
                                .version = account.version};
}

void audit_password(const std::shared_ptr<Audit>& audit, const std::string& name,
                    proto::Outcome outcome) {
  if (audit) {
    append_audit_record(
        *audit, std::nullopt,
        proto::AuditEvent{proto::AuditEvent::RunAsPassword{name, std::move(outcome)}});
  }
}

// Opens, checks and keeps the sealed passwords of versions this machine does not hold yet.
void keep_new_passwords(const std::vector<proto::Sealed>& sealed,
                        const std::vector<proto::RunAsAccount>& accounts,
                        const crypto::Ed25519SecretKey& device_key,
                        const std::filesystem::path& state_dir, RefusedPasswords& refused,
                        const std::shared_ptr<Audit>& audit, const LogonCheck& logon) {
  for (const proto::Sealed& record : sealed) {
    auto account = std::find_if(accounts.begin(), accounts.end(), [&](const auto& candidate) {
      return candidate.name == record.account && proto::has_password(candidate.setting);
    });
    if (account == accounts.end() || account->version != record.version ||
        refused.contains({account->name, account->version})) {
      continue;
    }
    account::AccountRecord wanted = record_of(*account);
    if (account::stored_password_version(state_dir, wanted) == wanted.version) {
      continue;
    }
    std::optional<std::string> refusal;
    base::Result<std::string> password = proto::open_sealed_password(record, device_key);
    if (!password) {
      refusal = password.error().message();
    } else {
      base::Result<std::string> taken = logon(state_dir, wanted, *password);
      if (!taken) {
        // Not kept: a working older password is never replaced by one the system refused.
        refusal = taken.error().message();
      } else if (base::Result<void> stored =
                     account::store_run_as_password(state_dir, wanted, *password);
                 !stored) {
        refusal = fmt::format(fmt::runtime(PASSWORD_NOT_KEPT), stored.error().chain_text());
      }
      std::fill(password->begin(), password->end(), '\0');
    }
    auto log = run_as_log().with("account", wanted.name).with("version", wanted.version);
    if (refusal) {
      log.warn("a new password was refused: {}", *refusal);
      refused[{wanted.name, wanted.version}] = *refusal;
      audit_password(audit, wanted.name, proto::Outcome{proto::Outcome::Failed{*refusal}});
      continue;
    }
    log.info("a new password was kept");
    audit_password(audit, wanted.name,
                   proto::Outcome{proto::Outcome::Ok{fmt::format(fmt::runtime(PASSWORD_KEPT_AUDIT),
                                                                 wanted.version, wanted.account)}});
  }
}

proto::Report make_run_as_report(const AccountsTable& table,
                                 const std::optional<std::filesystem::path>& state_dir,
                                 const RefusedPasswords& refused, const LogonCheck& logon,
                                 std::uint64_t now_ms) {
  proto::Report report;
  report.time_ms = now_ms;
  if (const auto* text = std::get_if<std::string>(&table)) {
    report.problem = fmt::format(fmt::runtime(MACHINE_WAS_TOLD_PROBLEM), *text);
    return report;
  }
  for (const proto::RunAsAccount& account : std::get<proto::RunAsResolution>(table).accounts) {
    account::AccountRecord record = record_of(account);
    proto::AccountState state{.name = account.name, .version = 0, .problem = std::nullopt};
    if (!state_dir) {
      state.problem = std::string(NO_AGENT_FOLDER);
    } else {
      state.version = account::stored_password_version(*state_dir, record).value_or(0);
      if (auto found = refused.find({account.name, account.version}); found != refused.end()) {
        state.problem = fmt::format(fmt::runtime(NEWEST_PASSWORD_REFUSED), found->second);
      } else if (base::Result<std::string> works = logon(*state_dir, record, std::nullopt);
                 !works) {
        state.problem = works.error().message();
      }
    }
    report.accounts.push_back(std::move(state));
  }
  return report;
}

} // namespace

AccountsPass run_accounts_pass(const std::vector<proto::Sealed>& sealed,
                               const std::optional<std::filesystem::path>& state_dir,
                               const AccountsTable& table, RefusedPasswords refused,
                               const crypto::Ed25519SecretKey& device_key,
                               const std::shared_ptr<Audit>& audit, const LogonCheck& logon,
                               std::uint64_t now_ms) {
  const auto* resolution = std::get_if<proto::RunAsResolution>(&table);
  if (state_dir && resolution != nullptr) {
    // A refusal lasts only while the setting names that version of that account.
    std::erase_if(refused, [&](const auto& entry) {
      return std::none_of(resolution->accounts.begin(), resolution->accounts.end(),
                          [&](const proto::RunAsAccount& account) {
                            return entry.first == std::pair<std::string, std::uint32_t>(
                                                      account.name, account.version);
                          });
    });
    keep_new_passwords(sealed, resolution->accounts, device_key, *state_dir, refused, audit, logon);
    std::vector<std::string> keep;
    for (const proto::RunAsAccount& account : resolution->accounts) {
      if (proto::has_password(account.setting)) {
        keep.push_back(account.name);
      }
    }
    if (base::Result<void> swept = account::sweep_kept_passwords(*state_dir, keep); !swept) {
      run_as_log().warn("could not remove a password that is no longer used: {}",
                        swept.error().chain_text());
    }
  }
  AccountsPass pass;
  pass.report = make_run_as_report(table, state_dir, refused, logon, now_ms);
  pass.refused = std::move(refused);
  return pass;
}

boost::asio::awaitable<base::Result<void>> run_accounts_check(AccountsCheckSetup setup) {
  // A stop is the task's normal end: it reaches the task as the result of the wait it finds,
  // and the task looks for it after a pass, whose blocking work takes none.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  RefusedPasswords refused;
  for (;;) {
    std::shared_ptr<const RunAsState> run_as = setup.run_as.lock();
    if (!run_as) {
      co_return base::Result<void>{};
    }
    std::uint64_t seen = run_as->changes().current().version;
    struct Inputs {
      AccountsTable table;
      std::vector<proto::Sealed> sealed;
    };
    Inputs inputs = run_as->read([](const RunAsInputs& now) {
      return Inputs{accounts_for_inputs(now), now.delivery.sealed};
    });
    std::uint64_t now_ms = setup.clock->unix_time_ms();
    auto pass_work = [&inputs, &setup, taken = std::move(refused), now_ms]() mutable {
      return run_accounts_pass(inputs.sealed, setup.state_dir, inputs.table, std::move(taken),
                               *setup.device_key, setup.audit, setup.logon, now_ms);
    };
    AccountsPass pass;
    if (setup.blocking != nullptr) {
      pass = co_await base::run_blocking(*setup.blocking, std::move(pass_work));
    } else {
      pass = pass_work();
    }
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    refused = std::move(pass.refused);
    if (pass.report.problem) {
      run_as_log().warn("commands cannot run as chosen: {}", *pass.report.problem);
    }
    for (const proto::AccountState& state : pass.report.accounts) {
      if (state.problem) {
        run_as_log()
            .with("account", state.name)
            .warn("commands cannot run as this account: {}", *state.problem);
      }
    }
    if (setup.reports) {
      setup.reports->set(std::move(pass.report));
    }
    auto changed = run_as->changes().changed_since(seen);
    auto hourly = setup.clock->wait_for(ACCOUNTS_CHECK_PERIOD);
    auto woken = co_await (std::move(changed) || std::move(hourly));
    if (woken.index() == 0 && !std::get<0>(woken)) {
      co_return std::move(std::get<0>(woken).error());
    }
    if (woken.index() == 1 && !std::get<1>(woken)) {
      co_return std::move(std::get<1>(woken).error());
    }
  }
}

} // namespace quorvel::agent
