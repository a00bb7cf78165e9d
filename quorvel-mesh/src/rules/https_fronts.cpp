/*
 * Checks HTTPS fronts and turns the typed target of each into a port, a socket address or a host
 * name with port. parse_front_target reads one target, check_front adds the checks of the optional
 * name and Host header, and check_https_fronts applies both to a whole list together with its
 * limits and its ban on duplicates. Every refusal is returned as an error, and the first one found
 * ends the check.
 */
#include "quorvel/mesh/rules/https_fronts.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/code_points.h"
#include "rules/id_hash.h"
#include "rules/refusal.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace quorvel::mesh {
namespace {

constexpr std::string_view PLAIN_HTTP = "http://";

// Labels of 1 to 63 characters of a-z, 0-9 and "-", separated by dots, 253 at most in all.
bool is_front_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_FRONT_TEXT_CHARS) {
    return false;
  }
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      // An empty label: a leading dot or two dots in a row. A trailing dot is caught by the final
      // return, where `label` is 0 again.
      if (label == 0) {
        return false;
      }
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed || ++label > MAX_FRONT_LABEL_CHARS) {
      return false;
    }
  }
  return label > 0;
}

bool is_host_header(std::string_view host) {
  // Printable ASCII without the space, so no control character or line break can get into the
  // header. A colon is allowed, which lets a port stand in it.
  return !host.empty() && host.size() <= MAX_FRONT_TEXT_CHARS &&
         std::all_of(host.begin(), host.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// Decimal digits that fit 16 bits; nothing for anything else, a number too large included.
std::optional<std::uint16_t> port_digits(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops quietly at the first other character, so the end is compared as well: "80a"
  // parses as 80 but is refused.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return port;
}

bool passes_nowhere(const proto::IpAddress& address) {
  if (const auto* v4 = address.v4()) {
    const bool unspecified = v4->octets == std::array<std::uint8_t, 4>{};
    // Keeping the upper four bits matches first octets 224 to 239, the IPv4 multicast range. For
    // IPv6, a first byte of 0xff marks multicast.
    return unspecified || (v4->octets[0] & 0xf0) == 224;
  }
  const auto& v6 = address.v6()->octets;
  return v6 == std::array<std::uint8_t, 16>{} || v6[0] == 0xff;
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  // Counts code points, not bytes, so text outside ASCII is not held to a shorter limit.
  base::for_each_code_point(text, [&count](char32_t) { ++count; });
  return count;
}

// An IP address alone, or an IPv6 address in brackets without its port.
bool is_address_without_port(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    const auto inner = proto::IpAddress::parse(text.substr(1, text.size() - 2));
    return inner && inner->is_v6();
  }
  return proto::IpAddress::parse(text).has_value();
}

} // namespace

base::Result<FrontTarget> parse_front_target(std::string_view to) {
  std::string_view text = proto::trim_white_space(to);
  if (text.starts_with(PLAIN_HTTP)) {
    text.remove_prefix(PLAIN_HTTP.size());
  }
  while (text.ends_with('/')) {
    text.remove_suffix(1);
  }
  if (character_count(text) > MAX_FRONT_TEXT_CHARS) {
    return detail::typed_refusal(FRONT_ADDRESS_TOO_LONG);
  }
  // from_chars takes no plus sign, so one is removed first and "+80" reads as port 80. The later
  // forms still see the text with its sign.
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  // A number over 65535 is no port here and falls through to the later forms.
  if (const auto port = port_digits(digits)) {
    if (*port == 0) {
      return detail::typed_refusal(FRONT_PORT_ZERO);
    }
    return FrontTarget{FrontTarget::PortOnly{*port}};
  }
  if (const auto at = proto::SocketAddress::parse(text)) {
    if (at->port == 0) {
      return detail::typed_refusal(FRONT_PORT_ZERO);
    }
    if (passes_nowhere(at->ip)) {
      return detail::typed_refusal(FRONT_NO_ADDRESS, at->ip.to_string());
    }
    return FrontTarget{FrontTarget::SocketAddress{*at}};
  }
  // Has to come before the split at the last colon, which would cut "::1" into host ":" and port
  // "1" and blame the name, not the missing port.
  if (is_address_without_port(text)) {
    return detail::typed_refusal(FRONT_NEEDS_PORT, text);
  }
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    const std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    // The port is judged before the name, so "box:80/a" is refused for "80/a": only slashes at the
    // very end were removed.
    const auto port = port_digits(port_text);
    if (!port) {
      return detail::typed_refusal(FRONT_NOT_A_PORT, port_text);
    }
    // Port 0 is refused as for an address, so every target that passes has a port.
    if (*port == 0) {
      return detail::typed_refusal(FRONT_PORT_ZERO);
    }
    if (!is_front_name(host)) {
      return detail::typed_refusal(FRONT_NOT_A_NAME, host);
    }
    return FrontTarget{FrontTarget::HostAndPort{std::string(host), *port}};
  }
  return detail::typed_refusal(FRONT_NOT_A_TARGET, text);
}

base::Result<FrontTarget> check_front(const proto::Front& front) {
  if (front.name && !is_front_name(*front.name)) {
    return detail::typed_refusal(FRONT_NOT_A_NAME, *front.name);
  }
  if (front.host && !is_host_header(*front.host)) {
    return detail::typed_refusal(FRONT_NOT_A_HOST_HEADER, *front.host);
  }
  return parse_front_target(front.to);
}

base::Result<void> check_https_fronts(std::span<const MachineFront> fronts) {
  // Checked first, so an overlong list is refused before any entry is parsed.
  if (fronts.size() > MAX_HTTPS_FRONTS) {
    return detail::typed_refusal(TOO_MANY_HTTPS_FRONTS, MAX_HTTPS_FRONTS);
  }
  std::unordered_map<EndpointId, std::size_t, detail::IdHash> per_machine;
  // Counted in full beforehand, so the limit below is judged on a machine's total and not on the
  // entries seen so far.
  for (const MachineFront& entry : fronts) {
    ++per_machine[entry.machine];
  }
  std::set<std::pair<EndpointId, std::optional<std::string>>> served;
  for (const MachineFront& entry : fronts) {
    auto target = check_front(entry.front);
    if (!target) {
      return std::move(target.error());
    }
    // A named host is a valid target for check_front, but not in this list.
    if (std::holds_alternative<FrontTarget::HostAndPort>(target->value)) {
      return detail::typed_refusal(FRONT_NAME_FOR_ADMINISTRATOR);
    }
    // A missing name is part of the key too, so a machine can have one front under its own name
    // and a second such front counts as a duplicate.
    if (!served.emplace(entry.machine, entry.front.name).second) {
      return detail::typed_refusal(FRONT_SERVED_TWICE,
                                   entry.front.name.value_or(std::string(FRONT_OWN_NAME)));
    }
    if (per_machine[entry.machine] > MAX_HTTPS_FRONTS_PER_MACHINE) {
      return detail::typed_refusal(TOO_MANY_HTTPS_FRONTS_ON_MACHINE, MAX_HTTPS_FRONTS_PER_MACHINE);
    }
  }
  return {};
}

// Gives text such as "files -> 8080 (Host: a.example)". The target is shown as it was typed, not
// in its parsed form.
std::string describe_served_front(const proto::Front& front) {
  std::string text = front.name ? *front.name : std::string(FRONT_OWN_NAME);
  text += " -> " + front.to;
  if (front.host) {
    text += " (Host: " + *front.host + ")";
  }
  return text;
}

} // namespace quorvel::mesh
