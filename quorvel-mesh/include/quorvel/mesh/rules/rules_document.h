#pragma once
// The document of one version of a network's signed rules, and the people directory beside
// it.
//
// A `Document` is the whole set of rules of a version: devices, people by number, access
// rules, port rules, rules between machines, invitations, removed devices, and numbered
// sections for what later programs added. People's e-mail addresses and names are kept
// apart, in a salted `Directory` that the document names by its digest.
//
// Encoded document: the base record, then, when there is anything more, a list of sections:
//
//     base      id [32], name, devices [Member], people [Person], directory [32],
//               access [Rule], ports [PortRule], next u32, ranges (v4 [4], v6 [16]),
//               dns (servers, domains, search, records, encrypted, lists, allowed),
//               settings (approve_devices bool, max_device_age_secs u64),
//               invites [Invite], removed [Removed], recovered Recovery?
//     sections  count, then per section kind u32 and its bytes (a byte string):
//                1 subnets       approved [Approval], rules [SubnetRule]
//                2 later DNS     marker bool, only_listed, servers, domain?, old_domains,
//                                records behind machines, own records, own search domains
//                3 exits         approved [ExitApproval], rules [ExitRule]
//                4 https         on bool, known bool, authorities [Authority]
//                5 run_as        the accounts-for-commands policy's own bytes
//                6 fronts        [MachineFront]
//                7 pq            keys [KeyDigest], recovery [32]?, own_routes bool
//                8 reports       on bool, log bool
//                9 machines      [MachineRule]
//               10 spent_passes  [SpentPass]
//
// Sections of other kinds belong to later programs: they are read past, carried into the next
// version as they are, and a version that drops one is refused (see rules_chain.h). Hashes are
// taken over the bytes as received, so a verified document is always kept beside the exact bytes it
// was read from.

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/address.h"
#include "quorvel/proto/connection_map.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/dns_settings.h"
#include "quorvel/proto/https_messages.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/port_ranges.h"
#include "quorvel/proto/signed_rules.h"
#include "quorvel/proto/waiting_device.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

using proto::Bytes32;
using proto::EndpointId;

// A member device.
struct Member {
  EndpointId id;
  std::string name;
  proto::Place place = proto::Place::Machine;
  proto::MemberRole role = proto::MemberRole::Member;
  // The number of the person it belongs to.
  std::optional<std::uint32_t> owner;
  std::vector<std::string> tags;
  // Its host number in the network's ranges, 1 to 4093.
  std::optional<std::uint16_t> host;
  // When its membership was last renewed, milliseconds since 1970.
  std::uint64_t renewed_ms = 0;

  friend bool operator==(const Member&, const Member&) = default;
};

// A person, by number; the person's address and name are in the directory.
struct Person {
  std::uint32_t number = 0;
  proto::MemberRole role = proto::MemberRole::Member;

  friend bool operator==(const Person&, const Person&) = default;
};

// The network's IPv4 /20 block and IPv6 /48 prefix.
struct Ranges {
  proto::Ipv4Address v4{};
  proto::Ipv6Address v6{};

  friend bool operator==(const Ranges&, const Ranges&) = default;
};

struct MachineRuleSpec {
  proto::Selector from;
  proto::Selector to;
  proto::PortRanges ports;

  friend bool operator==(const MachineRuleSpec&, const MachineRuleSpec&) = default;
};

// A rule that opens ports of one machine to another.
struct MachineRule {
  std::uint64_t id = 0;
  MachineRuleSpec spec;

  friend bool operator==(const MachineRule&, const MachineRule&) = default;
};

// An open invitation or join key.
struct Invite {
  // The Ed25519 public key of the ticket's secret.
  Bytes32 key{};
  // The digest of the join key's text.
  Bytes32 gate{};
  proto::DeviceKind kind = proto::DeviceKind::Agent;
  proto::MemberRole role = proto::MemberRole::Member;
  // The number of the person it is for.
  std::optional<std::uint32_t> owner;
  bool reusable = false;
  std::uint64_t made_ms = 0;
  // When the invitation ends.
  std::optional<std::uint64_t> until_ms;
  // The device that made it.
  EndpointId by;
  // The version number at which it was made.
  std::uint64_t since = 0;

  friend bool operator==(const Invite&, const Invite&) = default;
};

struct Removed {
  EndpointId id;
  // The version that removed the device.
  std::uint64_t number = 0;
  std::uint64_t time_ms = 0;

  friend bool operator==(const Removed&, const Removed&) = default;
};

// The last use of the recovery code.
struct Recovery {
  std::string device;
  std::uint64_t time_ms = 0;

  friend bool operator==(const Recovery&, const Recovery&) = default;
};

// A subnet approved behind a machine.
struct Approval {
  std::uint64_t id = 0;
  EndpointId machine;
  proto::Subnet subnet{};

  friend bool operator==(const Approval&, const Approval&) = default;
};

struct SubnetRuleSpec {
  proto::Selector from;
  proto::Subnet to{};
  proto::PortRanges ports;

  friend bool operator==(const SubnetRuleSpec&, const SubnetRuleSpec&) = default;
};

struct SubnetRule {
  std::uint64_t id = 0;
  SubnetRuleSpec spec;

  friend bool operator==(const SubnetRule&, const SubnetRule&) = default;
};

// A machine approved as an exit to the internet.
struct ExitApproval {
  std::uint64_t id = 0;
  EndpointId machine;

  friend bool operator==(const ExitApproval&, const ExitApproval&) = default;
};

struct ExitRuleSpec {
  proto::Selector from;
  proto::Selector via;

  friend bool operator==(const ExitRuleSpec&, const ExitRuleSpec&) = default;
};

struct ExitRule {
  std::uint64_t id = 0;
  ExitRuleSpec spec;

  friend bool operator==(const ExitRule&, const ExitRule&) = default;
};

// A web app that a machine serves over HTTPS.
struct MachineFront {
  EndpointId machine;
  proto::Front front;

  friend bool operator==(const MachineFront&, const MachineFront&) = default;
};

// A pass that was used or revoked.
struct SpentPass {
  Bytes32 key{};
  std::uint64_t until_ms = 0;

  friend bool operator==(const SpentPass&, const SpentPass&) = default;
};

struct Subnets {
  std::vector<Approval> approved;
  std::vector<SubnetRule> rules;

  friend bool operator==(const Subnets&, const Subnets&) = default;
};

struct Exits {
  std::vector<ExitApproval> approved;
  std::vector<ExitRule> rules;

  friend bool operator==(const Exits&, const Exits&) = default;
};

struct Https {
  bool on = false;
  // The section is written; only then can `on` and the authorities be carried.
  bool known = false;
  std::vector<proto::Authority> authorities;

  friend bool operator==(const Https&, const Https&) = default;
};

struct PostQuantum {
  // Ascending by device id.
  std::vector<proto::KeyDigest> keys;
  // The key digest of the recovery key's ML-DSA-65 half.
  std::optional<Bytes32> recovery;
  // Devices use only the network's own relays.
  bool own_routes = false;

  friend bool operator==(const PostQuantum&, const PostQuantum&) = default;
};

// One version's rules.
struct Document {
  // The network's id: drawn at random for the first version and never changed.
  Bytes32 id{};
  std::string name;
  std::vector<Member> devices;
  std::vector<Person> people;
  // The directory digest of the people directory of this version.
  Bytes32 directory{};
  std::vector<proto::Rule> access;
  std::vector<proto::PortRule> ports;
  // The next number to give out; every number in use is below it.
  std::uint32_t next = 0;
  Ranges ranges;
  // Carried in two pieces: what versions without the network's own domain knew in the base
  // record, the rest in section 2 (`older` when there was none).
  proto::DnsSettings dns;
  proto::BasicSettings settings;
  std::vector<Invite> invites;
  std::vector<Removed> removed;
  std::optional<Recovery> recovered;

  // Fields of the sections.
  Subnets subnets;
  Exits exits;
  Https https;
  // The accounts-for-commands policy, as its own encoding.
  base::Bytes run_as;
  std::vector<MachineFront> fronts;
  std::optional<PostQuantum> pq;
  proto::Reports reports{true, true};
  std::vector<MachineRule> machines;
  std::vector<SpentPass> spent_passes;

  friend bool operator==(const Document&, const Document&) = default;
};

// A section of an encoded document as read, before its kind is looked at.
struct DocumentSection {
  std::uint32_t kind = 0;
  base::Bytes bytes;

  friend bool operator==(const DocumentSection&, const DocumentSection&) = default;
};

// Section kinds this program knows.
enum class SectionKind : std::uint32_t {
  Subnets = 1,
  Dns = 2,
  Exits = 3,
  Https = 4,
  RunAs = 5,
  Fronts = 6,
  PostQuantum = 7,
  Reports = 8,
  Machines = 9,
  SpentPasses = 10,
};
// Kinds above this one are newer than this program.
inline constexpr std::uint32_t NEWEST_KNOWN_SECTION = 10;

// The largest encoded document, and the largest section in it.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = std::size_t{3} * 1024 * 1024;
// The largest encoded people directory.
inline constexpr std::size_t MAX_DIRECTORY_BYTES = std::size_t{2} * 1024 * 1024;
// The longest name of a person in the directory, in bytes.
inline constexpr std::size_t MAX_PERSON_NAME_BYTES = 128;

inline constexpr std::string_view DOCUMENT_TOO_LARGE = "the network's rules is too large";
inline constexpr std::string_view DOCUMENT_UNREADABLE =
    "the network's rules cannot be read; this program may need an update";
inline constexpr std::string_view DOCUMENT_HAS_TRAILING =
    "the network's rules have something after them that does not belong there";
inline constexpr std::string_view DIRECTORY_TOO_LARGE = "the list of people is too large";
inline constexpr std::string_view DIRECTORY_UNREADABLE =
    "the list of people cannot be read; this program may need an update";
inline constexpr std::string_view DIRECTORY_NOT_PROPER =
    "the list of people is not in its proper form";
inline constexpr std::string_view DIRECTORY_DOES_NOT_FIT =
    "the list of people does not fit the rules";

// The document's bytes. `previous` is the encoded document of the version before, or absent
// for the first version: a section that the version before carried is written again, even
// empty. Only the kinds this program knows are written; what the version before carried of
// later programs is left out, so that the checks of the chain refuse the version
// (`DROPS_NEWER_SECTION`). Fails with kind InvalidData only for a text that is not UTF-8.
base::Result<base::Bytes> encode_document(const Document& document,
                                          std::optional<base::ByteView> previous);

// `settings` as a document that carries them reads them back: marked `older` exactly when
// section 2 is not written, that is when none of its settings is used and the version before
// did not carry it (`carried`).
proto::DnsSettings dns_settings_as_signed(proto::DnsSettings settings, bool carried);

// The base record (with every section field empty and `reports` both on) and the sections,
// as read from `bytes`. Refusals: `DOCUMENT_TOO_LARGE`, `DOCUMENT_UNREADABLE`,
// `DOCUMENT_HAS_TRAILING` (bytes after the section list, or a kind twice).
struct ReadDocument {
  Document base;
  std::vector<DocumentSection> sections;
  // The DNS settings' first piece, as read, with an empty second piece.
  proto::DnsSettingsForm dns;
};
base::Result<ReadDocument> read_document_sections(base::ByteView bytes);

// The whole document: the base record, every known section read into its field, and the
// consistency checks of rules_check.h passed. Returns the first refusal as its text
// (kind InvalidData).
base::Result<Document> decode_document(base::ByteView bytes);

// Whether `bytes` are given, read, and carry a section of `kind`.
bool document_has_section(std::optional<base::ByteView> bytes, std::uint32_t kind);

// Whether `previous` carries a section kind that `next` does not. Fails when either does not
// read, with the refusal of `read_document_sections`.
base::Result<bool> document_drops_sections(base::ByteView previous, base::ByteView next);

// As `document_drops_sections`, looking only at kinds newer than this program knows.
base::Result<bool> document_drops_newer_sections(base::ByteView previous, base::ByteView next);

// A person in the directory.
struct Entry {
  std::uint32_t number = 0;
  // In the normal form of `parse_email_address`.
  std::string email;
  std::string name;
  std::uint64_t created_ms = 0;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The salted list of people's addresses and names:
//
//     Directory  salt [16], people [Entry]
//     Entry      number u32, email, name, created_ms u64
struct Directory {
  // Random, drawn with the first version.
  std::array<std::uint8_t, 16> salt{};
  std::vector<Entry> people;

  friend bool operator==(const Directory&, const Directory&) = default;
};

// Fails with kind InvalidData only for a text that is not UTF-8.
base::Result<base::Bytes> encode_directory(const Directory& directory);

// Refusals: `DIRECTORY_TOO_LARGE`, `DIRECTORY_UNREADABLE`, and `DIRECTORY_NOT_PROPER` for an
// address not in its normal form or a name over 128 bytes.
base::Result<Directory> decode_directory(base::ByteView bytes);

// The directory's numbers must be the document's person numbers, each once, and no two
// entries may share an address; else `DIRECTORY_DOES_NOT_FIT`.
base::Result<void> directory_fits_document(const Directory& directory, const Document& document);

} // namespace quorvel::mesh
