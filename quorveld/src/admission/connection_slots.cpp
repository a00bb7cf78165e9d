#include "quorvel/agent/admission/connection_slots.h"

#include <utility>

namespace quorvel::agent {

AgentConnectionSlot& AgentConnectionSlot::operator=(AgentConnectionSlot&& other) noexcept {
  if (this != &other) {
    release_agent_connection_slot();
    table_ = std::move(other.table_);
    peer_ = other.peer_;
  }
  return *this;
}

void AgentConnectionSlot::release_agent_connection_slot() {
  if (!table_) {
    return;
  }
  {
    std::lock_guard lock(table_->mu_);
    auto found = table_->open_.find(peer_);
    if (found != table_->open_.end() && --found->second == 0) {
      table_->open_.erase(found);
    }
  }
  table_.reset();
}

std::uint32_t Connections::open_of(const crypto::EndpointId& peer) const {
  std::lock_guard lock(mu_);
  auto found = open_.find(peer);
  return found != open_.end() ? found->second : 0;
}

std::uint32_t Connections::total() const {
  std::lock_guard lock(mu_);
  return total_locked();
}

std::uint32_t Connections::total_locked() const {
  std::uint32_t total = 0;
  for (const auto& entry : open_) {
    total += entry.second;
  }
  return total;
}

std::size_t Connections::peers() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

std::optional<AgentConnectionSlot>
take_agent_connection_slot(const std::shared_ptr<Connections>& table,
                           const crypto::EndpointId& peer) {
  {
    std::lock_guard lock(table->mu_);
    auto found = table->open_.find(peer);
    if (found != table->open_.end() && found->second >= MAX_CONNECTIONS_PER_PEER) {
      return std::nullopt;
    }
    if (table->total_locked() >= MAX_CONNECTIONS) {
      return std::nullopt;
    }
    ++table->open_[peer];
  }
  return AgentConnectionSlot(table, peer);
}

} // namespace quorvel::agent
