/*
 * Turns names, addresses, rules and DNS changes into short words for an admin who decides on a
 * wish. Names of devices, people and tags go through shown_in_wish, and so through
 * shorten_display_text, which evens out white space, drops invisible characters and bounds the
 * length. For warnings about names that are easily confused, fold_lookalike_name makes a key that
 * is compared but not shown. The functions keep no state between calls and build their results
 * from their arguments.
 */
#include "quorvel/mesh/website/wish_text.h"

#include "quorvel/mesh/rules/check_code.h"
#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/proto/dns_server.h"
#include "quorvel/proto/dns_settings.h"
#include "quorvel/proto/permissions.h"
#include "quorvel/proto/port_ranges.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/code_points.h"
#include "rules/refusal.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace quorvel::mesh {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";
constexpr std::string_view ELLIPSIS = "...";

// Control characters count as spaces too, so a tab, a line break or an escape character in a name
// cannot reach the shown text.
bool is_display_space(char32_t c) {
  return c <= 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Characters that show nothing but can hide a difference between two names.
bool is_invisible(char32_t c) {
  // The ranges take in the marks that turn the direction of writing, such as U+202E, with which a
  // name could read differently from its real order.
  return c == 0x00ad || c == 0x034f || c == 0x061c || (c >= 0x0600 && c <= 0x0605) || c == 0x06dd ||
         c == 0x070f || c == 0x115f || c == 0x1160 || c == 0x17b4 || c == 0x17b5 ||
         (c >= 0x180b && c <= 0x180f) || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0x3164 ||
         (c >= 0xfe00 && c <= 0xfe0f) || c == 0xfeff || c == 0xffa0 ||
         (c >= 0xfff0 && c <= 0xfffb) || c == 0x110bd || (c >= 0x1d173 && c <= 0x1d17a) ||
         (c >= 0xe0000 && c <= 0xe0fff);
}

// `text` needs one placeholder, for the server. The domain is added only for a server that answers
// for one domain.
std::string server_words(std::string_view text, const proto::DnsServer& server,
                         const std::optional<std::string>& domain) {
  std::string words = fmt::format(fmt::runtime(text), proto::format_dns_server(server));
  if (domain) {
    words += fmt::format(fmt::runtime(FOR_NAMES_IN), *domain);
  }
  return words;
}

} // namespace

// The limit counts characters that are kept, not bytes. With a limit of 8, "ab  cdefghij" first
// becomes "ab cdefgh", which is 9 characters and too long. It is then cut back to the 5 characters
// "ab cd" and ends as "ab cd...", exactly 8.
std::string shorten_display_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  // The length of `out` once it held `limit` - 3 characters: where a cut text ends.
  std::size_t cut_at = 0;
  // With a limit below 3 there is no room for the dots, so a text that is too long becomes just
  // "...".
  const std::size_t cut_chars = limit >= ELLIPSIS.size() ? limit - ELLIPSIS.size() : 0;
  bool space_pending = false;
  const auto keep = [&](std::string_view bytes) {
    // The place of the cut is noted on the way, because characters differ in bytes and could not
    // be counted back from the end.
    if (kept == cut_chars) {
      cut_at = out.size();
    }
    out += bytes;
    ++kept;
  };
  std::size_t at = 0;
  // Stops once more than `limit` characters are kept, which is enough to know that the text is too
  // long. Spaces or invisible characters after the last allowed one do not cause a cut.
  while (at < text.size() && kept <= limit) {
    const std::size_t start = at;
    const char32_t c = base::next_code_point(text, at);
    if (is_display_space(c)) {
      // A space is only remembered here and written before the next visible character. Runs thus
      // become one space, and those at the start and the end vanish.
      space_pending = kept > 0;
      continue;
    }
    if (is_invisible(c)) {
      continue;
    }
    if (space_pending) {
      keep(" ");
      space_pending = false;
    }
    // A byte that starts no character is shown as the replacement character, never as itself.
    const std::string_view bytes = text.substr(start, at - start);
    keep(c == U'\uFFFD' && bytes != REPLACEMENT_CHARACTER ? REPLACEMENT_CHARACTER : bytes);
  }
  if (kept <= limit) {
    return out;
  }
  out.resize(cut_at);
  out += ELLIPSIS;
  return out;
}

// The first letter is raised only if the whole first word is made of a to z, so that names keep
// their spelling: "remove it" becomes "Remove it." but "web-1 is gone" becomes "web-1 is gone."
std::string make_wish_sentence(std::string_view text) {
  const bool ends_a_sentence =
      !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
  std::string sentence(text);
  const std::string_view first_word = text.substr(0, text.find(' '));
  const bool plain_word = !first_word.empty() && std::ranges::all_of(first_word, [](char c) {
    return c >= 'a' && c <= 'z';
  });
  if (plain_word) {
    sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
  }
  if (!ends_a_sentence) {
    sentence += '.';
  }
  return sentence;
}

// Uses the largest unit that divides the time exactly, so nothing is rounded: 86400 gives 1 day,
// 90000 gives 25 hours and 90 gives 90 seconds. Zero means no end.
std::string describe_validity(std::uint64_t secs) {
  if (secs == 0) {
    return std::string(WITHOUT_END);
  }
  struct Unit {
    std::uint64_t secs;
    std::string_view one;
    std::string_view many;
  };
  // Must run from large to small, as the first unit that fits is taken. With seconds first, each
  // time would be told in seconds.
  static constexpr Unit UNITS[] = {{86400, "day", "days"},
                                   {3600, "hour", "hours"},
                                   {60, "minute", "minutes"},
                                   {1, "second", "seconds"}};
  for (const Unit& unit : UNITS) {
    if (secs % unit.secs == 0) {
      const std::uint64_t count = secs / unit.secs;
      return fmt::format(fmt::runtime(FOR_A_TIME), count, count == 1 ? unit.one : unit.many);
    }
  }
  return std::string(WITHOUT_END); // unreachable: every count divides by one second
}

std::optional<proto::Device> find_device_summary_by_id(std::span<const proto::Device> devices,
                                                       const EndpointId& id) {
  const auto found =
      std::ranges::find_if(devices, [&](const proto::Device& device) { return device.id == id; });
  if (found == devices.end()) {
    return std::nullopt;
  }
  return *found;
}

// Gives at most one note for each person: the whole address is compared first, and the part before
// '@' only if that differs. An address without '@' counts as a name as a whole.
std::vector<std::string> warn_lookalike_people(std::span<const proto::User> people,
                                               std::string_view email) {
  auto before_at = [](std::string_view address) {
    return address.substr(0, address.find('@'));
  };
  const std::string folded = fold_lookalike_name(email);
  const std::string folded_name = fold_lookalike_name(before_at(email));
  std::vector<std::string> notes;
  for (const proto::User& person : people) {
    // Exactly the same address is the same person. One that differs only in upper and lower case
    // is not skipped and gets a note.
    if (person.email == email) {
      continue;
    }
    if (fold_lookalike_name(person.email) == folded) {
      notes.push_back(fmt::format(fmt::runtime(ADDRESS_LOOKS_LIKE), shown_in_wish(email),
                                  shown_in_wish(person.email)));
    } else if (fold_lookalike_name(before_at(person.email)) == folded_name) {
      notes.push_back(
          fmt::format(fmt::runtime(SAME_NAME_OTHER_ADDRESS), shown_in_wish(person.email)));
    }
  }
  return notes;
}

// Gives names that look alike the same key. "Bui1d_05" and "build-os" both become "bulld-os", and
// "corner" becomes "comer". The key is for comparing, not for showing.
std::string fold_lookalike_name(std::string_view name) {
  const std::string lowered = proto::to_lower_text(name);
  std::string folded;
  folded.reserve(lowered.size());
  for (std::size_t at = 0; at < lowered.size(); ++at) {
    // At the last byte, compare looks at that one byte and finds no match, so nothing is read past
    // the end. The extra step skips the 'n'.
    if (lowered.compare(at, 2, "rn") == 0) {
      folded += 'm';
      ++at;
      continue;
    }
    // Bytes of characters beyond ASCII are never ASCII bytes, so mapping bytes is safe.
    switch (lowered[at]) {
    case '_':
      folded += '-';
      break;
    case '0':
      folded += 'o';
      break;
    case '1':
    case 'i':
    case 'l':
    case '|':
      folded += 'l';
      break;
    case '5':
      folded += 's';
      break;
    default:
      folded += lowered[at];
    }
  }
  return folded;
}

// The first note is given for every device, so the result is never empty. It sets the name beside
// the check code, which comes from the id and not from what the device calls itself.
std::vector<std::string> look_alike_notes(std::span<const Member> members, std::string_view name,
                                          const EndpointId& id) {
  const std::string own = shown_in_wish(name);
  std::vector<std::string> notes;
  notes.push_back(fmt::format(fmt::runtime(NAME_THE_DEVICE_GAVE), own, check_code_in_wish(id)));
  // The fold leaves letters beyond ASCII as they are, so a Cyrillic letter that looks like a Latin
  // one would not match it below. This note covers such names.
  if (!is_ascii_text(own)) {
    notes.push_back(fmt::format(fmt::runtime(NAME_NOT_PLAIN), own));
  }
  const std::string folded = fold_lookalike_name(name);
  for (const Member& member : members) {
    // A device that is already a member must not be warned about its own entry.
    if (member.id != id && fold_lookalike_name(member.name) == folded) {
      notes.push_back(fmt::format(fmt::runtime(NAME_LOOKS_LIKE), own, shown_in_wish(member.name),
                                  check_code_in_wish(member.id)));
    }
  }
  return notes;
}

DeviceForWish describe_device_for_wish(std::span<const Member> members,
                                       const proto::Device& device) {
  std::string owner;
  // The kind is tested before the user, so a machine is called a machine even if it has a user.
  if (device.kind == proto::DeviceKind::Agent) {
    owner = THE_MACHINE;
  } else if (!device.user) {
    owner = THE_DEVICE;
  } else {
    owner = fmt::format(fmt::runtime(PERSONS_DEVICE), shown_in_wish(*device.user));
  }
  return {owner + " " + shown_in_wish(device.name),
          look_alike_notes(members, device.name, device.id)};
}

std::string describe_person_short(std::string_view email, std::string_view name) {
  std::string shown_name = shown_in_wish(name);
  // Tested after cleaning, so a name of nothing but spaces or invisible characters counts as no
  // name and the address stands alone.
  if (shown_name.empty()) {
    return shown_in_wish(email);
  }
  return fmt::format(fmt::runtime(PERSON_WITH_NAME), shown_name, shown_in_wish(email));
}

base::Result<proto::Device> find_rules_device_by_id(const RulesDraft& draft, const EndpointId& id) {
  const auto& members = draft.document.devices;
  const auto found =
      std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.id == id; });
  if (found == members.end()) {
    // There is no member to take a name from, so the refusal shows the check code of the id that
    // was asked for.
    return base::refusal(base::ErrorKind::NotFound, DEVICE_NOT_KNOWN, check_code_in_wish(id));
  }
  return device_entry_with_owner(draft, *found);
}

// `which` matters only for a selector of anything, which reads as every machine or every device
// depending on the side of the rule. The other selectors read the same on both sides.
std::string describe_rule_target(const proto::Selector& side, RuleSide which) {
  using proto::Selector;
  struct Visitor {
    RuleSide which;
    std::string operator()(const Selector::Any&) const {
      return std::string(which == RuleSide::Machines ? EVERY_MACHINE : EVERY_DEVICE);
    }
    std::string operator()(const Selector::Device& device) const {
      return shown_in_wish(device.name);
    }
    std::string operator()(const Selector::Tag& tag) const {
      return fmt::format(fmt::runtime(TAG_WORDS), shown_in_wish(tag.tag));
    }
    std::string operator()(const Selector::Role& role) const {
      return std::string(role.role == proto::MemberRole::Admin ? ADMINS_WORD : MEMBERS_WORD);
    }
    std::string operator()(const Selector::User& user) const { return shown_in_wish(user.email); }
  };
  return std::visit(Visitor{which}, side.value);
}

// The arguments fill the text by position, as who, ports, then where. A new wording must keep that
// order or number its placeholders.
std::string describe_rule_sides(const proto::PortRuleSpec& spec) {
  return fmt::format(
      fmt::runtime(PORT_RULE_WORDS), describe_rule_target(spec.from, RuleSide::Devices),
      proto::format_port_ranges(spec.ports), describe_rule_target(spec.to, RuleSide::Machines));
}

std::string describe_wished_rule(const proto::RuleSpec& spec) {
  return fmt::format(
      fmt::runtime(ACCESS_RULE_WORDS), describe_rule_target(spec.from, RuleSide::Devices),
      format_allowed_list(spec.allow), describe_rule_target(spec.to, RuleSide::Machines));
}

// Returns nothing for the four kinds at the end of the visitor, so callers must be ready to word
// those themselves. A new kind does not compile until it has an overload here.
std::optional<std::string> describe_dns_name_change(const DnsChange& change) {
  using Words = std::optional<std::string>;
  struct Visitor {
    static Words say(std::string_view text, std::string_view value) {
      return fmt::format(fmt::runtime(text), value);
    }
    Words operator()(const DnsChange::AddServer& add) const {
      return server_words(ADD_NAME_SERVER, add.server, add.domain);
    }
    Words operator()(const DnsChange::RemoveServer& remove) const {
      return server_words(REMOVE_NAME_SERVER, remove.server, remove.domain);
    }
    Words operator()(const DnsChange::AddSearch& add) const {
      return say(ADD_SEARCH_DOMAIN, add.domain);
    }
    Words operator()(const DnsChange::RemoveSearch& remove) const {
      return say(REMOVE_SEARCH_DOMAIN, remove.domain);
    }
    Words operator()(const DnsChange::AddRecord& add) const {
      return fmt::format(fmt::runtime(NAME_LEADS_TO), add.record.name,
                         proto::to_string(add.record.to));
    }
    Words operator()(const DnsChange::RemoveRecord& remove) const {
      std::string words = fmt::format(fmt::runtime(REMOVE_NAME), remove.name);
      // Without a target only the name is told. With one, the words also say where the record
      // leads.
      if (remove.target) {
        words += fmt::format(fmt::runtime(WHICH_LEADS_TO), proto::to_string(*remove.target));
      }
      return words;
    }
    Words operator()(const DnsChange::AddList& add) const { return say(ADD_BLOCK_LIST, add.list); }
    Words operator()(const DnsChange::RemoveList& remove) const {
      return say(REMOVE_BLOCK_LIST, remove.list);
    }
    Words operator()(const DnsChange::Allow& allow) const { return say(NEVER_BLOCKED, allow.name); }
    Words operator()(const DnsChange::Disallow& disallow) const {
      return say(BLOCKED_AGAIN, disallow.name);
    }
    Words operator()(const DnsChange::Encrypt&) const { return std::nullopt; }
    Words operator()(const DnsChange::Rename&) const { return std::nullopt; }
    Words operator()(const DnsChange::ForgetOld&) const { return std::nullopt; }
    Words operator()(const DnsChange::OnlyListed&) const { return std::nullopt; }
  };
  return std::visit(Visitor{}, change.value);
}

std::string shown_in_wish(std::string_view text) {
  return shorten_display_text(text, MAX_SHOWN_NAME_CHARS);
}

// The same form that plan_wish puts into a view, so the code in a note and the code in the view
// agree for one device.
std::string check_code_in_wish(const proto::EndpointId& id) {
  return format_check_code(id.bytes());
}

bool is_ascii_text(std::string_view text) {
  // char may be signed, and then bytes from 0x80 up would be negative and pass the test without
  // the cast. An empty text counts as ASCII.
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace quorvel::mesh
