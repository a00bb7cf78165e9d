/*
 * Works out which HTTPS authorities of a network are in force on this device and keeps a watch of
 * their certificates up to date. An authority counts when the rules have HTTPS on and it is
 * current for the admins' devices and the network's domains; the optional `trusted` switch can
 * turn the whole list off. watch_network_https_authorities computes the first value and returns a
 * task, which the caller has to run for later changes to arrive.
 */
#include "quorvel/mesh/rules/keeper/network_https_authorities.h"

#include "quorvel/mesh/rules/rules_check.h"

#include "quorvel/proto/dns_label.h"
#include "quorvel/proto/https_authority.h"
#include "quorvel/proto/private_tld.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

// The end of the keeper's change signal ends the watch; a cancellation is passed on.
base::Result<void> signal_ended(const base::Error& error) {
  return error.kind() == base::ErrorKind::Cancelled ? base::Result<void>(error) : base::ok();
}

asio::awaitable<base::Result<void>>
follow_authorities(std::shared_ptr<AuthoritiesWatch> watch,
                   std::shared_ptr<const RulesKeeper> keeper,
                   std::shared_ptr<const base::WatchValue<bool>> trusted) {
  using namespace asio::experimental::awaitable_operators;
  auto changes = keeper->subscribe(co_await asio::this_coro::executor);
  // Read before the list is computed, so a switch flipped in between has a newer version and wakes
  // the wait below at once.
  std::uint64_t seen_trust = trusted ? trusted->current().version : 0;
  for (;;) {
    // First, and after each change: a change before the subscription is caught up this way.
    const std::shared_ptr<const Known> known = keeper->known();
    std::vector<base::Bytes> now = https_authorities_in_force(known.get(), trusted.get());
    // Many rule changes leave the authorities alone; comparing first keeps those from being
    // published as new values.
    if (now != watch->current().value) {
      watch->set(std::move(now));
    }
    if (!trusted) {
      if (auto changed = co_await changes.next(); !changed) {
        co_return signal_ended(changed.error());
      }
      continue;
    }
    auto rules_changed = changes.next();
    auto trust_changed = trusted->changed_since(seen_trust);
    // The first of the two to finish resumes the loop and the other is cancelled. Both lead to the
    // same full recomputation, so it does not matter for the value which one came first.
    auto woken = co_await (std::move(rules_changed) || std::move(trust_changed));
    if (woken.index() == 0) {
      if (auto& changed = std::get<0>(woken); !changed) {
        co_return signal_ended(changed.error());
      }
      continue;
    }
    auto& changed = std::get<1>(woken);
    if (!changed) {
      co_return std::move(changed.error());
    }
    // A closed watch would wake at once for ever.
    if (changed->closed) {
      co_return base::ok();
    }
    seen_trust = changed->version;
  }
}

} // namespace

std::vector<std::string> collect_network_https_domains(const Document& document) {
  std::vector<std::string> labels;
  // Without a domain of its own, the network uses a label made from its name. The current label
  // goes first and old ones follow.
  labels.push_back(document.dns.domain ? *document.dns.domain
                                       : proto::dns_label_of_name(document.name));
  for (const proto::OldDomain& old : document.dns.old_domains) {
    labels.push_back(old.label);
  }
  std::vector<std::string> domains;
  for (const std::string& label : labels) {
    std::string domain = fmt::format("{}.{}", label, proto::PRIVATE_TLD);
    // An old label may equal the current one or another old one; the domain is then listed once,
    // at its first place.
    if (std::ranges::find(domains, domain) == domains.end()) {
      domains.push_back(std::move(domain));
    }
  }
  return domains;
}

// The pointers lead into `document`, so they hold only while it lives and its authority list is
// unchanged.
std::vector<const proto::Authority*> list_network_https_authorities(const Document& document) {
  std::vector<const proto::Authority*> authorities;
  if (!document.https.on) {
    return authorities;
  }
  const std::vector<proto::EndpointId> admins = admins_devices(document);
  const std::vector<std::string> domains = collect_network_https_domains(document);
  for (const proto::Authority& authority : document.https.authorities) {
    if (proto::is_current_authority(authority, admins, domains)) {
      authorities.push_back(&authority);
    }
  }
  return authorities;
}

std::vector<base::Bytes> https_authorities_in_force(const Known* known,
                                                    const base::WatchValue<bool>* trusted) {
  std::vector<base::Bytes> authorities;
  // No rules means no authorities. A null `trusted` means there is no switch to ask, and the rules
  // alone decide.
  if (known == nullptr || (trusted && !trusted->current().value)) {
    return authorities;
  }
  for (const proto::Authority* authority : list_network_https_authorities(known->document)) {
    // Copies the certificate, so the result does not depend on how long `known` lives.
    authorities.push_back(authority->cert);
  }
  return authorities;
}

AuthoritiesWatching
watch_network_https_authorities(std::shared_ptr<const RulesKeeper> keeper,
                                std::shared_ptr<const base::WatchValue<bool>> trusted) {
  // Has to be done before the pointers are moved into the task. It also gives the watch a real
  // value before the task first runs.
  const std::shared_ptr<const Known> known = keeper->known();
  auto watch =
      std::make_shared<AuthoritiesWatch>(https_authorities_in_force(known.get(), trusted.get()));
  auto task = follow_authorities(watch, std::move(keeper), std::move(trusted));
  return {std::move(watch), std::move(task)};
}

} // namespace quorvel::mesh
