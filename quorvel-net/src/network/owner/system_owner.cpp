#include "quorvel/net/network/owner/system_owner.h"

#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quorvel::net {
namespace {

void log_info(std::string_view message, std::vector<base::log::Field> fields = {}) {
  base::log::write(base::log::Level::Info, SERVER_LOG_TARGET, message, fields);
}

base::log::Field caller_field(CallerNumber caller) {
  return {"caller", fmt::format("{}", caller)};
}

} // namespace

SystemOwner::SystemOwner(OwnerParts parts, ChangeJournal journal)
    : parts_(parts), journal_(std::move(journal)), shared_(std::make_shared<SharedAdapterState>()),
      last_tick_(parts.clock.now()), pass_started_(last_tick_) {
  for (const Change& change : journal_.changes) {
    if (std::optional<KillSwitchSettings> settings = kill_switch_settings_of(change)) {
      exit_wish_ = ip::ExitWish{settings->lan, settings->allow};
      kill_switch_ = std::move(settings);
      break;
    }
  }
}

bool SystemOwner::turn(std::optional<OwnerMessage> message) {
  bool pass = false;
  if (message) {
    if (std::holds_alternative<OwnerMessage::Stop>(message->value)) {
      stop();
      return false;
    }
    pass = std::visit(
        [this](auto& kind) -> bool {
          using Kind = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<Kind, OwnerMessage::Stop>) {
            return false;
          } else {
            return handle(std::move(kind));
          }
        },
        message->value);
  }
  const base::Clock::time_point now = parts_.clock.now();
  if (now - last_tick_ >= NAMES_CALLER_TICK) {
    pass = watch_names_caller() || pass;
  }
  if (pass || parts_.clock.now() - pass_started_ >= APPLY_PASS_INTERVAL) {
    apply_pass();
  }
  return true;
}

bool SystemOwner::handle(OwnerMessage::Connected message) {
  const ip::NetCallerRole part = message.part;
  log_info("connected", {caller_field(message.caller), {"part", std::string(ip::role_name(part))}});
  if (auto held = holders_.find(part); held != holders_.end()) {
    log_info(PART_IS_TAKEN,
             {caller_field(message.caller), {"first", fmt::format("{}", held->second.caller)}});
  }
  CallerClaim claim(std::move(message.outbox), message.caller, parts_.clock.now());
  claim.may_serve_every_name = message.may_serve_every_name;
  waiting_.emplace_back(part, std::move(claim));
  return true;
}

bool SystemOwner::handle(OwnerMessage::Wishes message) {
  message.permit.give_back();
  CallerClaim* claim = find_claim(message.caller);
  if (claim == nullptr) {
    return false;
  }
  claim->wishes = std::move(message.wishes);
  claim->wishes_received = true;
  claim->last_status_sent.reset();
  claim->last_seen = parts_.clock.now();
  return true;
}

bool SystemOwner::handle(OwnerMessage::Alive message) {
  message.permit.give_back();
  CallerClaim* claim = find_claim(message.caller);
  if (claim == nullptr) {
    return false;
  }
  const base::Clock::time_point now = parts_.clock.now();
  const bool was_silent = now - claim->last_seen > NAMES_CALLER_SILENCE;
  claim->last_seen = now;
  return was_silent;
}

bool SystemOwner::handle(OwnerMessage::Gone message) {
  message.permit.give_back();
  const std::size_t held = std::erase_if(
      holders_, [&](const auto& entry) { return entry.second.caller == message.caller; });
  std::erase_if(waiting_, [&](const auto& entry) { return entry.second.caller == message.caller; });
  return held > 0;
}

bool SystemOwner::handle(OwnerMessage::AdapterStopped message) {
  if (!adapter_ || adapter_->generation != message.generation) {
    return false;
  }
  base::log::write(base::log::Level::Warn, SERVER_LOG_TARGET, "the adapter stopped working");
  take_down_adapter();
  return true;
}

CallerClaim* SystemOwner::find_claim(CallerNumber caller) {
  for (auto& [part, claim] : holders_) {
    if (claim.caller == caller) {
      return &claim;
    }
  }
  for (auto& [part, claim] : waiting_) {
    if (claim.caller == caller) {
      return &claim;
    }
  }
  return nullptr;
}

std::optional<ip::NetCallerRole> SystemOwner::names_part() const {
  std::vector<ip::NetCallerRole> parts{ip::NetCallerRole::Client};
  if (!parts_.system.network_service_installed()) {
    parts.push_back(ip::NetCallerRole::Machine);
  }
  for (ip::NetCallerRole part : parts) {
    auto held = holders_.find(part);
    if (held != holders_.end() && held->second.wishes.adapter_plan &&
        held->second.wishes.adapter_plan->names) {
      return part;
    }
  }
  return std::nullopt;
}

const CallerClaim* SystemOwner::names_caller() const {
  std::optional<ip::NetCallerRole> part = names_part();
  return part ? &holders_.at(*part) : nullptr;
}

bool SystemOwner::watch_names_caller() {
  const base::Clock::time_point now = parts_.clock.now();
  last_tick_ = now;
  const CallerClaim* caller = names_caller();
  if (caller == nullptr) {
    return false;
  }
  caller->outbox.try_send(ip::NetReply{ip::NetReply::Ping{}});
  return now - caller->last_seen > NAMES_CALLER_SILENCE && adapter_ && adapter_->names.has_value();
}

void SystemOwner::stop() {
  take_down_adapter();
  stop_result_ = parts_.system.undo_system_changes(journal_, false);
  holders_.clear();
  waiting_.clear();
}

base::Result<void> run_system_owner(SystemOwner& owner, OwnerInbox& inbox) {
  while (owner.turn(inbox.receive_until(owner.wake_at()))) {
  }
  inbox.close();
  return owner.stop_result();
}

} // namespace quorvel::net
