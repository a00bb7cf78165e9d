#include "quorvel/control/relays/relay_checks.h"

#include "program/control_log.h"

#include "quorvel/control/relays/own_relays.h"
#include "quorvel/control/relays/relays.h"

#include "quorvel/mesh/relays/relay_entries.h"

#include "quorvel/transport/addresses/relay_url.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::control {
namespace {

bool on_this_machine(const transport::RelayUrl& url) {
  std::string_view host = url.host();
  return host.starts_with("127.") || host == "::1" || host == "[::1]" || host == "localhost";
}

} // namespace

std::vector<std::string> strip_relay_url_keys(const std::vector<std::string>& entries) {
  std::vector<std::string> stripped;
  for (const std::string& entry : entries) {
    stripped.push_back(entry.substr(0, entry.find('#')));
  }
  return stripped;
}

std::optional<std::string> check_relay_urls(Store& store, std::string_view network,
                                            const std::vector<std::string>& entries) {
  if (entries.size() > MAX_NETWORK_RELAYS) {
    return fmt::format(TOO_MANY_NETWORK_RELAYS, MAX_NETWORK_RELAYS);
  }
  if (std::ranges::any_of(
          entries, [](const std::string& entry) { return entry.size() > MAX_RELAY_ENTRY_BYTES; })) {
    return std::string(RELAY_ENTRY_TOO_LONG);
  }
  for (const std::string& entry : entries) {
    if (auto read = mesh::parse_relay_entry(entry); !read) {
      return read.error().chain_text();
    }
    auto url = transport::RelayUrl::parse(mesh::split_relay_entry(entry).url);
    if (!url) {
      return url.error().chain_text();
    }
    if (!url->secure() && !on_this_machine(*url)) {
      return fmt::format(RELAY_NEEDS_HTTPS, mesh::split_relay_entry(entry).url);
    }
  }
  auto own = get_relay_urls(store);
  auto others = own ? list_other_networks_relays(store, network) : own.error();
  if (!own || !others) {
    const base::Error& error = own ? others.error() : own.error();
    control_logger().warn("{}", error.chain_text());
    return std::string(CONTROL_STORAGE_ERROR);
  }
  // An empty list means the public default relays, of which there are none built in.
  for (const std::string& entry : entries) {
    const std::optional<std::string> key = relay_address_key(entry);
    if (!key) {
      continue;
    }
    for (const std::string& relay : *own) {
      if (key == relay_address_key(relay)) {
        return fmt::format(RELAY_IS_THE_CONTROL_PLANES, strip_relay_url_keys({entry}).front());
      }
    }
    for (const std::string& other : *others) {
      if (key == relay_address_key(other) &&
          mesh::split_relay_entry(entry).key != mesh::split_relay_entry(other).key) {
        return fmt::format(RELAY_KEY_DIFFERS, strip_relay_url_keys({entry}).front());
      }
    }
  }
  return std::nullopt;
}

} // namespace quorvel::control
