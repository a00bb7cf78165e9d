/*
 * Applies one requested change to a set of DNS settings and returns the new set or the reason for
 * a refusal. The alternative held by the change picks a helper or a small edit in place; typed
 * names are normalized before they are compared or stored. List edits refuse an addition that is
 * already there and a removal that finds nothing. After a successful edit the whole set is
 * validated before it is returned. A failed change returns only its error, never half-edited
 * settings.
 */
#include "quorvel/mesh/dns/dns_change.h"

#include "quorvel/proto/dns_label.h"
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/dns_server.h"
#include "quorvel/proto/private_tld.h"

#include "quorvel/base/overloaded.h"

#include "rules/refusal.h"

#include <algorithm>
#include <vector>

namespace quorvel::mesh {
namespace {

using detail::typed_refusal;
using proto::DnsSettings;

// The two overloads let add_or_remove_entry name the refused entry in its error, whichever type
// the list holds.
std::string dns_entry_text(const proto::DnsServer& server) {
  return proto::format_dns_server(server);
}
std::string dns_entry_text(const std::string& name) {
  return name;
}

// Adds `entry` at the end, or removes the first equal one and keeps the others' order.
template <class T> base::Result<void> add_or_remove_entry(std::vector<T>& list, T entry, bool add) {
  // One search serves both directions. With [a, b], adding a is refused, removing a leaves [b],
  // and removing c is refused.
  const auto found = std::find(list.begin(), list.end(), entry);
  if (add) {
    if (found != list.end()) {
      return typed_refusal(DNS_ENTRY_ALREADY_THERE, dns_entry_text(entry));
    }
    list.push_back(std::move(entry));
    return {};
  }
  if (found == list.end()) {
    return typed_refusal(NO_SUCH_DNS_ENTRY, dns_entry_text(entry));
  }
  list.erase(found);
  return {};
}

base::Result<void> change_server(DnsSettings& settings, const proto::DnsServer& server,
                                 const std::optional<std::string>& typed_domain, bool add) {
  // Without a domain the change concerns the general server list; with one, only the servers kept
  // for that domain.
  if (!typed_domain) {
    return add_or_remove_entry(settings.servers, server, add);
  }
  auto domain = proto::normalize_dns_name(*typed_domain);
  if (!domain) {
    return std::move(domain.error());
  }
  auto entry = std::find_if(settings.domains.begin(), settings.domains.end(),
                            [&](const proto::DomainServers& d) { return d.domain == *domain; });
  if (add) {
    // A new domain entry is created with its first server already in it, so adding never leaves a
    // domain without servers.
    if (entry == settings.domains.end()) {
      settings.domains.push_back({std::move(*domain), {server}});
      return {};
    }
    return add_or_remove_entry(entry->servers, server, true);
  }
  if (entry == settings.domains.end()) {
    return typed_refusal(DOMAIN_HAS_NO_SERVERS, *domain);
  }
  if (auto removed = add_or_remove_entry(entry->servers, server, false); !removed) {
    return removed;
  }
  // Taking the last server away removes the domain entry too: [A] without A drops the domain,
  // while [A, B] without A keeps it with [B]. The iterator entry must not be used after this.
  std::erase_if(settings.domains, [](const proto::DomainServers& d) { return d.servers.empty(); });
  return {};
}

template <class Normalize>
base::Result<void> change_name(std::vector<std::string>& list, std::string_view typed,
                               Normalize normalize, bool add) {
  // Normalizing comes before the search, so a name typed in another spelling still matches the
  // stored one when both normalize to the same text.
  base::Result<std::string> name = normalize(typed);
  if (!name) {
    return std::move(name.error());
  }
  return add_or_remove_entry(list, std::move(*name), add);
}

base::Result<void> add_record(DnsSettings& settings, proto::DnsRecord record) {
  auto name = proto::normalize_dns_name(record.name);
  if (!name) {
    return std::move(name.error());
  }
  // The normalized name is written back before the comparison below, which looks at the whole
  // record.
  record.name = std::move(*name);
  // Names may repeat with other targets; only the same name to the same place is refused.
  if (std::find(settings.records.begin(), settings.records.end(), record) !=
      settings.records.end()) {
    return typed_refusal(DNS_ENTRY_ALREADY_THERE, proto::to_string(record));
  }
  settings.records.push_back(std::move(record));
  return {};
}

base::Result<void> remove_records(DnsSettings& settings, const DnsChange::RemoveRecord& remove) {
  auto name = proto::normalize_dns_name(remove.name);
  if (!name) {
    return std::move(name.error());
  }
  // Without a target every record of the name goes. With records a to X, a to Y and b to X,
  // removing a takes two, and removing a with target X takes one.
  const std::size_t removed = std::erase_if(settings.records, [&](const proto::DnsRecord& r) {
    return r.name == *name && (!remove.target || r.to == *remove.target);
  });
  if (removed == 0) {
    return typed_refusal(NO_SUCH_RECORD);
  }
  return {};
}

base::Result<void> forget_old_domain(DnsSettings& settings, std::string_view typed) {
  auto label = proto::normalize_domain_label(typed);
  if (!label) {
    return std::move(label.error());
  }
  // The typed label is normalized first, and erase_if reports how many entries matched; zero means
  // the label was no earlier domain and becomes a refusal.
  const std::size_t removed = std::erase_if(
      settings.old_domains, [&](const proto::OldDomain& old) { return old.label == *label; });
  if (removed == 0) {
    return typed_refusal(NOT_AN_EARLIER_DOMAIN, *label, proto::PRIVATE_TLD);
  }
  return {};
}

} // namespace

base::Result<proto::DnsSettings> apply_dns_change(proto::DnsSettings settings,
                                                  const DnsChange& change, std::uint64_t now_ms) {
  using Change = DnsChange;
  // The visitor needs a branch for each alternative, all with the same return type. Branches that
  // return {} spell out base::Result<void>, because a lambda cannot deduce a type from empty
  // braces.
  base::Result<void> changed = std::visit(
      base::Overloaded{
          [&](const Change::AddServer& c) {
            return change_server(settings, c.server, c.domain, true);
          },
          [&](const Change::RemoveServer& c) {
            return change_server(settings, c.server, c.domain, false);
          },
          [&](const Change::AddSearch& c) {
            return change_name(settings.search, c.domain, proto::normalize_dns_name, true);
          },
          [&](const Change::RemoveSearch& c) {
            return change_name(settings.search, c.domain, proto::normalize_dns_name, false);
          },
          [&](const Change::AddRecord& c) { return add_record(settings, c.record); },
          [&](const Change::RemoveRecord& c) { return remove_records(settings, c); },
          [&](const Change::Encrypt& c) -> base::Result<void> {
            settings.encrypted = c.on;
            return {};
          },
          [&](const Change::AddList& c) {
            return change_name(settings.lists, c.list, proto::normalize_list_address, true);
          },
          [&](const Change::RemoveList& c) {
            return change_name(settings.lists, c.list, proto::normalize_list_address, false);
          },
          [&](const Change::Allow& c) {
            return change_name(settings.allowed, c.name, proto::normalize_dns_name, true);
          },
          [&](const Change::Disallow& c) {
            return change_name(settings.allowed, c.name, proto::normalize_dns_name, false);
          },
          [&](const Change::Rename& c) -> base::Result<void> {
            // Until a domain has been set, the label derived from the network's name counts as the
            // current one. It is held as a separate string, because settings are moved away in the
            // next call.
            const std::string current =
                settings.domain ? *settings.domain : proto::dns_label_of_name(c.network);
            auto renamed = proto::rename_dns_domain(std::move(settings), current, c.to, now_ms);
            if (!renamed) {
              return std::move(renamed.error());
            }
            // The moved-from settings are filled again only on success. After a failed rename
            // nothing may read them, which holds because the error returns before validation.
            settings = std::move(*renamed);
            return {};
          },
          [&](const Change::ForgetOld& c) { return forget_old_domain(settings, c.label); },
          [&](const Change::OnlyListed& c) -> base::Result<void> {
            settings.only_listed = c.on;
            return {};
          },
      },
      change.value);
  if (!changed) {
    return std::move(changed.error());
  }
  // Each branch checks only its own entry; this last step checks the settings as a whole, so an
  // edit that succeeded by itself can still be refused here.
  return proto::validate_dns_settings(std::move(settings));
}

} // namespace quorvel::mesh
