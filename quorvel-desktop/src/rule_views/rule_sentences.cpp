#include "quorvel/desktop/rule_views/rule_sentences.h"

#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_check.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorvel::desktop {

namespace {

// Indexed by the permission's bit.
constexpr std::array<std::string_view, 7> PERMISSION_TITLES = {
    "Run commands",   "Open shells",        "Read files",     "Write files",
    "Use the screen", "Use serial devices", "Use USB devices"};

constexpr kit::FontKey EMPHASIS_FONT{kit::FontFamily::Semibold, 14.0f};
constexpr kit::FontKey LINK_FONT{kit::FontFamily::Proportional, 14.0f};

std::vector<std::string> names_of_people_matching(std::span<const PersonDevices> people,
                                                  const proto::Selector& who) {
  std::vector<std::string> names;
  for (const PersonDevices& person : people) {
    const bool owns_match =
        std::any_of(person.devices.begin(), person.devices.end(), [&](const proto::Device& device) {
          return mesh::principal_matches(who, device);
        });
    if (owns_match) {
      names.push_back(person.name);
    }
  }
  return names;
}

bool network_holds(const proto::Subnet& network, const proto::IpAddress& address) {
  return network.address.family() == address.family() &&
         proto::same_prefix(network.address.octets(), address.octets(), network.length);
}

} // namespace

std::string principal_label(const proto::Selector& who, std::span<const proto::User> people) {
  using proto::Selector;
  return std::visit(
      base::Overloaded{
          [](const Selector::Any&) { return std::string(EVERYONE); },
          [](const Selector::Device& device) { return fmt::format(DEVICE_WHO, device.name); },
          [](const Selector::Tag& tag) { return fmt::format(TAGGED_WHO, tag.tag); },
          [](const Selector::Role& role) {
            switch (role.role) {
            case proto::MemberRole::Admin:
              return std::string(ADMINS_WHO);
            case proto::MemberRole::Member:
              return std::string(MEMBERS_WHO);
            }
            return std::string(MEMBERS_WHO);
          },
          [&](const Selector::User& user) {
            const auto person =
                std::find_if(people.begin(), people.end(),
                             [&](const proto::User& p) { return p.email == user.email; });
            if (person != people.end()) {
              const std::string_view name = base::trim_white_space(person->name);
              if (!name.empty()) {
                return std::string(name);
              }
            }
            return user.email;
          },
      },
      who.value);
}

std::string machines_label(const proto::Selector& where) {
  using proto::Selector;
  return std::visit(
      base::Overloaded{
          [](const Selector::Any&) { return std::string(ALL_MACHINES); },
          [](const Selector::Device& device) { return device.name; },
          [](const Selector::Tag& tag) { return fmt::format(TAGGED_MACHINES, tag.tag); },
          [](const Selector::Role&) { return std::string(NO_MACHINE); },
          [](const Selector::User&) { return std::string(NO_MACHINE); },
      },
      where.value);
}

std::string describe_permissions(proto::Permissions allow) {
  if (allow == proto::ALL_PERMISSIONS) {
    return std::string(DO_EVERYTHING);
  }
  std::vector<std::string> words;
  for (std::size_t bit = 0; bit < PERMISSION_TITLES.size(); ++bit) {
    if ((allow.bits & (1u << bit)) != 0) {
      words.push_back(base::ascii_lower(PERMISSION_TITLES[bit]));
    }
  }
  if (words.empty()) {
    return std::string(DO_NOTHING);
  }
  return kit::join_with_and(words);
}

std::string describe_ports(const proto::PortRanges& ports) {
  if (ports.size() == 1 && ports.front().first == 1 && ports.front().last == 65535) {
    return std::string(ALL_PORTS);
  }
  const bool one_port = ports.size() == 1 && ports.front().first == ports.front().last;
  std::vector<std::string> pieces;
  const std::string text = proto::format_port_ranges(ports);
  for (std::size_t at = 0;;) {
    const std::size_t comma = text.find(',', at);
    pieces.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) {
      break;
    }
    at = comma + 1;
  }
  return fmt::format(THE_PORTS, one_port ? "port" : "ports", kit::join_with_and(pieces));
}

std::optional<std::string> format_rule_problem(const proto::PortRanges& ports) {
  if (ports.empty()) {
    return std::string(mesh::SUBNET_RULE_NEEDS_PORT);
  }
  if (ports.size() > mesh::MAX_PORT_RANGES_PER_RULE) {
    return std::string(mesh::TOO_MANY_PORT_RANGES);
  }
  return std::nullopt;
}

std::string describe_access(const proto::PortRanges& ports, proto::Permissions allow) {
  std::vector<std::string> pieces;
  if ((allow.bits & proto::ALL_PERMISSIONS.bits) != 0) {
    pieces.push_back(describe_permissions(allow));
  }
  if (!ports.empty()) {
    pieces.push_back(fmt::format(OPEN_PORTS, describe_ports(ports)));
  }
  std::string text = pieces.empty() ? std::string(NO_ACCESS) : kit::join_with_and(pieces);
  // Every word these begin with is the system's own, so the first byte is an ASCII letter.
  text.front() = base::ascii_upper(text.front());
  return text;
}

std::string describe_rule_rights(const proto::PortRanges& ports, proto::Permissions allow) {
  const bool some = (allow.bits & proto::ALL_PERMISSIONS.bits) != 0;
  const std::string ports_part =
      ports.empty() ? std::string() : fmt::format(OPEN_PORTS, describe_ports(ports));
  std::string text;
  if (!some) {
    text = ports.empty() ? std::string(NO_ACCESS) : ports_part;
  } else if (ports.empty()) {
    text = describe_permissions(allow);
  } else if (allow == proto::ALL_PERMISSIONS) {
    text = fmt::format("{} and {}", DO_EVERYTHING, ports_part);
  } else {
    // One list, so the permissions are not joined with "and" before the ports are.
    std::vector<std::string> words;
    for (std::size_t bit = 0; bit < PERMISSION_TITLES.size(); ++bit) {
      if ((allow.bits & (1u << bit)) != 0) {
        words.push_back(base::ascii_lower(PERMISSION_TITLES[bit]));
      }
    }
    words.push_back(ports_part);
    text = kit::join_with_and(words);
  }
  // Every word these begin with is the system's own, so the first byte is an ASCII letter.
  text.front() = base::ascii_upper(text.front());
  return text;
}

SentenceParts rule_sentence_parts(const proto::RuleSpec& rule,
                                  std::span<const proto::User> people) {
  return {principal_label(rule.from, people), describe_permissions(rule.allow), " on ",
          machines_label(rule.to)};
}

SentenceParts rule_sentence_parts(const proto::PortRuleSpec& rule,
                                  std::span<const proto::User> people) {
  return {principal_label(rule.from, people), fmt::format(OPEN_PORTS, describe_ports(rule.ports)),
          " of ", machines_label(rule.to)};
}

SentenceParts rule_sentence_parts(const mesh::SubnetRuleSpec& rule,
                                  std::span<const proto::User> people) {
  // The address alone for a single host, else address "/" length.
  return {principal_label(rule.from, people), fmt::format(USE_PORTS, describe_ports(rule.ports)),
          " of ", proto::to_string(rule.to)};
}

namespace {

std::string sentence_text(const SentenceParts& parts) {
  return fmt::format("{} can {}{}{}", parts.who, parts.what, parts.joiner, parts.where);
}

} // namespace

std::string describe_access_rule(const proto::RuleSpec& rule, std::span<const proto::User> people) {
  return sentence_text(rule_sentence_parts(rule, people));
}

std::string describe_port_rule(const proto::PortRuleSpec& rule,
                               std::span<const proto::User> people) {
  return sentence_text(rule_sentence_parts(rule, people));
}

std::string describe_network_rule(const mesh::SubnetRuleSpec& rule,
                                  std::span<const proto::User> people) {
  return sentence_text(rule_sentence_parts(rule, people));
}

kit::TextLayout paint_rule_sentence(const SentenceParts& parts, float width) {
  const kit::TextSection sections[] = {
      {parts.who, EMPHASIS_FONT, kit::TEXT},   {" can ", LINK_FONT, kit::MUTED},
      {parts.what, EMPHASIS_FONT, kit::TEXT},  {parts.joiner, LINK_FONT, kit::MUTED},
      {parts.where, EMPHASIS_FONT, kit::TEXT},
  };
  return kit::layout_sections(sections, width);
}

kit::Response paint_access_rule(const proto::RuleSpec& rule, std::span<const proto::User> people,
                                float width) {
  return kit::add_laid_out_label(paint_rule_sentence(rule_sentence_parts(rule, people), width));
}

kit::Response paint_port_rule(const proto::PortRuleSpec& rule, std::span<const proto::User> people,
                              float width) {
  return kit::add_laid_out_label(paint_rule_sentence(rule_sentence_parts(rule, people), width));
}

kit::Response paint_network_rule(const mesh::SubnetRuleSpec& rule,
                                 std::span<const proto::User> people, float width) {
  return kit::add_laid_out_label(paint_rule_sentence(rule_sentence_parts(rule, people), width));
}

MatchPreview rule_match_preview(std::span<const PersonDevices> people_with_devices,
                                const proto::Selector& who, std::span<const proto::Device> devices,
                                const proto::Selector& where) {
  const std::vector<std::string> people = names_of_people_matching(people_with_devices, who);
  std::vector<std::string> machines;
  for (const proto::Device& device : devices) {
    if (mesh::principal_matches(where, device)) {
      machines.push_back(device.name);
    }
  }
  if (!people.empty() && !machines.empty()) {
    return {fmt::format(NOW_ON, kit::join_with_and_more(people, 4),
                        kit::join_with_and_more(machines, 5)),
            true};
  }
  if (!people.empty()) {
    return {std::string(MATCHES_NO_MACHINE), false};
  }
  if (!machines.empty()) {
    return {std::string(MATCHES_NOBODY), false};
  }
  return {std::string(MATCHES_NOBODY_AND_NO_MACHINE), false};
}

MatchPreview network_rule_preview(std::span<const PersonDevices> people_with_devices,
                                  const proto::Selector& who,
                                  std::span<const proto::Device> devices,
                                  std::span<const mesh::Approval> approved_networks,
                                  const proto::IpAddress& address) {
  const std::vector<std::string> people = names_of_people_matching(people_with_devices, who);
  if (people.empty()) {
    return {std::string(MATCHES_NOBODY), false};
  }
  std::vector<std::string> through;
  for (const proto::Device& device : devices) {
    const bool holds = std::any_of(
        approved_networks.begin(), approved_networks.end(), [&](const mesh::Approval& approval) {
          return approval.machine == device.id && network_holds(approval.subnet, address);
        });
    if (holds) {
      through.push_back(device.name);
    }
  }
  if (through.empty()) {
    return {std::string(NO_APPROVED_NETWORK), false};
  }
  return {fmt::format(NOW_THROUGH, kit::join_with_and_more(people, 4),
                      kit::join_with_and_more(through, 5)),
          true};
}

proto::Device person_placeholder_entry(const proto::User& person) {
  proto::Device entry;
  entry.user = person.email;
  entry.kind = proto::DeviceKind::Client;
  entry.role = person.role;
  return entry;
}

} // namespace quorvel::desktop
