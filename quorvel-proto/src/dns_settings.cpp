/*
 * Validates DNS settings, converts them to and from the form they travel in, and moves names when
 * the network's domain is renamed. validate_dns_settings takes its own copy, brings each part to
 * normal form and stops at the first refusal; its later checks compare text that earlier ones
 * normalised, so their order matters. The form keeps a front part beside a newer part, `more`, and
 * to_dns_settings_form and from_dns_settings_form split and join the two. rename_dns_domain edits
 * the settings and then sends them through the same validation.
 */
#include "quorvel/proto/dns_settings.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/dns_server.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/ascii_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel::proto {
namespace {

// A refusal of what was asked for: `text` as it is shown.
base::Error refusal(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::InvalidInput);
}

// The text is a runtime format string, so the compiler can't check its placeholders; one without
// an argument throws when the refusal is built.
template <class... Args> base::Error refuse(std::string_view text, Args&&... args) {
  return refusal(fmt::format(fmt::runtime(text), std::forward<Args>(args)...));
}

std::string own_domain_of(std::string_view label) {
  return fmt::format("{}.{}", label, PRIVATE_TLD);
}

// Drops every text equal to an earlier one, keeping the order.
void drop_repeats(std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  kept.reserve(texts.size());
  for (std::string& text : texts) {
    // Compares only with the texts already kept, so a text that was moved from is not read again.
    if (std::find(kept.begin(), kept.end(), text) == kept.end()) {
      kept.push_back(std::move(text));
    }
  }
  texts = std::move(kept);
}

base::Result<void> normalize_names(std::vector<std::string>& names) {
  for (std::string& name : names) {
    auto normal = normalize_dns_name(name);
    if (!normal) {
      return std::move(normal.error());
    }
    name = std::move(*normal);
  }
  // Repeats are dropped after normalising, so "Example.com." and "example.com" count as one name.
  drop_repeats(names);
  return {};
}

// Normalises one job's servers and drops repeats, as the servers of the network and of each
// domain get it.
base::Result<void> normalize_servers(std::vector<DnsServer>& servers) {
  std::vector<DnsServer> kept;
  for (const DnsServer& server : servers) {
    auto normal = normalize_dns_server(server);
    if (!normal) {
      return std::move(normal.error());
    }
    if (std::find(kept.begin(), kept.end(), *normal) == kept.end()) {
      kept.push_back(std::move(*normal));
    }
  }
  // Counted without repeats. `servers` is replaced only after this, so a refusal leaves it
  // unchanged.
  if (kept.size() > MAX_SERVERS_PER_JOB) {
    return refuse(TOO_MANY_SERVERS_FOR_JOB, MAX_SERVERS_PER_JOB);
  }
  servers = std::move(kept);
  return {};
}

// Bounds the raw input, repeats included, before the loops that compare each entry with those
// kept. For servers the longest single list counts, not the sum. Old domains are not counted here,
// as check_old_domains limits them before it touches them.
bool received_too_much(const DnsSettings& settings) {
  std::size_t most_servers = settings.servers.size();
  for (const DomainServers& domain : settings.domains) {
    most_servers = std::max(most_servers, domain.servers.size());
  }
  return most_servers > MAX_RECEIVED_SERVERS || settings.domains.size() > MAX_RECEIVED_DOMAINS ||
         settings.search.size() > MAX_RECEIVED_SEARCH ||
         settings.records.size() > MAX_RECEIVED_RECORDS ||
         settings.lists.size() > MAX_RECEIVED_LISTS ||
         settings.allowed.size() > MAX_RECEIVED_ALLOWED;
}

// True when a name outside the listed domains still has servers to answer it. Search domains,
// block lists and encryption each depend on this.
bool servers_answer_all(const DnsSettings& settings) {
  return !settings.servers.empty() && !settings.only_listed;
}

// 0.0.0.0, 224.0.0.0/4, :: and ff00::/8 lead nowhere.
bool is_nobodys_address(const IpAddress& address) {
  if (const auto* v4 = address.v4()) {
    const auto& o = v4->octets;
    return (o[0] >= 224 && o[0] <= 239) || (o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0);
  }
  const auto& o = address.v6()->octets;
  return o[0] == 0xff || std::all_of(o.begin(), o.end(), [](auto b) { return b == 0; });
}

// `a` and `b` are the first two bytes of the block and the rest count as zero. `prefix` must be
// from 1 to 32, since a shift by 32 is undefined.
bool in_v4_block(const std::array<std::uint8_t, 4>& o, std::uint8_t a, std::uint8_t b,
                 unsigned prefix) {
  const std::uint32_t value =
      (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
  const std::uint32_t block = (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16);
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
  return (value & mask) == block;
}

// Private, shared and benchmarking networks are off the internet; everything else is on it.
bool is_on_internet(const IpAddress& address) {
  // Mapped IPv4 addresses are judged by the IPv4 blocks below.
  const IpAddress plain = address.unmapped();
  if (const auto* v6 = plain.v6()) {
    // The mask drops the lowest bit, so fc and fd both match: the unique local block fc00::/7.
    return (v6->octets[0] & 0xfe) != 0xfc;
  }
  const auto& v4 = plain.v4()->octets;
  return !(in_v4_block(v4, 10, 0, 8) || in_v4_block(v4, 100, 64, 10) ||
           in_v4_block(v4, 172, 16, 12) || in_v4_block(v4, 192, 168, 16) ||
           in_v4_block(v4, 198, 18, 15));
}

// True for a machine itself and for a host behind one.
bool leads_to_machine(const DnsRecord& record) {
  return !std::holds_alternative<DnsTarget::Address>(record.to.value);
}

std::size_t dot_count(std::string_view name) {
  return static_cast<std::size_t>(std::count(name.begin(), name.end(), '.'));
}

// Normalises the record in place and checks it. It looks at this record alone; clashes between
// records are left to check_records.
base::Result<void> check_record(DnsRecord& record) {
  auto name = normalize_dns_name(record.name);
  if (!name) {
    return std::move(name.error());
  }
  record.name = std::move(*name);
  if (record.name.find('.') == std::string::npos) {
    return refuse(RECORD_NAME_NEEDS_DOT, record.name, PRIVATE_TLD);
  }
  // Two dots make three parts: a name, the domain's label and the private ending. Fewer or more
  // are refused.
  if (is_private_name(record.name) && dot_count(record.name) != 2) {
    return refuse(RECORD_NAME_THREE_PARTS, record.name, PRIVATE_TLD);
  }
  if (const auto* address = std::get_if<DnsTarget::Address>(&record.to.value)) {
    if (is_nobodys_address(address->address)) {
      return refuse(NOBODYS_ADDRESS, address->address.to_string());
    }
    return {};
  }
  // Shared by both kinds of target that name a machine. A machine is named by a single label, so a
  // dot in the normalised name is refused.
  auto machine_name = [](std::string& machine) -> base::Result<void> {
    auto normal = normalize_dns_name(machine);
    if (!normal) {
      return std::move(normal.error());
    }
    machine = std::move(*normal);
    if (machine.find('.') != std::string::npos) {
      return refuse(NOT_A_MACHINE_NAME, machine);
    }
    return {};
  };
  if (auto* machine = std::get_if<DnsTarget::Machine>(&record.to.value)) {
    return machine_name(machine->name);
  }
  auto& behind = std::get<DnsTarget::Behind>(record.to.value);
  if (auto checked = machine_name(behind.machine); !checked) {
    return checked;
  }
  // normalize_dns_name also refuses addresses, so the host behind a machine must be given by name
  // here.
  auto host = normalize_dns_name(behind.host);
  if (!host) {
    return std::move(host.error());
  }
  behind.host = std::move(*host);
  if (is_private_name(behind.host)) {
    return refuse(HOST_IS_NETWORK_NAME, behind.host);
  }
  return {};
}

base::Result<void> check_domains(DnsSettings& settings) {
  for (DomainServers& domain : settings.domains) {
    auto name = normalize_dns_name(domain.domain);
    if (!name) {
      return std::move(name.error());
    }
    domain.domain = std::move(*name);
    if (auto checked = normalize_servers(domain.servers); !checked) {
      return checked;
    }
    // Also true for the private ending itself, so neither it nor a name below it can be given
    // servers.
    if (is_private_name(domain.domain)) {
      return refuse(PRIVATE_NAMES_ANSWERED_ITSELF, PRIVATE_TLD, PRIVATE_TLD);
    }
    if (domain.servers.empty()) {
      return refuse(DOMAIN_NEEDS_SERVER, domain.domain);
    }
  }
  // Sorting brings equal names together, which adjacent_find needs, and gives the domains one
  // fixed order. A repeated domain is refused instead of having its servers merged.
  std::stable_sort(settings.domains.begin(), settings.domains.end(),
                   [](const auto& a, const auto& b) { return a.domain < b.domain; });
  const auto twice =
      std::adjacent_find(settings.domains.begin(), settings.domains.end(),
                         [](const auto& a, const auto& b) { return a.domain == b.domain; });
  if (twice != settings.domains.end()) {
    return refusal(std::string(DOMAIN_TWICE));
  }
  return {};
}

base::Result<void> check_old_domains(DnsSettings& settings) {
  if (settings.old_domains.size() > MAX_OLD_DOMAINS) {
    return refuse(TOO_MANY_OLD_DOMAINS, MAX_OLD_DOMAINS);
  }
  for (OldDomain& old : settings.old_domains) {
    auto label = normalize_domain_label(old.label);
    if (!label) {
      return std::move(label.error());
    }
    old.label = std::move(*label);
  }
  std::stable_sort(settings.old_domains.begin(), settings.old_domains.end(),
                   [](const auto& a, const auto& b) { return a.label < b.label; });
  for (std::size_t i = 0; i < settings.old_domains.size(); ++i) {
    const std::string& label = settings.old_domains[i].label;
    // After the sort a repeat stands next to its equal. The current domain may not be among the
    // old ones either; this compares text, so validate_dns_settings normalises it first. Without a
    // current domain that part is false.
    if ((i > 0 && settings.old_domains[i - 1].label == label) || settings.domain == label) {
      return refusal(std::string(OLD_DOMAIN_TWICE));
    }
  }
  return {};
}

base::Result<void> check_search(DnsSettings& settings) {
  // Normalised and freed of repeats but not sorted, so search domains keep the order they were
  // given in.
  if (auto checked = normalize_names(settings.search); !checked) {
    return checked;
  }
  if (settings.search.size() > MAX_SEARCH) {
    return refuse(AT_MOST_OF, MAX_SEARCH, SEARCH_DOMAINS_NOUN);
  }
  if (servers_answer_all(settings)) {
    return {};
  }
  for (const std::string& search : settings.search) {
    // Without servers for all names, a search domain must be private or lie under a listed domain:
    // "eng.corp.example" passes when "corp.example" is listed. The listed names must be normalised
    // by now, as the match is by bytes.
    const bool answered =
        is_private_name(search) || std::any_of(settings.domains.begin(), settings.domains.end(),
                                               [&](const DomainServers& domain) {
                                                 return is_name_under(search, domain.domain);
                                               });
    if (!answered) {
      return refuse(NOTHING_ANSWERS, search);
    }
  }
  return {};
}

base::Result<void> check_records(DnsSettings& settings) {
  for (DnsRecord& record : settings.records) {
    if (auto checked = check_record(record); !checked) {
      return checked;
    }
  }
  auto& records = settings.records;
  // Equal records end up side by side for unique to remove, and the limit then counts only
  // distinct ones.
  std::stable_sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());
  if (records.size() > MAX_RECORDS) {
    return refuse(TOO_MANY_RECORDS, MAX_RECORDS);
  }
  for (std::size_t i = 1; i < records.size(); ++i) {
    // Sorted by name, so records of one name stand together.
    if (records[i - 1].name == records[i].name &&
        (leads_to_machine(records[i - 1]) || leads_to_machine(records[i]))) {
      return refusal(std::string(MACHINE_NAME_LEADS_ELSEWHERE));
    }
  }
  return {};
}

// The network's servers must all be encrypted. A domain's server may be plain as long as its
// address is off the internet.
base::Result<void> check_encryption(const DnsSettings& settings) {
  if (!servers_answer_all(settings)) {
    return refusal(std::string(ENCRYPTION_NEEDS_SERVERS));
  }
  for (const DnsServer& server : settings.servers) {
    if (std::holds_alternative<DnsServer::Plain>(server.value)) {
      return refuse(SERVER_NOT_ENCRYPTED, format_dns_server(server));
    }
  }
  for (const DomainServers& domain : settings.domains) {
    for (const DnsServer& server : domain.servers) {
      const auto* plain = std::get_if<DnsServer::Plain>(&server.value);
      if (plain != nullptr && is_on_internet(plain->at.ip)) {
        return refuse(DOMAIN_SERVER_ON_INTERNET, format_dns_server(server), domain.domain);
      }
    }
  }
  return {};
}

} // namespace

// Sorts each record, search domain and server into the front part or into `more`.
// check_dns_settings_form holds a received form to this same split, so a change here needs one
// there.
DnsSettingsForm to_dns_settings_form(const DnsSettings& settings) {
  DnsSettingsForm form;
  DnsMore& more = form.more;
  const std::optional<std::string> own_domain =
      settings.domain ? std::optional(own_domain_of(*settings.domain)) : std::nullopt;
  auto is_own = [&](std::string_view name) {
    // Without a domain of its own the network owns no names, and they stay in front.
    return own_domain && is_name_under(name, *own_domain);
  };

  for (const DnsRecord& record : settings.records) {
    // Asked before is_own, so a host behind a machine goes to `behind` even when its name is under
    // the network's domain.
    if (const auto* behind = std::get_if<DnsTarget::Behind>(&record.to.value)) {
      more.behind.emplace_back(record.name, behind->machine, behind->host);
    } else if (is_own(record.name)) {
      more.own_records.push_back(record);
    } else {
      form.records.push_back(record);
    }
  }
  for (const std::string& search : settings.search) {
    (is_own(search) ? more.own_search : form.search).push_back(search);
  }
  (settings.only_listed ? more.kept : form.servers) = settings.servers;
  form.domains = settings.domains;
  form.encrypted = settings.encrypted;
  form.lists = settings.lists;
  form.allowed = settings.allowed;
  more.domain = settings.domain;
  more.old_domains = settings.old_domains;
  more.only_listed = settings.only_listed;
  more.known = true;
  // Done last, as it undoes all that was put into `more` above. An older form must have an empty
  // newer part to pass check_dns_settings_form.
  if (settings.older) {
    more = DnsMore{};
  }
  return form;
}

// Joins what to_dns_settings_form split, moving the parts out of its own copy of the form. It does
// not check them: with only_listed set, for example, front servers are ignored, and
// check_dns_settings_form is what refuses such a form.
DnsSettings from_dns_settings_form(DnsSettingsForm form) {
  DnsSettings settings;
  DnsMore& more = form.more;
  settings.older = !more.known;
  settings.only_listed = more.only_listed;
  settings.servers = more.only_listed ? std::move(more.kept) : std::move(form.servers);

  settings.records = std::move(form.records);
  settings.records.insert(settings.records.end(), std::make_move_iterator(more.own_records.begin()),
                          std::make_move_iterator(more.own_records.end()));
  for (auto& [name, machine, host] : more.behind) {
    settings.records.push_back(
        DnsRecord{std::move(name), {DnsTarget::Behind{std::move(machine), std::move(host)}}});
  }
  // Records come from three lists, so they are sorted again into the order that validation gives
  // them.
  std::stable_sort(settings.records.begin(), settings.records.end());

  // The network's own search domains come first, whatever place they had before the split.
  settings.search = std::move(more.own_search);
  settings.search.insert(settings.search.end(), std::make_move_iterator(form.search.begin()),
                         std::make_move_iterator(form.search.end()));
  settings.domains = std::move(form.domains);
  settings.encrypted = form.encrypted;
  settings.lists = std::move(form.lists);
  settings.allowed = std::move(form.allowed);
  settings.domain = std::move(more.domain);
  settings.old_domains = std::move(more.old_domains);
  return settings;
}

// Accepts only a form that keeps each part where to_dns_settings_form puts it, so that nothing is
// lost or moved when the form is joined and split again.
base::Result<void> check_dns_settings_form(const DnsSettingsForm& form) {
  const DnsMore& more = form.more;
  auto is_behind = [](const DnsRecord& record) {
    return std::holds_alternative<DnsTarget::Behind>(record.to.value);
  };
  if (!more.known) {
    // A version without the newer part writes it empty, and so do we for older settings.
    if (!(more == DnsMore{})) {
      return detail::codec_error("a newer part marked unknown that is not empty");
    }
    // Hosts behind machines came with the newer part and travel only in it: settings read with
    // one in front would lose it when written back as older settings.
    if (std::any_of(form.records.begin(), form.records.end(), is_behind)) {
      return detail::codec_error("an older form with a record behind a machine");
    }
    return {};
  }
  // Servers stand in exactly one place: in `kept` while only listed names are answered, otherwise
  // in front. Both checks are needed, as from_dns_settings_form reads one and drops the other.
  if (!more.only_listed && !more.kept.empty()) {
    return detail::codec_error("kept servers while not only the listed names are answered");
  }
  if (more.only_listed && !form.servers.empty()) {
    return detail::codec_error("front servers while only the listed names are answered");
  }
  const std::optional<std::string> own_domain =
      more.domain ? std::optional(own_domain_of(*more.domain)) : std::nullopt;
  auto is_own = [&](std::string_view name) {
    return own_domain && is_name_under(name, *own_domain);
  };
  for (const DnsRecord& record : form.records) {
    // Without a domain is_own is false for each name, so front records pass this part while an own
    // record or own search domain below is refused.
    if (is_behind(record) || is_own(record.name)) {
      return detail::codec_error("a front record behind a machine or under the network's domain");
    }
  }
  for (const DnsRecord& record : more.own_records) {
    if (is_behind(record) || !is_own(record.name)) {
      return detail::codec_error("an own record behind a machine or outside the network's domain");
    }
  }
  if (std::any_of(form.search.begin(), form.search.end(), is_own)) {
    return detail::codec_error("a front search domain under the network's domain");
  }
  if (!std::all_of(more.own_search.begin(), more.own_search.end(), is_own)) {
    return detail::codec_error("an own search domain outside the network's domain");
  }
  return {};
}

// Returns the settings in normal form or the first refusal. The size check comes before all other
// work, and servers and domains before the search domains, lists and encryption that rely on them.
base::Result<DnsSettings> validate_dns_settings(DnsSettings settings) {
  if (received_too_much(settings)) {
    return refusal(std::string(DNS_SETTINGS_TOO_LARGE));
  }
  if (auto checked = normalize_servers(settings.servers); !checked) {
    return std::move(checked.error());
  }
  if (auto checked = check_domains(settings); !checked) {
    return std::move(checked.error());
  }
  // Must come before check_old_domains, which compares the old labels with this one.
  if (settings.domain) {
    auto label = normalize_domain_label(*settings.domain);
    if (!label) {
      return std::move(label.error());
    }
    settings.domain = std::move(*label);
  }
  if (auto checked = check_old_domains(settings); !checked) {
    return std::move(checked.error());
  }
  if (auto checked = check_search(settings); !checked) {
    return std::move(checked.error());
  }
  if (auto checked = normalize_names(settings.allowed); !checked) {
    return std::move(checked.error());
  }
  if (settings.allowed.size() > MAX_ALLOWED) {
    return refuse(AT_MOST_OF, MAX_ALLOWED, NEVER_BLOCKED_NOUN);
  }
  // Sorted, unlike the search domains and lists, which keep their given order.
  std::stable_sort(settings.allowed.begin(), settings.allowed.end());
  if (auto checked = check_records(settings); !checked) {
    return std::move(checked.error());
  }
  for (std::string& list : settings.lists) {
    auto normal = normalize_list_address(list);
    if (!normal) {
      return std::move(normal.error());
    }
    list = std::move(*normal);
  }
  // The limit below counts distinct addresses, so this has to come first.
  drop_repeats(settings.lists);
  if (settings.lists.size() > MAX_LISTS) {
    return refuse(TOO_MANY_LISTS, MAX_LISTS);
  }
  if (!settings.lists.empty() && !servers_answer_all(settings)) {
    return refusal(std::string(LISTS_NEED_SERVERS));
  }
  if (settings.encrypted) {
    if (auto checked = check_encryption(settings); !checked) {
      return std::move(checked.error());
    }
  }
  // Worked out last, from names that are normalised and accepted.
  const std::vector<std::string> own = own_answer_names(settings);
  std::size_t own_bytes = 0;
  for (const std::string& name : own) {
    // Each name costs two bytes more than its text: "corp.example" has 12 characters and counts as
    // 14.
    own_bytes += name.size() + 2;
  }
  // The count and the bytes are limited separately, so a few long names can be refused too.
  if (own.size() > MAX_OWN_ANSWER_NAMES || own_bytes > MAX_OWN_ANSWER_BYTES) {
    return refuse(TOO_MANY_OWN_DOMAINS, MAX_OWN_ANSWER_NAMES);
  }
  return settings;
}

base::Result<std::string> normalize_domain_label(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  std::string_view label = trimmed;
  const std::string private_ending = fmt::format(".{}", PRIVATE_TLD);
  // The network's domain may be typed with or without the private ending; either way only the
  // label is kept.
  if (label.ends_with(private_ending)) {
    label.remove_suffix(private_ending.size());
  }
  while (!label.empty() && label.back() == '.') {
    label.remove_suffix(1);
  }
  const std::string lower = base::ascii_lower(label);
  // Stricter than normalize_dns_name: no underscore and no dot, so what is left is a single label.
  const bool word = std::all_of(lower.begin(), lower.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (lower.empty() || lower.size() > MAX_DNS_LABEL_LEN || !word || lower.front() == '-' ||
      lower.back() == '-') {
    return refuse(NOT_A_DOMAIN_LABEL, trimmed);
  }
  // A label equal to the private ending would give a domain with that ending twice.
  if (lower == PRIVATE_TLD) {
    return refuse(DOMAIN_LABEL_IS_TLD, PRIVATE_TLD);
  }
  return lower;
}

std::string move_name_to_domain(std::string_view name, std::string_view new_domain) {
  // Names outside the private ending, the ending itself and names already under the new domain
  // stay as they are. The last case makes a second move harmless.
  if (!is_private_name(name) || name.size() <= PRIVATE_TLD.size() ||
      is_name_under(name, new_domain)) {
    return std::string(name);
  }
  // Cuts the private ending and its dot. "nas.old" then has its last dot at 3, and "nas" is put
  // before the new domain. A bare "old" has no dot and becomes the new domain itself.
  const std::string_view rest = name.substr(0, name.size() - PRIVATE_TLD.size() - 1);
  const std::size_t last_dot = rest.rfind('.');
  if (last_dot == std::string_view::npos) {
    return std::string(new_domain);
  }
  return fmt::format("{}.{}", rest.substr(0, last_dot), new_domain);
}

// Moves the private names in records and search domains to the wanted label and keeps the current
// label as an old domain for a time. `current` is compared as it stands, so it should be a
// normalised label.
base::Result<DnsSettings> rename_dns_domain(DnsSettings settings, std::string_view current,
                                            std::string_view wanted, std::uint64_t now_ms) {
  auto label = normalize_domain_label(wanted);
  if (!label) {
    return std::move(label.error());
  }
  if (*label == current) {
    return refuse(DOMAIN_ALREADY, *label, PRIVATE_TLD);
  }
  const std::string new_domain = own_domain_of(*label);
  for (DnsRecord& record : settings.records) {
    record.name = move_name_to_domain(record.name, new_domain);
  }
  for (std::string& search : settings.search) {
    search = move_name_to_domain(search, new_domain);
  }

  auto& old = settings.old_domains;
  // Drops entries whose time is over, the wanted label, which check_old_domains would refuse
  // beside the new domain, and the current one, which is added afresh below.
  std::erase_if(old, [&](const OldDomain& entry) {
    return entry.until_ms <= now_ms || entry.label == *label || entry.label == current;
  });
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Compared before adding, so a time near the end of the range stops at the largest value instead
  // of wrapping round to a small one that would count as over.
  const std::uint64_t until = now_ms > max - OLD_DOMAIN_KEEP_MS ? max : now_ms + OLD_DOMAIN_KEEP_MS;
  old.push_back(OldDomain{std::string(current), until});
  // Over the limit, the old domain that ends soonest goes first.
  while (old.size() > MAX_OLD_DOMAINS) {
    // min_element gives the first of equals.
    old.erase(std::min_element(old.begin(), old.end(), [](const auto& a, const auto& b) {
      return a.until_ms < b.until_ms;
    }));
  }
  settings.domain = std::move(*label);
  // Moved names can collide, such as two machine records that now share one name, so the whole
  // result is checked again.
  return validate_dns_settings(std::move(settings));
}

std::vector<std::string> own_answer_names(const DnsSettings& settings) {
  std::set<std::string> names;
  for (const DomainServers& domain : settings.domains) {
    names.insert(domain.domain);
  }
  for (const DnsRecord& record : settings.records) {
    if (!is_private_name(record.name)) {
      names.insert(record.name);
    }
  }
  std::vector<std::string> result;
  for (const std::string& name : names) {
    const bool under_another =
        std::any_of(names.begin(), names.end(), [&](const std::string& other) {
          // is_name_under counts a name as under itself, so without the first test no name would
          // be kept.
          return other != name && is_name_under(name, other);
        });
    if (!under_another) {
      result.push_back(name);
    }
  }
  return result;
}

std::string to_string(const DnsTarget& target) {
  if (const auto* address = std::get_if<DnsTarget::Address>(&target.value)) {
    return address->address.to_string();
  }
  if (const auto* machine = std::get_if<DnsTarget::Machine>(&target.value)) {
    return machine->name;
  }
  // Must be the last kind tried, as std::get throws if the target holds another.
  const auto& behind = std::get<DnsTarget::Behind>(target.value);
  return fmt::format("{} via {}", behind.host, behind.machine);
}

std::string to_string(const DnsRecord& record) {
  return fmt::format("{} -> {}", record.name, to_string(record.to));
}

} // namespace quorvel::proto
