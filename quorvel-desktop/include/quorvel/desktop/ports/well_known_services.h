#pragma once
// The services that usually listen on a machine's port, so that people see "PostgreSQL"
// rather than a bare 5432: the titles of forwarded ports, whether they open in a browser, and
// the quick-pick buttons of the open-a-port form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop::ports {

// The name of the service on `port`, or none for a port not known.
std::optional<std::string_view> service_name(std::uint16_t port);

// Whether a row of `port` gets a browser button: every port but the known ones that serve no
// web pages.
bool opens_in_browser(std::uint16_t port);

// "https" for 443 and 8443, "http" for every other port.
std::string_view browser_scheme(std::uint16_t port);

// "{service} of {where}, port {port}", or "Port {port} of {where}" for a port not known.
std::string port_row_title(std::uint16_t port, std::string_view where);

// The port in decimal, a blank and its service name when it has one.
std::string quick_pick_label(std::uint16_t port);

inline constexpr std::size_t QUICK_PICKS_SHOWN = 6;

// The first six of `ports` as buttons in a wrapped row; a click replaces `port_text` with the
// port in decimal. Window thread only, while a frame is being built.
void show_port_quick_picks(std::span<const std::uint16_t> ports, std::string& port_text);

} // namespace quorvel::desktop::ports
