/*
 * Sorts each packet of one peer into an open conversation, a new flow or a refusal. Under one
 * lock, a packet passes the source and rule checks, then goes to the queue of its open flow, or,
 * if the limits allow, starts a flow in a coroutine of its own. That coroutine shares only the
 * queue and traffic counters with the tables here, and a closed queue is how either side learns
 * that the conversation ended. The sweep drops ended conversations and turns idle records into
 * closing audit events. Log lines and audit records are gathered under the lock and written after
 * it.
 */
#include "quorvel/agent/flows/talks.h"

#include "quorvel/ip/packets/exit_destination.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <algorithm>
#include <utility>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;

constexpr std::uint8_t TCP_SYN = 0x02;
constexpr std::uint8_t TCP_ACK = 0x10;

const base::log::Logger& talks_log() {
  static const base::log::Logger logger("quorveld::packets");
  return logger;
}

// Compares the address alone, not the port, so it also holds for a granted host asked on a port
// its grant leaves out. The caller uses that to tell a refused subnet use from a refused exit use.
bool in_networks_of(const BehindGrant* grant, const base::IpAddress& address) {
  if (grant == nullptr) {
    return false;
  }
  return std::ranges::any_of(
             grant->networks,
             [&](const proto::Subnet& n) { return network_contains(n, address); }) ||
         std::ranges::any_of(grant->hosts, [&](const BehindHost& host) {
           return network_contains(host.subnet, address);
         });
}

// Runs the flow, then closes its packets so that the sweep sees the talk ended.
asio::awaitable<base::Result<void>> run_talk(ForwardedFlow flow) {
  // The flow is moved away on the next line, so the queue needs its own reference to be closed
  // afterwards.
  std::shared_ptr<FlowPackets> packets = flow.packets;
  co_await run_forwarded_flow(std::move(flow));
  packets->close();
  co_return base::ok();
}

proto::Outcome refused_because(std::string_view reason) {
  return proto::Outcome{proto::Outcome::Refused{std::string(reason)}};
}

} // namespace

Talks::Talks(asio::any_io_executor executor, Setup setup)
    : executor_(executor), setup_(std::move(setup)),
      connecting_(base::Permits::create(executor, TCP_FLOWS_OF_ONE_PEER)) {}

Talks::~Talks() {
  end_conversations();
}

// Closing a queue makes the flow's pending receive fail, which ends the flow. The entries stay in
// open_ until a sweep, or a new flow at the limit, erases them.
void Talks::end_conversations() {
  const std::lock_guard lock(mu_);
  for (const auto& [key, talk] : open_) {
    talk.packets->close();
  }
}

void Talks::refuse(base::ByteView packet, ip::RefusalKind kind) const {
  if (std::optional<base::Bytes> answer = ip::build_refusal(packet, kind)) {
    setup_.link->send_packet(*answer);
  }
}

std::size_t Talks::running() const {
  const std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::ranges::count_if(
      open_, [](const auto& entry) { return entry.second.packets->is_open(); }));
}

bool Talks::holds_anything() const {
  const std::lock_guard lock(mu_);
  return !open_.empty() || !targets_.empty() || !refused_.empty() || exit_ || exit_refused_;
}

void Talks::forward_packet(const ip::PacketFlow& flow, base::ByteView packet,
                           bool to_this_machine) {
  AfterLock after;
  {
    const std::lock_guard lock(mu_);
    forward_locked(flow, packet, to_this_machine, after);
  }
  finish(std::move(after));
}

// Runs without the lock, so writing the log and the audit records holds up no packets. Events of
// one call keep their order; those of two threads may interleave.
void Talks::finish(AfterLock after) const {
  if (after.too_many) {
    talks_log()
        .with("peer", setup_.peer.short_id())
        .with("refused", *after.too_many)
        .warn("private network: {}", TOO_MANY_CONVERSATIONS);
  }
  for (proto::AuditEvent& event : after.audited) {
    append_audit_record(*setup_.audit, setup_.peer, std::move(event));
  }
}

// The first refusal is logged at once with a count of 1. If 40 more follow within the interval
// they are only counted, and the next one after it logs 41.
void Talks::note_too_many_locked(base::Clock::time_point now, AfterLock& after) {
  ++too_many_;
  if (!too_many_logged_ || now - *too_many_logged_ >= TOO_MANY_LOGGED_EVERY) {
    after.too_many = std::exchange(too_many_, 0);
    too_many_logged_ = now;
  }
}

// Open conversations are not closed here, but packets from an address no longer listed are dropped
// without an answer before open_ is looked at.
void Talks::set_peer_addresses(std::vector<base::IpAddress> addresses) {
  const std::lock_guard lock(mu_);
  setup_.peer_addresses = std::move(addresses);
}

void Talks::forward_locked(const ip::PacketFlow& flow, base::ByteView packet, bool to_this_machine,
                           AfterLock& after) {
  std::vector<proto::AuditEvent>& audited = after.audited;
  if (flow.kind != ip::PacketFlowKind::Plain ||
      std::ranges::find(setup_.peer_addresses, flow.source) == setup_.peer_addresses.end()) {
    return;
  }
  // Echo requests are answered before any rule is read, so they never reach open_ or the audit.
  if (flow.flow_key.kind == ip::ConversationKind::IcmpEcho) {
    refuse(packet, ip::RefusalKind::Prohibited);
    return;
  }
  const Trust& trust = *setup_.flows->trust();
  const bool tcp = flow.flow_key.kind == ip::ConversationKind::Tcp;
  const base::SocketAddress to{flow.flow_key.to, flow.flow_key.to_port, 0};
  const bool may_exit = trust.peer_may_use_exit(setup_.peer);
  const std::shared_ptr<const BehindGrant> grant = trust.behind_for_peer(setup_.peer);
  bool allowed = false;
  bool exit = false;
  // For this machine only DNS is allowed, and only to a peer that may use the exit. It counts as
  // exit use but skips the exit destination checks below.
  if (to_this_machine) {
    allowed = to.port == DNS_PORT && may_exit;
    exit = true;
  } else if (grant && behind_grant_allows(*grant, to.ip, to.port)) {
    allowed = true;
  } else if (may_exit && !ip::exit_destination_problem(to.ip)) {
    allowed = true;
    exit = true;
  }
  const Key key{flow.flow_key.kind, flow.flow_key.from, flow.flow_key.from_port, to.ip, to.port};
  // The rules are evaluated again for each packet, so an open flow gets nothing more once its rule
  // is gone. A packet the queue does not take is dropped, as the result is ignored.
  if (auto talk = open_.find(key);
      allowed && talk != open_.end() && talk->second.packets->is_open()) {
    (void)talk->second.packets->try_send(boost::system::error_code(),
                                         base::Bytes(packet.begin(), packet.end()));
    return;
  }
  const bool with_ack = tcp && (flow.tcp_flags & TCP_ACK) != 0;
  // Only a bare SYN may start a TCP flow. A SYN with ACK masks to 0x12, not 0x02, and is refused
  // like a late segment of a conversation that has ended.
  if (allowed && tcp && (flow.tcp_flags & (TCP_SYN | TCP_ACK | ip::TCP_RST)) != TCP_SYN) {
    refuse(packet, ip::RefusalKind::PortUnreachable);
    return;
  }
  const base::Clock::time_point now = setup_.flows->clock().now();
  std::optional<std::string_view> reason;
  if (!allowed) {
    reason = NO_RULE_ALLOWS_IT;
  } else if (exit && !to_this_machine) {
    if (cached_addresses_contain(setup_.flows->forwarder(), to.ip)) {
      reason = IN_A_NETWORK_THE_EXIT_IS_IN;
    } else {
      reason = check_exit_destination(setup_.flows->forwarder(), to.ip);
    }
  }
  if (reason) {
    const bool in_subnets = in_networks_of(grant.get(), to.ip);
    // An allowed segment with ACK has already returned above, so with_ack is true here only when
    // no rule allows the destination.
    if (!in_subnets && may_exit) {
      if (!exit_refused_ || now - *exit_refused_ >= USE_NOTED_FOR) {
        exit_refused_ = now;
        audited.push_back({proto::AuditEvent::ExitUse{refused_because(*reason)}});
      }
      refuse(packet, with_ack ? ip::RefusalKind::Prohibited : ip::RefusalKind::NoRoute);
      return;
    }
    // Each conversation is audited once until the sweep forgets its note. With the table full,
    // packets are still refused but leave no record.
    if (refused_.size() < REFUSAL_NOTES_OF_ONE_PEER && refused_.emplace(key, now).second) {
      audited.push_back({proto::AuditEvent::SubnetUse{to, !tcp, refused_because(*reason)}});
    }
    refuse(packet, in_subnets || with_ack ? ip::RefusalKind::Prohibited : ip::RefusalKind::NoRoute);
    return;
  }

  bool too_many = false;
  // Ended flows still take up places until swept, so they are cleared before the limit is judged.
  if (open_.size() >= FLOWS_OF_ONE_PEER) {
    std::erase_if(open_, [](const auto& entry) { return !entry.second.packets->is_open(); });
    too_many = open_.size() >= FLOWS_OF_ONE_PEER;
  }
  const DestinationKey destination{to, !tcp};
  // Only a destination without a record can exceed this limit; exit flows make no record.
  if (!too_many && !exit && !targets_.contains(destination) &&
      targets_.size() >= DESTINATION_RECORDS_OF_ONE_PEER) {
    too_many = true;
  }
  std::vector<base::Permit> permits;
  if (!too_many && tcp) {
    std::optional<base::Permit> machine = setup_.flows->connecting()->try_take();
    // The peer's permit is tried only once the machine's is held, and both are kept or neither.
    // UDP flows take just the total permit below.
    std::optional<base::Permit> peer = machine ? connecting_->try_take() : std::nullopt;
    if (peer) {
      permits.push_back(std::move(*machine));
      permits.push_back(std::move(*peer));
    } else {
      too_many = true;
    }
  }
  if (!too_many) {
    if (std::optional<base::Permit> total = setup_.flows->total()->try_take()) {
      permits.push_back(std::move(*total));
    } else {
      too_many = true;
    }
  }
  if (too_many) {
    note_too_many_locked(now, after);
    refuse(packet, ip::RefusalKind::HostUnreachable);
    return;
  }

  std::shared_ptr<FlowTraffic> traffic;
  // All exit flows share one session and its counters, while subnet flows share counters per
  // destination and transport. Only the first flow of a session or record is audited as a start.
  if (exit) {
    if (!exit_) {
      exit_ = ExitSession{std::make_shared<FlowTraffic>(), now};
      audited.push_back({proto::AuditEvent::ExitUse{proto::Outcome{proto::Outcome::Ok{}}}});
    }
    exit_->seen = now;
    traffic = exit_->traffic;
  } else {
    auto [record, added] =
        targets_.try_emplace(destination, Destination{std::make_shared<FlowTraffic>(), now});
    if (added) {
      audited.push_back(
          {proto::AuditEvent::SubnetUse{to, !tcp, proto::Outcome{proto::Outcome::Ok{}}}});
    }
    record->second.seen = now;
    traffic = record->second.traffic;
  }
  ++traffic->conversations;

  ForwardedFlow started;
  started.flows = setup_.flows;
  started.transport = tcp ? FlowTransport::Tcp : FlowTransport::Udp;
  // The packet is a view of the caller's bytes, so it is copied. The flow handles it before
  // anything from its queue.
  started.first_packet.assign(packet.begin(), packet.end());
  started.packets = std::make_shared<FlowPackets>(executor_, FLOW_PACKETS_WAITING);
  started.link = setup_.link;
  started.traffic = traffic;
  started.peer = setup_.peer;
  started.source = {flow.flow_key.from, flow.flow_key.from_port, 0};
  started.destination = to;
  started.to_this_machine = to_this_machine;
  started.permits = std::move(permits);
  // Replaces an ended conversation with the same key, if one is left. It must come before the
  // spawn, which moves started away.
  open_[key] = Talk{started.packets, exit};
  base::spawn(executor_, "forwarded flow", run_talk(std::move(started)), [](base::Result<void>) {});
}

void Talks::sweep(base::Clock::time_point judging) {
  AfterLock after;
  std::vector<proto::AuditEvent>& audited = after.audited;
  {
    const std::lock_guard lock(mu_);
    // Refusals counted after the last line are logged once their minute is over, also when
    // no further one comes.
    if (too_many_ != 0 && too_many_logged_ &&
        judging - *too_many_logged_ >= TOO_MANY_LOGGED_EVERY) {
      after.too_many = std::exchange(too_many_, 0);
      too_many_logged_ = judging;
    }
    // Ended conversations go first, so that only open ones renew the records below.
    std::erase_if(open_, [](const auto& entry) { return !entry.second.packets->is_open(); });
    const auto over = [&](base::Clock::time_point seen) {
      return judging - seen >= USE_NOTED_FOR;
    };
    const bool exit_alive =
        std::ranges::any_of(open_, [](const auto& entry) { return entry.second.exit; });
    if (exit_ && exit_alive) {
      exit_->seen = judging;
    } else if (exit_ && over(exit_->seen)) {
      // The counters are taken and zeroed in one atomic step each, as flows add to them without
      // this lock.
      FlowTraffic& traffic = *exit_->traffic;
      audited.push_back(
          {proto::AuditEvent::ExitEnd{traffic.conversations.exchange(0),
                                      traffic.received.exchange(0), traffic.sent.exchange(0)}});
      exit_.reset();
    }
    if (exit_refused_ && over(*exit_refused_)) {
      exit_refused_.reset();
    }
    for (const auto& [key, talk] : open_) {
      const auto& [kind, from, from_port, to, to_port] = key;
      // The key must be built as in forward_locked, with 0 as the address's third field and true
      // for UDP, or an open flow would not keep its record alive.
      if (auto record = targets_.find({{to, to_port, 0}, kind == ip::ConversationKind::Udp});
          record != targets_.end()) {
        record->second.seen = judging;
      }
    }
    for (auto record = targets_.begin(); record != targets_.end();) {
      if (!over(record->second.seen)) {
        ++record;
        continue;
      }
      FlowTraffic& traffic = *record->second.traffic;
      const std::uint64_t conversations = traffic.conversations.exchange(0);
      // Received is what the peer sent toward the destination, and sent is what went back to the
      // peer.
      const std::uint64_t received = traffic.received.exchange(0);
      const std::uint64_t sent = traffic.sent.exchange(0);
      if (conversations + received + sent != 0) {
        audited.push_back({proto::AuditEvent::SubnetEnd{record->first.first, record->first.second,
                                                        conversations, received, sent}});
      }
      record = targets_.erase(record);
    }
    // Notes age from the first refusal, since repeats do not renew them. A conversation still
    // being refused is therefore audited again after USE_NOTED_FOR.
    std::erase_if(refused_, [&](const auto& entry) { return over(entry.second); });
  }
  finish(std::move(after));
}

} // namespace quorvel::agent
