/*
 * Turns the signed rules into what this machine grants each peer and stores the result in Trust.
 * derive_rules_for_machine computes it from a document, this machine's id, its offers and the
 * time, without touching shared state; derive_rules_from_keeper adds the cases without a readable
 * document, and store_derived_rules publishes the result. At start this is done once through
 * apply_signed_rules_at_start, and run_rules_apply_task repeats it when the rules or the offers
 * change or a timer ends.
 */
#include "quorvel/agent/trust/signed_rules_apply.h"

#include "all_ports.h"
#include "quorvel/agent/trust/control_peers_name.h"

#include "quorvel/mesh/rules/access/effective_access.h"
#include "quorvel/mesh/rules/member_devices.h"
#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/broadcast.h"
#include "quorvel/base/log.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <system_error>
#include <unordered_map>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;

const base::log::Logger& rules_logger() {
  static const base::log::Logger logger{"quorveld::rules"};
  return logger;
}

bool is_valid_key(const crypto::EndpointId& id) {
  return crypto::Ed25519PublicKey::from_bytes(id.view()).has_value();
}

// The members of the document as device records at one time, with their entries.
struct Entry {
  // Points into the document's device list, so the document must outlive the entries; the derived
  // rules copy what they keep.
  const mesh::Member* member;
  proto::Device device;
};

// Collects the ports of all matching rules in one list and normalizes it once at the end, so
// grants add up and no rule takes ports away from another. No match gives an empty list.
template <class Rules, class Matches>
proto::PortRanges ports_of(const Rules& rules, Matches&& matches) {
  proto::PortRanges ports;
  for (const auto& rule : rules) {
    if (matches(rule.spec)) {
      ports.insert(ports.end(), rule.spec.ports.begin(), rule.spec.ports.end());
    }
  }
  return proto::normalize_port_ranges(std::move(ports));
}

// Whether `inner` lies within `outer`: the same family, at least as long a prefix, and the
// same first bits.
bool lies_within(const proto::Subnet& inner, const proto::Subnet& outer) {
  // A /16 lies within a /8 when their first 8 bits agree, while a /8 never lies within a /16,
  // since 8 >= 16 fails. Equal subnets lie within each other.
  return inner.address.family() == outer.address.family() && inner.length >= outer.length &&
         proto::same_prefix(inner.address.octets(), outer.address.octets(), outer.length);
}

} // namespace

DerivedRules derive_rules_for_machine(const mesh::Document& document, const crypto::EndpointId& me,
                                      const std::vector<proto::Subnet>& offers, bool exit_offered,
                                      std::uint64_t now_ms) {
  DerivedRules derived;
  // Present but empty grants mean signed rules that give nobody anything, while absent ones would
  // let the control plane's grants count in Trust.
  derived.signed_grants.emplace();
  std::optional<Entry> self;
  std::vector<Entry> others;
  for (const mesh::Member& member : document.devices) {
    Entry entry{&member, mesh::make_device_entry(document, member, now_ms)};
    if (member.id == me) {
      self = std::move(entry);
    } else if (is_valid_key(member.id) && entry.device.status == proto::DeviceStatus::Active) {
      others.push_back(std::move(entry));
    }
  }
  // Set before the return below, so a machine that the document does not list still uses the
  // document's setting, with no tags.
  derived.accounts =
      RuleAccounts{document.run_as, self ? self->member->tags : std::vector<std::string>{}};
  // The network's admin devices: apps of admins (of admin people) whose age has not run out.
  for (const Entry& other : others) {
    if (other.member->place == proto::Place::App && other.device.role == proto::MemberRole::Admin) {
      derived.approved.admins.insert(other.member->id);
    }
  }
  // Not listed: the signed grants stay empty and only local peers keep access.
  if (!self) {
    return derived;
  }
  const proto::Device& here = self->device;
  derived.own_host = self->member->host;
  const bool is_machine = self->member->place == proto::Place::Machine;

  // The subnets behind this machine that it offers and the rules approve, each once.
  if (is_machine) {
    for (const mesh::Approval& approval : document.subnets.approved) {
      // The offer must equal the approved subnet exactly; one that merely contains it does not
      // count.
      if (approval.machine == me && std::ranges::find(offers, approval.subnet) != offers.end() &&
          std::ranges::find(derived.approved.subnets, approval.subnet) ==
              derived.approved.subnets.end()) {
        derived.approved.subnets.push_back(approval.subnet);
      }
    }
  }
  const bool exit_approved =
      exit_offered && std::ranges::any_of(document.exits.approved, [&](const auto& approval) {
        return approval.machine == me;
      });

  for (const Entry& other : others) {
    const crypto::EndpointId& id = other.member->id;
    const proto::Device& there = other.device;
    // Bits outside ALL_PERMISSIONS are dropped, and a peer left with 0 gets no entry, so the size
    // of the map counts the devices that have some permission.
    const std::uint8_t bits =
        mesh::access_between(document.access, there, here).bits & proto::ALL_PERMISSIONS.bits;
    if (bits != 0) {
      derived.signed_grants->permissions.emplace(id, proto::Permissions{bits});
    }
    proto::PortRanges ports = ports_of(document.ports, [&](const auto& spec) {
      return mesh::principal_matches(spec.from, there) && mesh::principal_matches(spec.to, here);
    });
    if (!ports.empty()) {
      derived.signed_grants->ports.emplace(id, std::move(ports));
    }
    if (is_machine && other.member->place == proto::Place::Machine) {
      MachineGrant grant;
      // The same rules are read in both directions: to_here holds the ports the other machine may
      // reach on this one, from_here those this one may reach there. One direction is enough for
      // an entry.
      grant.to_here = ports_of(document.machines, [&](const auto& spec) {
        return mesh::principal_matches(spec.from, there) && mesh::principal_matches(spec.to, here);
      });
      grant.from_here = ports_of(document.machines, [&](const auto& spec) {
        return mesh::principal_matches(spec.from, here) && mesh::principal_matches(spec.to, there);
      });
      grant.host = other.member->host;
      if (!grant.to_here.empty() || !grant.from_here.empty()) {
        derived.machines.emplace(id, std::move(grant));
      }
    }
    BehindGrant behind;
    for (const mesh::SubnetRule& rule : document.subnets.rules) {
      // A rule counts only when its whole target lies within one approved subnet; a target spread
      // over two of them fails.
      const bool approved = std::ranges::any_of(derived.approved.subnets, [&](const auto& subnet) {
        return lies_within(rule.spec.to, subnet);
      });
      if (!approved || !mesh::principal_matches(rule.spec.from, there)) {
        continue;
      }
      proto::PortRanges rule_ports = proto::normalize_port_ranges(rule.spec.ports);
      // A rule for all ports opens its target as a network, a narrower one keeps its ports beside
      // the target, and one without ports gives nothing.
      if (rule_ports == proto::PortRanges{detail::ALL_PORTS}) {
        behind.networks.push_back(rule.spec.to);
      } else if (!rule_ports.empty()) {
        behind.hosts.push_back({rule.spec.to, std::move(rule_ports)});
      }
    }
    if (!behind.networks.empty() || !behind.hosts.empty()) {
      derived.behind.emplace(id, std::make_shared<const BehindGrant>(std::move(behind)));
    }
    if (exit_approved && std::ranges::any_of(document.exits.rules, [&](const auto& rule) {
          return mesh::principal_matches(rule.spec.from, there) &&
                 mesh::principal_matches(rule.spec.via, here);
        })) {
      derived.exit_users.insert(id);
    }
  }
  return derived;
}

// There are three outcomes: a readable document is derived in full; rules that are held but
// unreadable give empty grants and empty accounts, which hide what the control plane delivered; a
// keeper that holds nothing gives no signed grants, so the control plane's count.
DerivedRules derive_rules_from_keeper(const mesh::RulesKeeper& keeper, const crypto::EndpointId& me,
                                      const std::vector<proto::Subnet>& offers, bool exit_offered,
                                      std::uint64_t now_ms) {
  // A snapshot: the keeper's lock is held only to take it.
  if (std::shared_ptr<const mesh::Known> known = keeper.known()) {
    return derive_rules_for_machine(known->document, me, offers, exit_offered, now_ms);
  }
  DerivedRules derived;
  if (keeper.state()->holds_anything()) {
    // Signed rules that cannot be read now give nobody but the local peers anything.
    derived.signed_grants.emplace();
    derived.accounts.emplace();
  }
  return derived;
}

// The signed grants go last: until they are present Trust answers nothing from the tables set
// before them, so on the first signing these are complete when they start to count. Each setter
// publishes by itself, so a reader between two calls can see new tables beside old grants. The
// result tells only whether the signed grants changed.
bool store_derived_rules(Trust& trust, DerivedRules derived) {
  trust.set_trust_behind(std::move(derived.behind));
  trust.set_trust_exit_users(std::move(derived.exit_users));
  trust.set_trust_approved(std::move(derived.approved.subnets), std::move(derived.approved.admins));
  set_trust_rule_accounts(trust, std::move(derived.accounts));
  trust.set_trust_machines(std::move(derived.machines), derived.own_host);
  return trust.set_trust_signed(std::move(derived.signed_grants));
}

void apply_signed_rules_at_start(Trust& trust, const mesh::RulesKeeper& keeper,
                                 const crypto::EndpointId& me,
                                 const std::optional<std::filesystem::path>& state_folder,
                                 const std::vector<proto::Subnet>& offers, bool exit_offered,
                                 std::uint64_t now_ms) {
  DerivedRules derived = derive_rules_from_keeper(keeper, me, offers, exit_offered, now_ms);
  trust.set_trust_machines(std::move(derived.machines), derived.own_host);
  trust.set_trust_signed(std::move(derived.signed_grants));
  set_trust_rule_accounts(trust, std::move(derived.accounts));
  trust.set_trust_behind(std::move(derived.behind));
  trust.set_trust_exit_users(std::move(derived.exit_users));
  trust.set_trust_approved(std::move(derived.approved.subnets), std::move(derived.approved.admins));
  // Must follow set_trust_signed, since the check does nothing while Trust is not signed.
  if (state_folder) {
    check_removed_at_start(trust, *state_folder);
  }
}

void check_removed_at_start(Trust& trust, const std::filesystem::path& state_folder) {
  if (!trust.is_signed()) {
    return;
  }
  std::error_code code;
  const std::filesystem::file_status status =
      std::filesystem::status(state_folder / CONTROL_PEERS_FILE_NAME, code);
  // Signed rules without this file mark the machine as removed, and Trust then grants permissions
  // to local peers only. A status that cannot be read counts like a missing file.
  if (code || status.type() == std::filesystem::file_type::not_found) {
    rules_logger().warn(SIGNED_WITHOUT_CONTROL_PEERS);
    trust.set_trust_removed(true);
  }
}

asio::awaitable<base::Result<void>> run_rules_apply_task(
    std::shared_ptr<mesh::RulesKeeper> keeper, crypto::EndpointId me, std::shared_ptr<Trust> trust,
    std::shared_ptr<const base::WatchValue<std::vector<proto::Subnet>>> offers,
    std::shared_ptr<const base::WatchValue<bool>> exit_offered, base::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  // A stop is the task's normal end, as the result of the wait it finds; one that came just as
  // another wake ended the wait is found at the next round.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Without a source of offers, or of the exit offer, nothing is offered and nothing changes.
  static const base::WatchValue<std::vector<proto::Subnet>> nothing_offered;
  static const base::WatchValue<bool> no_exit_offered{false};
  const auto& offer_watch = offers ? *offers : nothing_offered;
  const auto& exit_watch = exit_offered ? *exit_offered : no_exit_offered;
  // Subscribed before the first derivation, so a change that comes between reading the keeper and
  // the wait is still noticed.
  base::BroadcastReceiver<std::uint64_t> changes =
      keeper->subscribe(co_await asio::this_coro::executor);
  for (;;) {
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    // The versions read here go into the waits below, so an offer that changes while the rules are
    // derived ends the wait at once.
    auto offered = offer_watch.current();
    auto exit_on = exit_watch.current();
    DerivedRules derived =
        derive_rules_from_keeper(*keeper, me, offered.value, exit_on.value, clock.unix_time_ms());
    // Counted before `derived` is moved away.
    const std::optional<std::size_t> allowed =
        derived.signed_grants
            ? std::optional<std::size_t>(derived.signed_grants->permissions.size())
            : std::nullopt;
    if (store_derived_rules(*trust, std::move(derived))) {
      base::log::Logger logger = rules_logger();
      if (std::optional<std::uint64_t> version = keeper->newest_number()) {
        logger = logger.with("version", *version);
      }
      if (allowed) {
        logger = logger.with("allowed_devices", *allowed);
      }
      logger.info(RULES_APPLIED);
    }

    // The first of: the rules changed, the timer, the offers changed, the exit offer changed.
    auto rules_changed = changes.next();
    // A member's status depends on the time, and its running out announces no change, so the rules
    // are derived again at this interval.
    auto timer = clock.wait_for(RULES_REAPPLY_INTERVAL);
    auto offers_changed = offer_watch.changed_since(offered.version);
    auto exit_changed = exit_watch.changed_since(exit_on.version);
    // The index tells which wait ended first; the operator cancels the other three.
    auto woke = co_await (std::move(rules_changed) || std::move(timer) ||
                          std::move(offers_changed) || std::move(exit_changed));
    // Points into `woke`, so it must be used before the round ends.
    const base::Error* failure = nullptr;
    if (woke.index() == 0 && !std::get<0>(woke)) {
      failure = &std::get<0>(woke).error();
    } else if (woke.index() == 1 && !std::get<1>(woke)) {
      failure = &std::get<1>(woke).error();
    } else if (woke.index() == 2 && !std::get<2>(woke)) {
      failure = &std::get<2>(woke).error();
    } else if (woke.index() == 3 && !std::get<3>(woke)) {
      failure = &std::get<3>(woke).error();
    }
    if (failure != nullptr) {
      // The keeper went (nothing more will change), or the task was stopped.
      if (failure->kind() == base::ErrorKind::ConnectionReset) {
        co_return base::ok();
      }
      co_return *failure;
    }
  }
}

} // namespace quorvel::agent
