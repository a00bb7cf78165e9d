#include "quorvel/control/relays/own_relays.h"

#include "quorvel/control/relays/relays.h"

#include "quorvel/proto/typed_text.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

namespace quorvel::control {
namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return 80;
  }
  if (scheme == "https" || scheme == "wss") {
    return 443;
  }
  if (scheme == "ftp") {
    return 21;
  }
  return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

} // namespace

std::optional<std::string> relay_address_key(std::string_view text) {
  std::string_view address = proto::trim_white_space(text);
  address = address.substr(0, address.find('#'));
  auto url = boost::urls::parse_absolute_uri(address);
  if (!url || !url->has_authority() || url->encoded_host().empty()) {
    return std::nullopt;
  }
  std::optional<std::uint16_t> port;
  if (url->has_port() && !url->port().empty()) {
    port = url->port_number();
  } else {
    port = default_port(ascii_lower(url->scheme()));
  }
  if (!port) {
    return std::nullopt;
  }
  return ascii_lower(url->encoded_host()) + ":" + std::to_string(*port);
}

base::Result<std::vector<std::vector<std::string>>>
list_network_own_relays(Store& store, std::span<const std::string> default_relays) {
  base::Result<std::vector<std::vector<std::string>>> lists = list_relay_lists(store);
  if (!lists) {
    return std::move(lists.error());
  }
  base::Result<std::vector<std::string>> own = get_relay_urls(store);
  if (!own) {
    return std::move(own.error());
  }
  std::set<std::string> taken;
  const std::span<const std::string> own_relays =
      own->empty() ? default_relays : std::span<const std::string>(*own);
  for (const std::string& relay : own_relays) {
    if (std::optional<std::string> key = relay_address_key(relay)) {
      taken.insert(std::move(*key));
    }
  }
  std::vector<std::vector<std::string>> entries;
  for (const std::vector<std::string>& list : *lists) {
    for (const std::string& relay : list) {
      std::optional<std::string> key = relay_address_key(relay);
      if (key && taken.insert(*key).second) {
        entries.push_back({relay});
      }
    }
  }
  return entries;
}

} // namespace quorvel::control
