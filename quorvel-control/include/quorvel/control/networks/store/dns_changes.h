#pragma once
// Changes of a network's DNS settings as the control plane checks and records them, whoever
// asks for them: a device over the DNS settings protocol, the signed rules, the command line.
//
// The renaming of the network's domain itself is `proto::rename_dns_domain`, with
// `proto::normalize_domain_label` and `proto::move_name_to_domain` as its steps: the app
// renames with the same rules, so they live beside the settings' checks. The label it is
// given as the current one is `current_domain_label`.
//
// Nothing here touches the store; refusals are texts for people (kind InvalidInput).

#include "quorvel/proto/device.h"
#include "quorvel/proto/dns_settings.h"

#include "quorvel/base/error.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

// Refusals of `check_added_dns_records`: with the record's name, with the machine's name.
inline constexpr std::string_view NAME_OF_A_DEVICE = "{} is already the name of a device";
inline constexpr std::string_view NO_MACHINE_CALLED = "there is no machine called {}";

// The change texts of `describe_dns_settings_change`. An item added or removed, with the kind
// of item and its text.
inline constexpr std::string_view ITEM_ADDED = "added {} {}";
inline constexpr std::string_view ITEM_REMOVED = "removed {} {}";
inline constexpr std::string_view DNS_SERVER_ITEM = "DNS server";
inline constexpr std::string_view SEARCH_DOMAIN_ITEM = "search domain";
inline constexpr std::string_view DNS_RECORD_ITEM = "DNS record";
inline constexpr std::string_view BLOCK_LIST_ITEM = "block list";
inline constexpr std::string_view NEVER_BLOCKED_ITEM = "name that is never blocked";
inline constexpr std::string_view EARLIER_DOMAIN_ITEM = "earlier domain that keeps working";
// A server of one domain: the server's text and the domain.
inline constexpr std::string_view SERVER_FOR_DOMAIN = "{} for {}";
inline constexpr std::string_view ENCRYPTION_REQUIRED = "required encrypted DNS";
inline constexpr std::string_view ENCRYPTION_NOT_REQUIRED = "no longer required encrypted DNS";
inline constexpr std::string_view ONLY_LISTED_ON =
    "let computers keep their own DNS servers for names that the network does not list";
inline constexpr std::string_view ONLY_LISTED_OFF =
    "let the network's DNS servers replace those of the computers";
inline constexpr std::string_view DOMAIN_FOLLOWS_NAME =
    "let the network's domain follow its name again";
// With the new label and `proto::PRIVATE_TLD`.
inline constexpr std::string_view DOMAIN_RENAMED = "renamed the network's domain to {}.{}";
inline constexpr std::string_view ORDER_CHANGED =
    "changed the order of DNS servers or search domains";

// The label of the network's domain: the one the settings name, else the label made from the
// network's name (`proto::dns_label_of_name`).
std::string current_domain_label(const proto::DnsSettings& settings, std::string_view network_name);

// Whether the records of `updated` that `stored` does not hold unchanged may be added in a
// network with `devices`: a private name (one ending in `proto::PRIVATE_TLD`) whose first label
// is a device's name, exactly, is refused with `NAME_OF_A_DEVICE`; a record that leads to a
// machine, or to a host behind one, needs a device of exactly that name that is not a client
// (`NO_MACHINE_CALLED`). The first refusal in record order is the answer.
base::Result<void> check_added_dns_records(const proto::DnsSettings& updated,
                                           const proto::DnsSettings& stored,
                                           std::span<const proto::Device> devices);

// What changed from `stored` to `updated`, as activity texts in a fixed order: servers, the
// servers of each domain, search domains, records, block lists, never-blocked names (each
// first what was added, in the new order, then what was removed, in the old order), then
// encryption, the only-listed mode, the domain and the earlier domains. A change of order
// alone is the one text `ORDER_CHANGED`; equal settings (`older` aside) give none.
std::vector<std::string> describe_dns_settings_change(const proto::DnsSettings& stored,
                                                      const proto::DnsSettings& updated);

} // namespace quorvel::control
