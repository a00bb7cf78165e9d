/*
 * Compares two versions of a network's DNS settings. One function refuses newly added records that
 * clash with a device's name or lead to a machine that is not there; the other turns the
 * difference into one text per change. List entries are matched by equality, so an edited entry
 * counts as one added and one removed. Both functions work purely on their arguments and leave the
 * store alone.
 */
#include "quorvel/control/networks/store/dns_changes.h"

#include "quorvel/proto/dns_label.h"
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/dns_server.h"
#include "quorvel/proto/private_tld.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

template <class T> bool holds(const std::vector<T>& items, const T& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The additions to a list in its new order, then the removals in its old order.
template <class T, class Text>
void describe_list(std::vector<std::string>& texts, std::string_view kind,
                   const std::vector<T>& stored, const std::vector<T>& updated, Text text_of) {
  // With stored {a, b} and updated {b, c}, this loop reports c and the next one reports a, while b
  // gives no text. A new order or a repeated item gives no text here either;
  // describe_dns_settings_change catches that at its end.
  for (const T& item : updated) {
    if (!holds(stored, item)) {
      // fmt::runtime skips the compile-time check of the format, so the wording must take exactly
      // these arguments: the kind first, then the item.
      texts.push_back(fmt::format(fmt::runtime(ITEM_ADDED), kind, text_of(item)));
    }
  }
  for (const T& item : stored) {
    if (!holds(updated, item)) {
      texts.push_back(fmt::format(fmt::runtime(ITEM_REMOVED), kind, text_of(item)));
    }
  }
}

std::string same_text(const std::string& text) {
  return text;
}

// Each domain's servers one by one, as (server, domain).
std::vector<std::pair<proto::DnsServer, std::string>>
servers_of_domains(const std::vector<proto::DomainServers>& domains) {
  // A domain "corp" with servers s1 and s2 gives (s1, corp) and (s2, corp), so a single server
  // moved in or out shows as its own change. A domain without servers gives no pair.
  std::vector<std::pair<proto::DnsServer, std::string>> servers;
  for (const proto::DomainServers& domain : domains) {
    for (const proto::DnsServer& server : domain.servers) {
      servers.emplace_back(server, domain.domain);
    }
  }
  return servers;
}

// Only the label reaches the text, so two old domains with the same label look the same to
// describe_list.
std::vector<std::string> old_domain_texts(const std::vector<proto::OldDomain>& old_domains) {
  std::vector<std::string> texts;
  for (const proto::OldDomain& old : old_domains) {
    texts.push_back(fmt::format("{}.{}", old.label, proto::PRIVATE_TLD));
  }
  return texts;
}

// The machine a record leads to, when it leads to one or to a host behind one.
const std::string* machine_of(const proto::DnsTarget& target) {
  using T = proto::DnsTarget;
  // The pointer leads into the target that was passed in and must not outlive it. Null stands for
  // a plain address. The cast is needed because std::visit wants the same return type from each
  // lambda.
  return std::visit(base::Overloaded{
                        [](const T::Machine& machine) { return &machine.name; },
                        [](const T::Behind& behind) { return &behind.machine; },
                        [](const T::Address&) { return static_cast<const std::string*>(nullptr); },
                    },
                    target.value);
}

} // namespace

// A domain that was set wins. Without one the label is made from the network's name, so it changes
// when the network is renamed.
std::string current_domain_label(const proto::DnsSettings& settings,
                                 std::string_view network_name) {
  if (settings.domain) {
    return *settings.domain;
  }
  return proto::dns_label_of_name(network_name);
}

// Stops at the first refused record. Records that are already stored are skipped, so an old record
// does not block a change when a device has since taken its name or its machine has gone.
base::Result<void> check_added_dns_records(const proto::DnsSettings& updated,
                                           const proto::DnsSettings& stored,
                                           std::span<const proto::Device> devices) {
  for (const proto::DnsRecord& record : updated.records) {
    if (holds(stored.records, record)) {
      continue;
    }
    if (proto::is_private_name(record.name)) {
      // The first label is compared with the device names exactly: "nas.home.example" gives "nas".
      // A name without a dot is taken whole, because find then returns npos.
      const std::string_view first = std::string_view(record.name).substr(0, record.name.find('.'));
      const bool taken =
          std::any_of(devices.begin(), devices.end(),
                      [&](const proto::Device& device) { return device.name == first; });
      if (taken) {
        return base::refusal(base::ErrorKind::InvalidInput, NAME_OF_A_DEVICE, record.name);
      }
    }
    if (const std::string* machine = machine_of(record.to)) {
      // For a host behind a machine it is the machine in front that must exist. Client devices do
      // not count as machines here, even when the name fits.
      const bool known =
          std::any_of(devices.begin(), devices.end(), [&](const proto::Device& device) {
            return device.name == *machine && device.kind != proto::DeviceKind::Client;
          });
      if (!known) {
        return base::refusal(base::ErrorKind::InvalidInput, NO_MACHINE_CALLED, *machine);
      }
    }
  }
  return {};
}

// Returns the texts in a fixed order, kind by kind, and an empty list when the settings are the
// same.
std::vector<std::string> describe_dns_settings_change(const proto::DnsSettings& stored,
                                                      const proto::DnsSettings& updated) {
  std::vector<std::string> texts;
  describe_list(texts, DNS_SERVER_ITEM, stored.servers, updated.servers, proto::format_dns_server);
  // These use the same kind as the plain servers above; the domain inside the item's text tells
  // them apart.
  describe_list(texts, DNS_SERVER_ITEM, servers_of_domains(stored.domains),
                servers_of_domains(updated.domains),
                [](const std::pair<proto::DnsServer, std::string>& server) {
                  return fmt::format(fmt::runtime(SERVER_FOR_DOMAIN),
                                     proto::format_dns_server(server.first), server.second);
                });
  describe_list(texts, SEARCH_DOMAIN_ITEM, stored.search, updated.search, same_text);
  describe_list(texts, DNS_RECORD_ITEM, stored.records, updated.records,
                [](const proto::DnsRecord& record) { return proto::to_string(record); });
  describe_list(texts, BLOCK_LIST_ITEM, stored.lists, updated.lists, same_text);
  describe_list(texts, NEVER_BLOCKED_ITEM, stored.allowed, updated.allowed, same_text);
  if (stored.encrypted != updated.encrypted) {
    texts.emplace_back(updated.encrypted ? ENCRYPTION_REQUIRED : ENCRYPTION_NOT_REQUIRED);
  }
  if (stored.only_listed != updated.only_listed) {
    texts.emplace_back(updated.only_listed ? ONLY_LISTED_ON : ONLY_LISTED_OFF);
  }
  if (stored.domain != updated.domain) {
    if (updated.domain) {
      texts.push_back(
          fmt::format(fmt::runtime(DOMAIN_RENAMED), *updated.domain, proto::PRIVATE_TLD));
    } else {
      texts.emplace_back(DOMAIN_FOLLOWS_NAME);
    }
  }
  describe_list(texts, EARLIER_DOMAIN_ITEM, old_domain_texts(stored.old_domains),
                old_domain_texts(updated.old_domains), same_text);
  // Reached with no text when, for example, a list only changed its order. The settings then still
  // differ, and a single general text keeps the change from passing unnoticed.
  if (texts.empty()) {
    // Whether the settings were read from an older program's form is no change of them.
    proto::DnsSettings compared = updated;
    compared.older = stored.older;
    if (compared != stored) {
      texts.emplace_back(ORDER_CHANGED);
    }
  }
  return texts;
}

} // namespace quorvel::control
