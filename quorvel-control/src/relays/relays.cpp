#include "quorvel/control/relays/relays.h"

#include "quorvel/control/store/settings.h"

#include "store/sqlite_connection.h"

#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/typed_text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvel::control {
namespace {

using detail::Row;

constexpr std::string_view RELAYS_KEY = "relays";

std::string relay_text(std::span<const std::string> urls) {
  return fmt::format("{}", fmt::join(urls, "\n"));
}

base::Result<NetworkRelaysRow> read_network_relays_row(const Row& row) {
  base::Result<std::string> name = row.text(0);
  if (!name) {
    return std::move(name.error());
  }
  base::Result<std::string> relays = row.text(1);
  if (!relays) {
    return std::move(relays.error());
  }
  base::Result<bool> fallback = row.flag(2);
  if (!fallback) {
    return std::move(fallback.error());
  }
  return NetworkRelaysRow{std::move(*name), relay_lines(*relays), *fallback};
}

} // namespace

std::vector<std::string> relay_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = proto::trim_white_space(text.substr(0, end));
    if (!line.empty()) {
      lines.emplace_back(line);
    }
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

base::Result<std::int64_t> set_relay_urls(Store& store, std::span<const std::string> urls) {
  return put_setting(store, RELAYS_KEY, relay_text(urls));
}

base::Result<void> set_network_relays(Store& store, std::string_view network,
                                      std::span<const std::string> urls, bool fallback) {
  base::Result<std::int64_t> changed =
      store.connection()
          .query("UPDATE networks SET relays = ?2, relay_fallback = ?3 WHERE id = ?1", network,
                 relay_text(urls), fallback && !urls.empty())
          .run();
  if (!changed) {
    return std::move(changed.error());
  }
  if (*changed == 0) {
    return StoreError::not_found(MISSING_NETWORK, network).to_error();
  }
  return {};
}

base::Result<std::vector<std::string>> get_relay_urls(Store& store) {
  base::Result<std::optional<std::string>> value = get_setting(store, RELAYS_KEY);
  if (!value) {
    return std::move(value.error());
  }
  return value->has_value() ? relay_lines(**value) : std::vector<std::string>{};
}

base::Result<NetworkRelaysRow> get_network_relays(Store& store, std::string_view network) {
  return store.connection()
      .query("SELECT name, relays, relay_fallback FROM networks WHERE id = ?1", network)
      .one(read_network_relays_row);
}

base::Result<std::vector<NetworkRelaysRow>> list_network_relays(Store& store) {
  return store.connection()
      .query("SELECT name, relays, relay_fallback FROM networks WHERE relays != '' ORDER BY name")
      .all(read_network_relays_row);
}

base::Result<std::vector<std::vector<std::string>>> list_relay_lists(Store& store) {
  return store.connection()
      .query("SELECT DISTINCT relays FROM networks WHERE relays != '' ORDER BY relays")
      .all([](const Row& row) -> base::Result<std::vector<std::string>> {
        base::Result<std::string> relays = row.text(0);
        if (!relays) {
          return std::move(relays.error());
        }
        return relay_lines(*relays);
      });
}

base::Result<std::vector<std::string>> list_other_networks_relays(Store& store,
                                                                  std::string_view network) {
  base::Result<std::vector<std::string>> texts =
      store.connection()
          .query("SELECT relays FROM networks WHERE relays != '' AND id != ?1", network)
          .all(detail::read_text_column<0>);
  if (!texts) {
    return texts;
  }
  std::vector<std::string> entries;
  for (const std::string& text : *texts) {
    for (std::string& line : relay_lines(text)) {
      entries.push_back(std::move(line));
    }
  }
  return entries;
}

} // namespace quorvel::control
