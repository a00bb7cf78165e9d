#include "quorvel/control/relays/own_relays.h"

#include "quorvel/control/relays/relays.h"

#include "quorvel/mesh/relays/relay_entries.h"

#include "quorvel/transport/addresses/relay_url.h"

#include <fmt/format.h>

#include <set>
#include <utility>

namespace quorvel::control {

std::optional<std::string> relay_address_key(std::string_view text) {
  base::Result<transport::RelayUrl> url =
      transport::RelayUrl::parse(mesh::split_relay_entry(text).url);
  if (!url) {
    return std::nullopt;
  }
  // The reader gives the scheme by `secure`, the host in lower case and the default port when
  // none is written; a name's trailing dot is the same name.
  std::string_view host = url->host();
  if (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  if (host.empty()) {
    return std::nullopt;
  }
  const bool address_v6 = host.find(':') != std::string_view::npos;
  return fmt::format("{}://{}{}{}:{}{}", url->secure() ? "https" : "http", address_v6 ? "[" : "",
                     host, address_v6 ? "]" : "", url->port(), url->path());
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
