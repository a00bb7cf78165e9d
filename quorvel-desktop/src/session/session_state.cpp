/*
 * Holds the session's state behind one mutex, so that the session's coroutines can publish changes
 * while the view takes whole copies with snapshot. Each publish method prepares what it can before
 * locking and then writes its related fields in one hold, so a snapshot never shows half of a
 * change. The device list carries a version number that keeps growing even when the state is
 * reset.
 */
#include "quorvel/desktop/session/session_state.h"
#include "quorvel/desktop/session/join_failure.h"

#include "quorvel/base/overloaded.h"

#include <system_error>
#include <utility>

namespace quorvel::desktop {

// The generic lambda takes each phase not named here as non-member, so a new phase that counts as
// membership must be listed explicitly.
bool SessionPhase::is_member() const {
  return std::visit(base::Overloaded{
                        [](const Connecting&) { return true; },
                        [](const Connected&) { return true; },
                        [](const Reconnecting&) { return true; },
                        [](const auto&) { return false; },
                    },
                    value);
}

// Uses the overload that does not throw; a file system error counts as no file.
bool signed_rules_file_exists(const std::filesystem::path& folder) {
  std::error_code failed;
  const bool found = std::filesystem::exists(folder / SIGNED_RULES_FILE, failed);
  return found && !failed;
}

SessionState SharedSessionState::snapshot() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

void SharedSessionState::publish_connected(std::string network_name,
                                           std::vector<proto::Device> devices,
                                           proto::Device this_device,
                                           crypto::EndpointId control_id) {
  SharedList<proto::Device> list(std::move(devices));
  const std::lock_guard lock(mutex_);
  state_.phase = SessionPhase{SessionPhase::Connected{}};
  state_.network_name = std::move(network_name);
  // Copied before the next line moves the device away.
  state_.device_name = this_device.name;
  state_.this_device = std::move(this_device);
  state_.devices = std::move(list);
  state_.control_id = control_id;
  // Raised with each published list, even if its contents are the same.
  state_.devices_version += 1;
  state_.rules_file_present = false;
}

void SharedSessionState::publish_reconnecting(const base::Error& error) {
  SessionPhase phase{SessionPhase::Reconnecting{error.chain_text()}};
  const std::lock_guard lock(mutex_);
  state_.phase = std::move(phase);
}

// The test and the write share one lock, so a connection error that arrives late cannot turn an
// ended membership back into a reconnecting one.
void SharedSessionState::publish_reconnecting_unless_ended(const base::Error& error) {
  SessionPhase phase{SessionPhase::Reconnecting{error.chain_text()}};
  const std::lock_guard lock(mutex_);
  if (!std::holds_alternative<SessionPhase::MembershipEnded>(state_.phase.value)) {
    state_.phase = std::move(phase);
  }
}

void SharedSessionState::publish_membership_ended(const std::filesystem::path& state_folder) {
  const std::lock_guard lock(mutex_);
  state_.phase = SessionPhase{SessionPhase::MembershipEnded{}};
  state_.devices = {};
  state_.allowed_ports.reset();
  state_.peer_map.reset();
  // Looked at under the lock, so that the flag and the phase change together.
  state_.rules_file_present = signed_rules_file_exists(state_folder);
}

void SharedSessionState::publish_phase(SessionPhase phase) {
  const std::lock_guard lock(mutex_);
  state_.phase = std::move(phase);
}

void SharedSessionState::publish_email_code(const base::Error& failure, std::string email) {
  SessionPhase phase{SessionPhase::EmailCode{std::move(email), failure.chain_text()}};
  const std::lock_guard lock(mutex_);
  state_.phase = std::move(phase);
}

// The file is looked for before locking, which keeps disk access out of the lock; the flag and the
// phase are then set together.
void SharedSessionState::publish_join_failed(const base::Error& failure,
                                             const std::filesystem::path& state_folder) {
  SessionPhase phase{SessionPhase::JoinFailed{join_failure_text(failure, JoinFailureAt::Joining)}};
  const bool rules = signed_rules_file_exists(state_folder);
  const std::lock_guard lock(mutex_);
  state_.phase = std::move(phase);
  state_.rules_file_present = rules;
}

void SharedSessionState::publish_connecting(std::string network_name, proto::Device this_device,
                                            crypto::EndpointId control_id) {
  const std::lock_guard lock(mutex_);
  state_.network_name = std::move(network_name);
  state_.device_name = this_device.name;
  state_.this_device = std::move(this_device);
  state_.control_id = control_id;
  state_.phase = SessionPhase{SessionPhase::Connecting{}};
  state_.rules_file_present = false;
}

// Stored as a pointer to const and replaced whole, so snapshots taken earlier keep the ports they
// had.
void SharedSessionState::publish_allowed_ports(AllowedPorts ports) {
  auto shared = std::make_shared<const AllowedPorts>(std::move(ports));
  const std::lock_guard lock(mutex_);
  state_.allowed_ports = std::move(shared);
}

void SharedSessionState::publish_peer_map(proto::PeerMap map) {
  auto shared = std::make_shared<const proto::PeerMap>(std::move(map));
  const std::lock_guard lock(mutex_);
  state_.peer_map = std::move(shared);
}

void SharedSessionState::reset_after_leaving() {
  const std::lock_guard lock(mutex_);
  // Carried over the reset: version 7 becomes 8 rather than starting again at the default, so a
  // reader comparing versions sees that the list changed.
  const std::uint64_t version = state_.devices_version + 1;
  state_ = SessionState{};
  state_.devices_version = version;
}

} // namespace quorvel::desktop
