/*
 * Answers names from the peer map and the network's DNS records, picks name servers for names that
 * go upstream, and decides which addresses may be connected to. classify_name calls
 * lookup_network_name first and turns to choose_upstream_servers only after a NotFound. No state
 * is kept here: the caller passes in the map, the records and the time. Names are compared byte by
 * byte, so both sides must already be in the same form.
 */
#include "quorvel/network/resolver/network_names.h"

#include "quorvel/network/upstream/upstream_race.h"

#include "quorvel/ip/names/private_dns.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/private_tld.h"

#include "quorvel/base/overloaded.h"

#include <algorithm>

namespace quorvel::network {
namespace {

// An empty result covers both a name the map does not handle and NoSuchName, and lets the caller
// go on to the records. NoRecords is an answer in itself and ends the lookup.
std::optional<NameLookup> device_lookup(const proto::PeerMap& map,
                                        const std::optional<base::Ipv4Address>& adapter_range,
                                        std::string_view name, std::uint64_t now_ms) {
  std::optional<ip::NameLookup> found = ip::resolve_private_name(map, adapter_range, name, now_ms);
  if (!found) {
    return std::nullopt;
  }
  return std::visit(
      base::Overloaded{
          [](ip::Addresses& addresses) -> std::optional<NameLookup> {
            return FoundAddresses{std::move(addresses.addresses)};
          },
          [](const ip::NoAddresses&) -> std::optional<NameLookup> { return NoRecords{}; },
          [](const ip::NoSuchName&) -> std::optional<NameLookup> { return std::nullopt; },
      },
      *found);
}

std::optional<base::Ipv4Address> mapped_ipv4(const base::IpAddress& address) {
  const base::IpAddress plain = address.unmapped();
  if (const base::Ipv4Address* v4 = plain.v4()) {
    return *v4;
  }
  return std::nullopt;
}

bool in_block(const base::Ipv4Address& address, std::uint8_t first, std::uint8_t second,
              unsigned bits) {
  const std::uint32_t value = std::uint32_t{address.octets[0]} << 24 |
                              std::uint32_t{address.octets[1]} << 16 |
                              std::uint32_t{address.octets[2]} << 8 | address.octets[3];
  const std::uint32_t block = std::uint32_t{first} << 24 | std::uint32_t{second} << 16;
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (value & mask) == (block & mask);
}

} // namespace

// The size test comes first so that the index of the dot cannot wrap. The dot keeps
// "badexample.com" from counting as under "example.com".
bool lies_under(std::string_view name, std::string_view domain) {
  return name.size() > domain.size() && name.ends_with(domain) &&
         name[name.size() - domain.size() - 1] == '.';
}

bool is_at_or_under(std::string_view name, std::string_view domain) {
  return name == domain || lies_under(name, domain);
}

NameLookup lookup_network_name(const proto::PeerMap& map,
                               const std::optional<base::Ipv4Address>& adapter_ipv4_range,
                               const std::vector<proto::DnsRecord>& records, std::string_view name,
                               std::uint64_t now_ms) {
  // The name may be made to point into this string, so it has to live until the function returns.
  const std::optional<std::string> renamed = ip::rename_old_domain_name(map, name, now_ms);
  if (renamed) {
    name = *renamed;
  }
  if (std::optional<NameLookup> device = device_lookup(map, adapter_ipv4_range, name, now_ms)) {
    return *device;
  }
  const std::optional<AddressTranslation> translation =
      adapter_ipv4_range ? std::optional(AddressTranslation{map.ranges.v4, *adapter_ipv4_range})
                         : std::nullopt;
  std::vector<base::IpAddress> collected;
  for (const proto::DnsRecord& record : records) {
    if (record.name != name) {
      continue;
    }
    // Addresses are collected across records, but the first Machine or Behind record ends the walk
    // and discards them. A Behind record gives NotFound here, which lets classify_name go on to
    // find_behind_target.
    const bool ends_walk = std::visit(
        base::Overloaded{
            [&](const proto::DnsTarget::Address& target) {
              const base::Ipv4Address* v4 = target.address.v4();
              collected.push_back(v4 != nullptr && translation
                                      ? base::IpAddress(translate_ipv4(*v4, *translation))
                                      : target.address);
              return false;
            },
            [](const proto::DnsTarget::Machine&) { return true; },
            [](const proto::DnsTarget::Behind&) { return true; },
        },
        record.to.value);
    if (!ends_walk) {
      continue;
    }
    if (const auto* machine = std::get_if<proto::DnsTarget::Machine>(&record.to.value)) {
      // Machine "nas" on a network labelled "home" is looked up as "nas.home." plus the private
      // label. Only found addresses count; a device with none gives NotFound.
      const std::string device_name =
          machine->name + "." + map.label + "." + std::string(proto::PRIVATE_TLD);
      std::optional<NameLookup> device =
          device_lookup(map, adapter_ipv4_range, device_name, now_ms);
      if (device && std::holds_alternative<FoundAddresses>(*device)) {
        return *device;
      }
    }
    return NotFound{};
  }
  if (collected.empty()) {
    return NotFound{};
  }
  return FoundAddresses{std::move(collected)};
}

// The longest matching domain wins: "a.corp.example.com" takes the entry for "corp.example.com"
// over "example.com". Between equal domains the later entry wins. The flag is true only for the
// servers that stand for all names.
std::optional<ChosenServers> choose_upstream_servers(const proto::DnsSettings& settings,
                                                     std::string_view name) {
  const proto::DomainServers* best = nullptr;
  for (const proto::DomainServers& entry : settings.domains) {
    if (is_at_or_under(name, entry.domain) &&
        (best == nullptr || entry.domain.size() >= best->domain.size())) {
      best = &entry;
    }
  }
  if (best != nullptr) {
    return ChosenServers{best->servers, false};
  }
  if (!settings.servers.empty()) {
    return ChosenServers{settings.servers, true};
  }
  return std::nullopt;
}

bool is_connectable_address(const base::IpAddress& address) {
  if (std::optional<base::Ipv4Address> v4 = mapped_ipv4(address)) {
    const std::uint8_t first = v4->octets[0];
    return first != 0 && first != 127 && first < 224 && !in_block(*v4, 169, 254, 16);
  }
  const base::Ipv6Address& v6 = *address.v6();
  if (address.is_unspecified() || address.is_loopback()) {
    return false;
  }
  // The mask keeps the top two bits of the second octet, which makes this fe80::/10: febf::
  // matches and fec0:: does not.
  const bool link_local = v6.octets[0] == 0xfe && (v6.octets[1] & 0xc0) == 0x80;
  const bool multicast = v6.octets[0] == 0xff;
  return !link_local && !multicast;
}

bool is_usable_web_address(const base::IpAddress& address) {
  if (!is_connectable_address(address) || proto::reserved_network_reason(address)) {
    return false;
  }
  if (std::optional<base::Ipv4Address> v4 = mapped_ipv4(address)) {
    if (in_block(*v4, 10, 0, 8) || in_block(*v4, 100, 64, 10) || in_block(*v4, 172, 16, 12) ||
        in_block(*v4, 192, 168, 16)) {
      return false;
    }
    if (address.is_v4()) {
      return true;
    }
  }
  // fc00::/7, IPv4-mapped addresses included (they never are).
  return (address.octets()[0] & 0xfe) != 0xfc;
}

} // namespace quorvel::network
