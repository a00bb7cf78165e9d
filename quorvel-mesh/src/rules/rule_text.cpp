/*
 * Reads the texts that people type for the sides of rules, email addresses, ports and permissions,
 * and writes rules back as text. The parsers trim their input and answer bad text with a typed
 * refusal; port and permission lists share one splitter. The matching of a side against a device
 * is here too, and so are the checks of a finished access rule and of a network's ranges.
 */
#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/escaped_text.h"
#include "quorvel/proto/address.h"
#include "quorvel/proto/typed_text.h"
#include "rules/refusal.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace quorvel::mesh {
namespace {

constexpr std::string_view TAG_PREFIX = "tag:";
constexpr std::string_view USER_PREFIX = "user:";
constexpr std::string_view ROLE_PREFIX = "role:";
constexpr std::string_view DEVICE_PREFIX = "device:";
constexpr std::string_view ADMIN_WORD = "admin";
constexpr std::string_view MEMBER_WORD = "member";

// Calls `read` with each piece of `list` between commas, trimmed, skipping empty pieces; the
// first refusal ends the reading.
template <class Read> base::Result<void> read_list_pieces(std::string_view list, Read read) {
  while (true) {
    // Without a further comma, `comma` is npos and the piece runs to the end, so the last piece is
    // read before the loop returns. "80, ,443" gives "80" and "443".
    const std::size_t comma = list.find(',');
    const std::string_view piece = proto::trim_white_space(list.substr(0, comma));
    if (!piece.empty()) {
      if (auto got = read(piece); !got) {
        return got;
      }
    }
    if (comma == std::string_view::npos) {
      return {};
    }
    list.remove_prefix(comma + 1);
  }
}

// Upper-case letters fail, as do the bytes of non-ASCII characters, so names and tags are plain
// lower-case ASCII.
bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace

// A leading dash is allowed here, while `is_tag` refuses it.
bool is_device_name(std::string_view name) {
  return !name.empty() && name.size() <= MAX_DEVICE_NAME_BYTES &&
         std::all_of(name.begin(), name.end(), is_name_byte);
}

bool is_tag(std::string_view tag) {
  return !tag.empty() && tag.size() <= MAX_TAG_BYTES && tag.front() != '-' &&
         std::all_of(tag.begin(), tag.end(), is_name_byte);
}

// A text without a known prefix is taken as a device name, so "laptop" and "device:laptop" mean
// the same. The prefixes are case-sensitive: "Tag:web" falls through to the device name and is
// refused there, as neither a capital nor a colon is a name byte.
base::Result<proto::Selector> parse_rule_principal(std::string_view text) {
  using proto::Selector;
  text = proto::trim_white_space(text);
  if (text == "*") {
    return Selector{Selector::Any{}};
  }
  if (text.starts_with(TAG_PREFIX)) {
    const std::string_view tag = text.substr(TAG_PREFIX.size());
    if (!is_tag(tag)) {
      return detail::typed_refusal(INVALID_TAG, tag);
    }
    return Selector{Selector::Tag{std::string(tag)}};
  }
  if (text.starts_with(USER_PREFIX)) {
    auto email = parse_email_address(text.substr(USER_PREFIX.size()));
    if (!email) {
      return std::move(email.error());
    }
    return Selector{Selector::User{std::move(*email)}};
  }
  if (text.starts_with(ROLE_PREFIX)) {
    const std::string_view role = text.substr(ROLE_PREFIX.size());
    if (role == ADMIN_WORD) {
      return Selector{Selector::Role{proto::MemberRole::Admin}};
    }
    if (role == MEMBER_WORD) {
      return Selector{Selector::Role{proto::MemberRole::Member}};
    }
    return detail::typed_refusal(UNKNOWN_ROLE, role);
  }
  std::string_view name = text;
  if (name.starts_with(DEVICE_PREFIX)) {
    name.remove_prefix(DEVICE_PREFIX.size());
  }
  if (!is_device_name(name)) {
    return detail::typed_refusal(INVALID_SELECTOR, text);
  }
  return Selector{Selector::Device{std::string(name)}};
}

// Devices are written without a prefix, which `parse_rule_principal` reads back the same way. A
// user side already resolved to a number comes out as "user:#7", and that does not parse again,
// since it is no email address.
std::string format_rule_principal(const proto::Selector& side) {
  using proto::Selector;
  // `std::visit` needs a call operator for each alternative, so a new kind of selector does not
  // compile until it is handled here and in `principal_matches`.
  struct Visitor {
    std::string operator()(const Selector::Any&) const { return "*"; }
    std::string operator()(const Selector::Device& device) const { return device.name; }
    std::string operator()(const Selector::Tag& tag) const {
      return std::string(TAG_PREFIX) + tag.tag;
    }
    std::string operator()(const Selector::Role& role) const {
      return std::string(ROLE_PREFIX) +
             std::string(role.role == proto::MemberRole::Admin ? ADMIN_WORD : MEMBER_WORD);
    }
    std::string operator()(const Selector::User& user) const {
      return std::string(USER_PREFIX) + user.email;
    }
  };
  return std::visit(Visitor{}, side.value);
}

std::string access_rule_text(const proto::RuleSpec& rule) {
  return fmt::format("{} -> {}: {}", format_rule_principal(rule.from),
                     format_rule_principal(rule.to), proto::permission_set_text(rule.allow));
}

std::string port_rule_text(const proto::PortRuleSpec& rule) {
  return fmt::format("{} -> {}: ports {}", format_rule_principal(rule.from),
                     format_rule_principal(rule.to), proto::format_port_ranges(rule.ports));
}

bool principal_matches(const proto::Selector& side, const proto::Device& device) {
  using proto::Selector;
  // Only people's devices have a role and an owner; machines belong to nobody.
  const bool has_role = device.kind == proto::DeviceKind::Client;
  struct Visitor {
    const proto::Device& device;
    bool has_role;
    bool operator()(const Selector::Any&) const { return true; }
    bool operator()(const Selector::Device& named) const { return device.name == named.name; }
    bool operator()(const Selector::Tag& tag) const {
      return std::find(device.tags.begin(), device.tags.end(), tag.tag) != device.tags.end();
    }
    // The test of `has_role` matters because `make_device_entry` fills in a role for machines too;
    // without it "role:member" would match them.
    bool operator()(const Selector::Role& role) const {
      return has_role && device.role == role.role;
    }
    // The texts are compared exactly, so a side has to go through `resolve_principal` first: an
    // entry with owner "#7" does not match a side that still holds the address.
    bool operator()(const Selector::User& user) const {
      return has_role && device.user.has_value() && *device.user == user.email;
    }
  };
  return std::visit(Visitor{device, has_role}, side.value);
}

base::Result<std::string> parse_email_address(std::string_view text) {
  std::string address = proto::to_lower_text(proto::trim_white_space(text));
  const std::size_t at = address.find('@');
  bool valid = address.size() <= MAX_EMAIL_BYTES && at != std::string::npos && at != 0 &&
               address.find('.', at + 1) != std::string::npos;
  if (valid) {
    valid = !base::any_code_point(address, [](char32_t c) {
      return base::is_white_space(c) || base::is_control(c) || c == U',';
    });
  }
  if (!valid) {
    return detail::typed_refusal(INVALID_EMAIL, address);
  }
  return address;
}

// Leading zeros and one plus sign are accepted, so "+80" and "080" are both 80. "0", "65536", "-1"
// and empty text are refused.
base::Result<std::uint16_t> parse_port_number_text(std::string_view text) {
  text = proto::trim_white_space(text);
  std::string_view digits = text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  unsigned value = 0;
  const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (all_digits) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // With the digits already checked, only a number too large for `unsigned` can fail here. Zero
    // then leads it to the refusal below.
    if (error != std::errc{} || end != digits.data() + digits.size()) {
      value = 0;
    }
  }
  if (!all_digits || value == 0 || value > 65535) {
    return detail::typed_refusal(INVALID_PORT, text);
  }
  return static_cast<std::uint16_t>(value);
}

// "443, 80-90" is read as 443-443 and 80-90, and the ranges are normalized at the end. The words
// for no ports and for all ports work only as the whole text: in "80, all" the second piece is
// refused as a port number.
base::Result<proto::PortRanges> parse_port_list(std::string_view text) {
  const std::string lowered = proto::to_lower_text(proto::trim_white_space(text));
  if (lowered.empty() || lowered == "none") {
    return proto::PortRanges{};
  }
  if (lowered == "*" || lowered == "all") {
    return proto::PortRanges{{1, 65535}};
  }
  proto::PortRanges ranges;
  auto read = read_list_pieces(lowered, [&ranges](std::string_view piece) -> base::Result<void> {
    // Without a dash, the whole piece is the first number and the range is that one port. "80-"
    // and "1-2-3" fail because what follows the first dash is no number; "80-80" is fine, and
    // "90-80" is refused for its order.
    const std::size_t dash = piece.find('-');
    auto first = parse_port_number_text(piece.substr(0, dash));
    if (!first) {
      return std::move(first.error());
    }
    std::uint16_t last = *first;
    if (dash != std::string_view::npos) {
      auto second = parse_port_number_text(piece.substr(dash + 1));
      if (!second) {
        return std::move(second.error());
      }
      if (*second < *first) {
        return detail::typed_refusal(INVALID_PORT_ORDER, piece);
      }
      last = *second;
    }
    ranges.push_back({*first, last});
    return {};
  });
  if (!read) {
    return std::move(read.error());
  }
  return proto::normalize_port_ranges(std::move(ranges));
}

// The pieces are lower-cased before the comparison, so a permission can be typed in any case but
// its `to_string` name has to be lower-case to be found. One unknown name refuses the whole list.
base::Result<proto::Permissions> parse_allowed_list_text(std::string_view text) {
  const std::string lowered = proto::to_lower_text(proto::trim_white_space(text));
  if (lowered.empty() || lowered == "none") {
    return proto::Permissions{};
  }
  if (lowered == "*" || lowered == "all") {
    return proto::ALL_PERMISSIONS;
  }
  proto::Permissions allowed;
  auto read = read_list_pieces(lowered, [&allowed](std::string_view piece) -> base::Result<void> {
    // Counting up from 0 relies on the values of `Permission` having no gaps; a permission added
    // at the end is then found without a change here.
    for (std::uint32_t index = 0; index < proto::variant_count(proto::Permission{}); ++index) {
      const auto permission = static_cast<proto::Permission>(index);
      if (piece == proto::to_string(permission)) {
        allowed.insert(permission);
        return {};
      }
    }
    return detail::typed_refusal(UNKNOWN_PERMISSION, base::quoted_text(piece));
  });
  if (!read) {
    return std::move(read.error());
  }
  return allowed;
}

// Names come out in the order of the enum, not as they were typed. An empty set gives an empty
// text, which `parse_allowed_list_text` reads back as no permissions.
std::string format_allowed_list(proto::Permissions allow) {
  std::string names;
  for (std::uint32_t index = 0; index < proto::variant_count(proto::Permission{}); ++index) {
    const auto permission = static_cast<proto::Permission>(index);
    if (allow.contains(permission)) {
      if (!names.empty()) {
        names += ", ";
      }
      names += proto::to_string(permission);
    }
  }
  return names;
}

base::Result<void> check_access_rule_sides(const proto::RuleSpec& spec) {
  // Bits outside the known permissions are masked off, so a rule that has nothing but such bits
  // counts as allowing nothing.
  if ((spec.allow.bits & proto::ALL_PERMISSIONS.bits) == 0) {
    return detail::refusal(RULE_ALLOWS_NOTHING);
  }
  // A role may stand on the `from` side but not here: roles match people's devices only, never
  // machines.
  if (std::holds_alternative<proto::Selector::Role>(spec.to.value)) {
    return detail::refusal(ROLES_ARE_FOR_CLIENTS);
  }
  return {};
}

// The two ranges are judged together as one address plan, so a bad one of either family gives no
// result at all.
std::optional<Ranges> network_ranges_if_valid(const Ranges& ranges) {
  if (!proto::check_address_plan(ranges.v6, ranges.v4)) {
    return std::nullopt;
  }
  return ranges;
}

} // namespace quorvel::mesh
