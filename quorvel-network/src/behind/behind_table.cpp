#include "quorvel/network/behind/behind_table.h"

#include "quorvel/ip/names/private_dns.h"

#include "quorvel/base/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace quorvel::network {
namespace {

using boost::asio::experimental::awaitable_operators::operator||;

constexpr std::string_view BEHIND_NAMES_LOG_TARGET = "quorvel_network::names";

const proto::EndpointId* device_named(const proto::PeerMap& map, std::string_view name) {
  if (map.me.name == name) {
    return &map.me.id;
  }
  auto peer = std::ranges::find(map.peers, name, &proto::Peer::name);
  return peer == map.peers.end() ? nullptr : &peer->id;
}

} // namespace

std::optional<BehindTarget> find_behind_target(const proto::PeerMap& map,
                                               const std::vector<proto::DnsRecord>& records,
                                               std::string_view name, std::uint64_t now_ms) {
  const std::optional<std::string> renamed = ip::rename_old_domain_name(map, name, now_ms);
  if (renamed) {
    name = *renamed;
  }
  for (const proto::DnsRecord& record : records) {
    const auto* behind = std::get_if<proto::DnsTarget::Behind>(&record.to.value);
    if (record.name != name || behind == nullptr) {
      continue;
    }
    if (const proto::EndpointId* machine = device_named(map, behind->machine)) {
      return BehindTarget{*machine, behind->host};
    }
  }
  return std::nullopt;
}

std::optional<BehindResult> BehindTable::lookup(const BehindTarget& target) const {
  const base::Clock::time_point now = clock_.now();
  std::lock_guard lock(mu_);
  auto found = entries_.find({target.machine, target.host});
  if (found == entries_.end()) {
    return std::nullopt;
  }
  const Entry& entry = found->second;
  const auto lifetime = std::holds_alternative<BehindFailed>(entry.result)
                            ? base::Clock::duration(BEHIND_FAILURE_LIFETIME)
                            : base::Clock::duration(BEHIND_ADDRESSES_LIFETIME);
  if (now > entry.stored_at && now - entry.stored_at >= lifetime) {
    return std::nullopt;
  }
  return entry.result;
}

void BehindTable::store(const BehindTarget& target, BehindResult result) {
  const base::Clock::time_point now = clock_.now();
  std::lock_guard lock(mu_);
  if (entries_.size() >= MAX_BEHIND_ENTRIES) {
    entries_.clear();
  }
  entries_.insert_or_assign({target.machine, target.host}, Entry{std::move(result), now});
}

void BehindTable::set_lookup(BehindLookup lookup) {
  std::lock_guard lock(mu_);
  lookup_ = std::move(lookup);
}

boost::asio::awaitable<BehindResult> BehindTable::resolve(BehindTarget target) {
  BehindLookup lookup;
  {
    std::lock_guard lock(mu_);
    lookup = lookup_;
  }
  if (!lookup) {
    co_return BehindFailed{};
  }
  auto got = co_await (lookup(target.machine, target.host) || clock_.wait_for(BEHIND_LOOKUP_TIME));
  BehindResult result = BehindFailed{};
  if (got.index() == 0) {
    auto& found = std::get<0>(got);
    if (found) {
      result = std::move(*found);
    } else {
      base::log::Logger(std::string(BEHIND_NAMES_LOG_TARGET))
          .info(fmt::runtime(MACHINE_DID_NOT_LOOK_UP), target.host, found.error().chain_text());
    }
  }
  store(target, result);
  co_return result;
}

} // namespace quorvel::network
