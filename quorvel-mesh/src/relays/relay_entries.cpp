/*
 * Turns relay entries typed as a url, with an optional access key after '#', into relay configs.
 * An entry is trimmed, split, and then checked step by step, with a separate error text for each
 * kind of mistake. The error texts are given the url part, not the key.
 */
#include "quorvel/mesh/relays/relay_entries.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/base/ip_address.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::mesh {
namespace {

// Plain ASCII ranges, so the result does not change with the locale.
bool is_key_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A relay on this machine may take a key over plain http: nothing leaves the machine.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost") {
    return true;
  }
  auto address = base::IpAddress::parse(host);
  return address && address->is_loopback();
}

base::Error invalid(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::InvalidInput);
}

} // namespace

// Splits at the first '#': "url#a#b" gives the key "a#b", which parse_relay_entry then refuses for
// its '#'. Both views point into `entry`, so its text must outlive the result.
RelayEntryText split_relay_entry(std::string_view entry) {
  std::string_view trimmed = proto::trim_white_space(entry);
  std::size_t hash = trimmed.find('#');
  if (hash == std::string_view::npos) {
    return {trimmed, {}};
  }
  return {trimmed.substr(0, hash), trimmed.substr(hash + 1)};
}

base::Result<transport::RelayConfig> parse_relay_entry(std::string_view entry) {
  std::string_view trimmed = proto::trim_white_space(entry);
  RelayEntryText parts = split_relay_entry(trimmed);
  // Checked on the whole text: "url#key#" names a missing key too, not a bad key.
  if (trimmed.ends_with('#')) {
    return invalid(fmt::format(fmt::runtime(RELAY_KEY_MISSING_TEXT), parts.url));
  }
  auto url = transport::RelayUrl::parse(parts.url);
  if (!url) {
    return std::move(url.error()).context(fmt::runtime(INVALID_RELAY_URL_TEXT), parts.url);
  }
  transport::RelayConfig config = transport::relay_config(std::move(*url));
  // Entries without a key return here, so the https rule below applies only when there is a key to
  // send.
  if (parts.key.empty()) {
    return config;
  }
  if (!std::ranges::all_of(parts.key, is_key_character)) {
    return invalid(fmt::format(fmt::runtime(RELAY_KEY_CHARACTERS_TEXT), parts.url));
  }
  if (!config.url.secure() && !is_loopback_host(config.url.host())) {
    return invalid(fmt::format(fmt::runtime(RELAY_KEY_NEEDS_HTTPS_TEXT), parts.url));
  }
  config.access_key = std::string(parts.key);
  return config;
}

base::Result<std::vector<transport::RelayConfig>>
parse_relay_entries(const std::vector<std::string>& entries) {
  std::vector<transport::RelayConfig> configs;
  configs.reserve(entries.size());
  for (const std::string& entry : entries) {
    auto config = parse_relay_entry(entry);
    // One bad entry fails the whole list; the entries parsed before it are discarded.
    if (!config) {
      return std::move(config.error());
    }
    configs.push_back(std::move(*config));
  }
  return configs;
}

} // namespace quorvel::mesh
