// The apply pass of the owner: who holds which part, the adapter's life, the kill switch and
// the reports to the holders.
#include "quorvel/net/network/owner/system_owner.h"

#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace quorvel::net {
namespace {

void log_at(base::log::Level level, std::string_view message,
            std::vector<base::log::Field> fields = {}) {
  base::log::write(level, SERVER_LOG_TARGET, message, fields);
}

bool undoable(const Change& change) {
  return change.kind() != ChangeKind::KillSwitch && change.kind() != ChangeKind::FilterToken;
}

} // namespace

void SystemOwner::apply_pass() {
  pass_started_ = parts_.clock.now();
  promote_waiting();
  take_over_exit_wish();
  const bool wanted = std::any_of(holders_.begin(), holders_.end(), [](const auto& entry) {
    return entry.second.wishes.adapter_plan.has_value();
  });
  bool reports = true;
  if (wanted) {
    if (ensure_adapter()) {
      parts_.applier.apply_system_changes(*adapter_, holders_, journal_, *shared_,
                                          parts_.clock.now());
    } else {
      reports = false;
    }
  } else {
    take_down_adapter();
    if (std::any_of(journal_.changes.begin(), journal_.changes.end(), undoable)) {
      if (auto undone = parts_.system.undo_system_changes(journal_, false); !undone) {
        log_at(base::log::Level::Warn,
               fmt::format("{}{}", UNDO_FAILED, undone.error().chain_text()));
      }
    }
  }
  if (reports) {
    send_reports(decide_kill_switch());
  }
  // Seconds spent changing the computer, while answers waited in the inbox, are no silence.
  const base::Clock::duration spent = parts_.clock.now() - pass_started_;
  for (auto& [part, claim] : holders_) {
    claim.last_seen += spent;
  }
}

void SystemOwner::promote_waiting() {
  std::vector<std::pair<ip::NetCallerRole, CallerClaim>> still_waiting;
  for (auto& [part, claim] : waiting_) {
    if (holders_.contains(part)) {
      still_waiting.emplace_back(part, std::move(claim));
      continue;
    }
    claim.last_seen = parts_.clock.now();
    holders_.emplace(part, std::move(claim));
  }
  waiting_ = std::move(still_waiting);
}

void SystemOwner::take_over_exit_wish() {
  auto client = holders_.find(ip::NetCallerRole::Client);
  if (client == holders_.end() || !client->second.wishes.exit_told) {
    return;
  }
  std::optional<ip::ExitWish>& told = client->second.wishes.exit;
  // An exit told without addresses keeps those allowed before.
  if (exit_wish_ && told && told->allow.empty()) {
    told->allow = exit_wish_->allow;
  }
  exit_wish_ = told;
}

bool SystemOwner::ensure_adapter() {
  if (adapter_) {
    return true;
  }
  base::Result<std::shared_ptr<AdapterHandle>> created = parts_.system.create_adapter();
  if (!created) {
    const std::string text = created.error().chain_text();
    log_at(base::log::Level::Warn, text);
    for (auto& [part, claim] : holders_) {
      claim.outbox.try_send(ip::NetReply{ip::NetReply::Failure{text}});
    }
    holders_.clear();
    return false;
  }
  ++generation_;
  AdapterRecord record;
  record.generation = generation_;
  record.adapter = *created;
  record.pump = parts_.pumps.start(shared_, *created, generation_);
  {
    std::unique_lock lock(shared_->mu);
    shared_->adapter = *created;
  }
  log_at(base::log::Level::Info, "the adapter is there");
  adapter_ = std::move(record);
  return true;
}

void SystemOwner::take_down_adapter() {
  {
    std::unique_lock lock(shared_->mu);
    shared_->adapter.reset();
    shared_->views.clear();
  }
  if (!adapter_) {
    return;
  }
  parts_.applier.remove_adapter_settings(*adapter_, journal_);
  if (adapter_->pump) {
    adapter_->pump->stop();
  }
  log_at(base::log::Level::Info, "the adapter is gone");
  adapter_.reset();
}

std::optional<std::string> SystemOwner::decide_kill_switch() {
  std::vector<proto::Subnet> own;
  auto client = holders_.find(ip::NetCallerRole::Client);
  if (client != holders_.end() && client->second.wishes.adapter_plan) {
    own.push_back({base::IpAddress(client->second.wishes.adapter_plan->ipv6_prefix), 48});
    if (client->second.ipv4_range) {
      own.push_back({base::IpAddress(*client->second.ipv4_range), 20});
    }
  } else if (kill_switch_) {
    own = kill_switch_->own;
  }
  if (exit_wish_) {
    KillSwitchSettings wanted{exit_wish_->lan, exit_wish_->allow, std::move(own)};
    if (kill_switch_ && *kill_switch_ == wanted && parts_.system.kill_switch_in_force(wanted)) {
      return std::nullopt;
    }
    if (auto put = parts_.system.put_on_kill_switch(journal_, wanted); !put) {
      const std::string text = fmt::format("{}{}", KILL_SWITCH_FAILED, put.error().chain_text());
      log_at(base::log::Level::Warn, text);
      kill_switch_.reset();
      return text;
    }
    if (!kill_switch_) {
      log_at(base::log::Level::Info, "the kill switch changed", {{"on", "true"}});
    }
    kill_switch_ = std::move(wanted);
    return std::nullopt;
  }
  if (kill_switch_) {
    if (auto taken = parts_.system.take_off_kill_switch(journal_); !taken) {
      const std::string text = fmt::format("{}{}", KILL_SWITCH_FAILED, taken.error().chain_text());
      log_at(base::log::Level::Warn, text);
      return text;
    }
    log_at(base::log::Level::Info, "the kill switch changed", {{"on", "false"}});
    kill_switch_.reset();
  }
  return std::nullopt;
}

void SystemOwner::send_reports(const std::optional<std::string>& kill_switch_failure) {
  const std::vector<ip::NetworkOutcome> no_outcomes;
  const std::vector<ip::NetworkOutcome>& outcomes = adapter_ ? adapter_->outcomes : no_outcomes;
  const bool exit_on = adapter_ && adapter_->exit.has_value();
  const bool kill_switch_on = kill_switch_.has_value();
  std::optional<std::string> exit_problem = kill_switch_failure;
  std::vector<std::string> problems;
  if (adapter_) {
    for (const Problem& problem : adapter_->problems) {
      if (!exit_problem && problem.area == "Exit") {
        exit_problem = problem.message;
      }
      problems.push_back(problem.message);
    }
  }
  const std::optional<ip::NetCallerRole> names = names_part();
  std::optional<ip::DeviceAddresses> machine;
  if (auto agent = holders_.find(ip::NetCallerRole::Machine);
      agent != holders_.end() && agent->second.wishes.adapter_plan) {
    const ip::AdapterPlan& plan = *agent->second.wishes.adapter_plan;
    machine = ip::DeviceAddresses{plan.own_ipv4, plan.own_ipv6};
  }

  for (auto& [part, claim] : holders_) {
    if (!claim.wishes_received) {
      continue;
    }
    if (part == ip::NetCallerRole::Client && outcomes != claim.last_plan_sent) {
      if (claim.outbox.try_send(ip::NetReply{ip::NetReply::NetworkOutcomes{outcomes}})) {
        claim.last_plan_sent = outcomes;
      }
    }
    if (claim.wishes.exit_told) {
      ip::NetReply::ExitStatus status{exit_on, kill_switch_on, exit_problem};
      if (claim.last_exit_status_sent != status && claim.outbox.try_send(ip::NetReply{status})) {
        claim.last_exit_status_sent = std::move(status);
      }
    }
    ip::NetReply::Status status;
    if (claim.wishes.adapter_plan) {
      status.ipv4_range = claim.ipv4_range;
    }
    status.names = names == part && adapter_ && adapter_->names.has_value();
    status.problems = problems;
    status.machine = machine;
    if (claim.last_status_sent != status && claim.outbox.try_send(ip::NetReply{status})) {
      claim.last_status_sent = std::move(status);
    }
  }
}

} // namespace quorvel::net
