/*
 * Turns a network's document into bytes and back, and does the same for the directory of people. A
 * document is one base record followed by a list of numbered sections; encode_document writes
 * both, and read_document_sections splits them without interpreting the sections. decode_document
 * builds on that split: it fills the sections into the base, then runs check_document on the
 * whole. The DNS settings cross both parts, their front in the base and the rest in section 2, and
 * are joined once the sections are read.
 */
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_check.h"

#include "quorvel/proto/codec.h"

#include "rules/refusal.h"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace quorvel::mesh {
namespace {

// What the base record carries of the DNS settings: the front of their compact form.
struct DnsFirstForm {
  std::vector<proto::DnsServer> servers;
  std::vector<proto::DomainServers> domains;
  std::vector<std::string> search;
  std::vector<proto::DnsRecord> records;
  bool encrypted = false;
  std::vector<std::string> lists;
  std::vector<std::string> allowed;
};

struct DocumentBase {
  Bytes32 id{};
  std::string name;
  std::vector<Member> devices;
  std::vector<Person> people;
  Bytes32 directory{};
  std::vector<proto::Rule> access;
  std::vector<proto::PortRule> ports;
  std::uint32_t next = 0;
  Ranges ranges;
  DnsFirstForm dns;
  proto::BasicSettings settings;
  std::vector<Invite> invites;
  std::vector<Removed> removed;
  std::optional<Recovery> recovered;
};

// Fills both records by position, so the values must stand in the order of the fields of
// DocumentBase and DnsFirstForm. Search, lists and allowed share one type: swapping two of them
// would still compile and put the values in the wrong fields.
DocumentBase base_of(const Document& document, const proto::DnsSettingsForm& dns) {
  return {
      document.id,
      document.name,
      document.devices,
      document.people,
      document.directory,
      document.access,
      document.ports,
      document.next,
      document.ranges,
      {dns.servers, dns.domains, dns.search, dns.records, dns.encrypted, dns.lists, dns.allowed},
      document.settings,
      document.invites,
      document.removed,
      document.recovered};
}

// Undoes base_of by moving the fields out of `base`. The DNS front also stays in the caller's
// `dns`, because decode_document needs that form again to add what section 2 holds.
Document document_of(DocumentBase&& base, proto::DnsSettingsForm& dns) {
  Document document;
  document.id = base.id;
  document.name = std::move(base.name);
  document.devices = std::move(base.devices);
  document.people = std::move(base.people);
  document.directory = base.directory;
  document.access = std::move(base.access);
  document.ports = std::move(base.ports);
  document.next = base.next;
  document.ranges = base.ranges;
  dns.servers = std::move(base.dns.servers);
  dns.domains = std::move(base.dns.domains);
  dns.search = std::move(base.dns.search);
  dns.records = std::move(base.dns.records);
  dns.encrypted = base.dns.encrypted;
  dns.lists = std::move(base.dns.lists);
  dns.allowed = std::move(base.dns.allowed);
  document.dns = proto::from_dns_settings_form(dns);
  document.settings = base.settings;
  document.invites = std::move(base.invites);
  document.removed = std::move(base.removed);
  document.recovered = std::move(base.recovered);
  return document;
}

// The sections of `bytes`, or none when they are absent or do not read.
std::vector<DocumentSection> sections_of(std::optional<base::ByteView> bytes) {
  if (!bytes) {
    return {};
  }
  // A failed read is not reported, so encode_document treats an unreadable earlier version like
  // none and carries nothing over from it.
  auto read = read_document_sections(*bytes);
  return read ? std::move(read->sections) : std::vector<DocumentSection>{};
}

std::set<std::uint32_t> kinds_of(const std::vector<DocumentSection>& sections) {
  std::set<std::uint32_t> kinds;
  for (const DocumentSection& section : sections) {
    kinds.insert(section.kind);
  }
  return kinds;
}

// True when a setting of section 2 differs from its default; encode_document must then write the
// section even if the version before had none.
bool dns_later_fields_set(const proto::DnsMore& more) {
  proto::DnsMore probe = more;
  // The marker says only whether the section was there; it is not a setting.
  probe.known = false;
  return !(probe == proto::DnsMore{});
}

// On failure nothing is appended and the codec's error is returned, so the list never holds a
// half-written section.
template <class T>
base::Result<void> add_section(std::vector<DocumentSection>& sections, SectionKind kind,
                               const T& value) {
  auto bytes = proto::encode(value);
  if (!bytes) {
    return std::move(bytes.error());
  }
  sections.push_back({static_cast<std::uint32_t>(kind), std::move(*bytes)});
  return {};
}

template <class T> base::Result<void> read_section(const DocumentSection& section, T& out) {
  auto value = proto::decode<T>(section.bytes);
  if (!value) {
    return std::move(value.error()).context("{}", DOCUMENT_UNREADABLE);
  }
  out = std::move(*value);
  return {};
}

// Puts one section into its field. DNS goes to `dns_more` instead, because it must first be joined
// with the front from the base. An unknown kind counts as success, so a document of a later
// program can still be opened.
base::Result<void> fill_section(const DocumentSection& section, Document& document,
                                proto::DnsMore& dns_more) {
  if (section.bytes.size() > MAX_DOCUMENT_BYTES) {
    return detail::refusal(DOCUMENT_TOO_LARGE);
  }
  switch (section.kind) {
  case static_cast<std::uint32_t>(SectionKind::Subnets):
    return read_section(section, document.subnets);
  case static_cast<std::uint32_t>(SectionKind::Dns):
    return read_section(section, dns_more);
  case static_cast<std::uint32_t>(SectionKind::Exits):
    return read_section(section, document.exits);
  case static_cast<std::uint32_t>(SectionKind::Https):
    return read_section(section, document.https);
  case static_cast<std::uint32_t>(SectionKind::RunAs):
    // Kept as raw bytes without decoding; encode_document puts the same bytes back.
    document.run_as = section.bytes;
    return {};
  case static_cast<std::uint32_t>(SectionKind::Fronts):
    return read_section(section, document.fronts);
  case static_cast<std::uint32_t>(SectionKind::PostQuantum): {
    PostQuantum pq;
    if (auto read = read_section(section, pq); !read) {
      return read;
    }
    document.pq = std::move(pq);
    return {};
  }
  case static_cast<std::uint32_t>(SectionKind::Reports):
    // Its first two bytes; later programs may add more after them.
    return read_section(section, document.reports);
  case static_cast<std::uint32_t>(SectionKind::Machines):
    return read_section(section, document.machines);
  case static_cast<std::uint32_t>(SectionKind::SpentPasses):
    return read_section(section, document.spent_passes);
  default:
    // A section of a later program.
    return {};
  }
}

} // namespace

// `previous` has no say in the values, it only tells which sections were there before. Suppose it
// carried Fronts and document.fronts is now empty: the section is still written, with an empty
// list, so document_drops_sections does not see it vanish. Without `previous` the empty list would
// leave no section.
base::Result<base::Bytes> encode_document(const Document& document,
                                          std::optional<base::ByteView> previous) {
  const std::vector<DocumentSection> previous_sections = sections_of(previous);
  const std::set<std::uint32_t> before = kinds_of(previous_sections);
  // The split of the settings into their two pieces; what `older` says plays no part here,
  // since section 2 is written by its own rule below.
  proto::DnsSettings dns = document.dns;
  dns.older = false;
  proto::DnsSettingsForm form = proto::to_dns_settings_form(dns);
  const auto carried = [&before](SectionKind kind) {
    return before.contains(static_cast<std::uint32_t>(kind));
  };

  std::vector<DocumentSection> sections;
  // Subnets are written even when empty, so an encoded document has at least this section. From
  // here on `added` holds the first error: each later step tests it before adding, and it is
  // returned after the last one.
  base::Result<void> added = add_section(sections, SectionKind::Subnets, document.subnets);
  if (added && (dns_later_fields_set(form.more) || carried(SectionKind::Dns))) {
    // The marker: 1 whenever the section is written.
    form.more.known = true;
    added = add_section(sections, SectionKind::Dns, form.more);
  }
  if (added && (!document.exits.approved.empty() || !document.exits.rules.empty() ||
                carried(SectionKind::Exits))) {
    added = add_section(sections, SectionKind::Exits, document.exits);
  }
  // Written only when known, whatever the version before carried: an unknown part says that
  // this program does not know the network's HTTPS.
  if (added && document.https.known) {
    added = add_section(sections, SectionKind::Https, document.https);
  }
  if (added && (!document.run_as.empty() || carried(SectionKind::RunAs))) {
    sections.push_back({static_cast<std::uint32_t>(SectionKind::RunAs), document.run_as});
  }
  if (added && (!document.fronts.empty() || carried(SectionKind::Fronts))) {
    added = add_section(sections, SectionKind::Fronts, document.fronts);
  }
  // The value's own presence decides here, not the version before, so clearing document.pq drops
  // the section.
  if (added && document.pq) {
    added = add_section(sections, SectionKind::PostQuantum, *document.pq);
  }
  // Both switches on is the default and needs no section. With log off the section is written;
  // when log is turned on again, it is still written because the version before carried it.
  const bool reports_default = document.reports.on && document.reports.log;
  if (added && (!reports_default || carried(SectionKind::Reports))) {
    added = add_section(sections, SectionKind::Reports, document.reports);
  }
  if (added && (!document.machines.empty() || carried(SectionKind::Machines))) {
    added = add_section(sections, SectionKind::Machines, document.machines);
  }
  if (added && (!document.spent_passes.empty() || carried(SectionKind::SpentPasses))) {
    added = add_section(sections, SectionKind::SpentPasses, document.spent_passes);
  }
  if (!added) {
    return std::move(added.error()).context("encoding the network's rules");
  }
  // Sections of later programs are left out: an admin must never sign what this program cannot
  // show, so a version made here after one of a later program is refused for dropping them.

  base::Bytes out;
  // Both calls write to `out`, so their order is the layout: read_document_sections expects the
  // base first and takes what follows as the section list.
  if (auto base = proto::encode_into(base_of(document, form), out); !base) {
    return std::move(base.error()).context("encoding the network's rules");
  }
  if (auto list = proto::encode_into(sections, out); !list) {
    return std::move(list.error()).context("encoding the network's rules");
  }
  return out;
}

// Sets `older` to what a reader of the signed document would find: true when section 2 is absent,
// by the same test encode_document uses to leave it out. If `carried` is true or one later field
// is set, the result is false.
proto::DnsSettings dns_settings_as_signed(proto::DnsSettings settings, bool carried) {
  settings.older = false;
  settings.older = !carried && !dns_later_fields_set(proto::to_dns_settings_form(settings).more);
  return settings;
}

// Splits the bytes but does not judge their content: sections stay encoded, unknown kinds are kept
// in the result, and check_document has not run on the base.
base::Result<ReadDocument> read_document_sections(base::ByteView bytes) {
  if (bytes.size() > MAX_DOCUMENT_BYTES) {
    return detail::refusal(DOCUMENT_TOO_LARGE);
  }
  proto::Reader reader(bytes);
  DocumentBase base;
  if (auto read = proto::decode_value(reader, base); !read) {
    return std::move(read.error()).context("{}", DOCUMENT_UNREADABLE);
  }
  ReadDocument result;
  result.base = document_of(std::move(base), result.dns);
  // A document may end right after the base; it then has no sections.
  if (reader.at_end()) {
    return result;
  }
  if (auto read = proto::decode_value(reader, result.sections); !read) {
    return std::move(read.error()).context("{}", DOCUMENT_UNREADABLE);
  }
  if (!reader.at_end()) {
    return detail::refusal(DOCUMENT_HAS_TRAILING);
  }
  // Two sections of one kind are refused, since fill_section would let the second overwrite the
  // first. Kinds 1, 2, 2 fail at the third insert; 2, 1 passes, as order is not checked.
  std::unordered_set<std::uint32_t> kinds;
  for (const DocumentSection& section : result.sections) {
    if (!kinds.insert(section.kind).second) {
      return detail::refusal(DOCUMENT_HAS_TRAILING);
    }
  }
  return result;
}

base::Result<Document> decode_document(base::ByteView bytes) {
  auto read = read_document_sections(bytes);
  if (!read) {
    return std::move(read.error());
  }
  Document document = std::move(read->base);
  for (const DocumentSection& section : read->sections) {
    if (auto filled = fill_section(section, document, read->dns.more); !filled) {
      return std::move(filled.error());
    }
  }
  // The two pieces joined; without section 2 its marker reads 0, so the settings are older.
  document.dns = proto::from_dns_settings_form(std::move(read->dns));
  // Runs last, because the check must see the sections and the joined DNS settings too.
  if (auto checked = check_document(document); !checked) {
    return std::move(checked.error());
  }
  return document;
}

bool document_has_section(std::optional<base::ByteView> bytes, std::uint32_t kind) {
  return kinds_of(sections_of(bytes)).contains(kind);
}

namespace {

// Tells whether `previous` has a section of a kind greater than `above` that `next` lacks. Kinds
// 1, 2 and 9 followed by 1 and 2 give true for `above` 0 and false for `above` 9. Contents are not
// compared, and unlike in sections_of an unreadable side is an error.
base::Result<bool> drops_sections(base::ByteView previous, base::ByteView next,
                                  std::uint32_t above) {
  auto before = read_document_sections(previous);
  if (!before) {
    return std::move(before.error());
  }
  auto after = read_document_sections(next);
  if (!after) {
    return std::move(after.error());
  }
  std::unordered_set<std::uint32_t> kept;
  for (const DocumentSection& section : after->sections) {
    kept.insert(section.kind);
  }
  return std::any_of(before->sections.begin(), before->sections.end(),
                     [&](const DocumentSection& section) {
                       return section.kind > above && !kept.contains(section.kind);
                     });
}

} // namespace

base::Result<bool> document_drops_sections(base::ByteView previous, base::ByteView next) {
  return drops_sections(previous, next, 0);
}

base::Result<bool> document_drops_newer_sections(base::ByteView previous, base::ByteView next) {
  return drops_sections(previous, next, NEWEST_KNOWN_SECTION);
}

base::Result<base::Bytes> encode_directory(const Directory& directory) {
  return proto::encode(directory);
}

base::Result<Directory> decode_directory(base::ByteView bytes) {
  if (bytes.size() > MAX_DIRECTORY_BYTES) {
    return detail::refusal(DIRECTORY_TOO_LARGE);
  }
  auto directory = proto::decode<Directory>(bytes);
  if (!directory) {
    return std::move(directory.error()).context("{}", DIRECTORY_UNREADABLE);
  }
  for (const Entry& entry : directory->people) {
    // The address must already be in the form the parser returns; one that parses but comes back
    // different is refused. This lets directory_fits_document find duplicates by comparing plain
    // text. Names are limited in bytes, not characters.
    auto email = parse_email_address(entry.email);
    if (!email || *email != entry.email || entry.name.size() > MAX_PERSON_NAME_BYTES) {
      return detail::refusal(DIRECTORY_NOT_PROPER);
    }
  }
  return directory;
}

// A number or address may appear once in the directory, and its numbers must be exactly those of
// the document's people, in any order. Directory numbers 1, 2 against people 1, 2, 3 are refused,
// and so is the reverse.
base::Result<void> directory_fits_document(const Directory& directory, const Document& document) {
  std::unordered_set<std::uint32_t> numbers;
  std::unordered_set<std::string_view> emails;
  for (const Entry& entry : directory.people) {
    if (!numbers.insert(entry.number).second || !emails.insert(entry.email).second) {
      return detail::refusal(DIRECTORY_DOES_NOT_FIT);
    }
  }
  std::unordered_set<std::uint32_t> people;
  for (const Person& person : document.people) {
    people.insert(person.number);
  }
  if (people != numbers) {
    return detail::refusal(DIRECTORY_DOES_NOT_FIT);
  }
  return {};
}

} // namespace quorvel::mesh
