#pragma once
// The person's preferences as the App holds them (the record behind preferences.toml).

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quorvel::desktop {

struct WebsiteChoice {
  std::string control;
  std::string address;
  friend bool operator==(const WebsiteChoice&, const WebsiteChoice&) = default;
};

struct Prefs {
  bool keep_running = true;
  bool keep_running_chosen = false;
  bool notify = false;
  std::optional<std::string> private_network;
  std::optional<WebsiteChoice> website;
  std::map<std::string, std::uint64_t> activity_cleared;
  // Percent.
  std::uint16_t text_size = 100;
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

} // namespace quorvel::desktop
