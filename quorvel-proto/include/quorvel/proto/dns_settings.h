#pragma once
// A network's private DNS: the one record `DnsSettings` and the checks that every change of it
// passes.
//
// The record travels on the DNS settings protocol, is stored by the control plane, is read by
// every computer's private resolver and is edited on the app's Names page. All of a network's
// own names end in `PRIVATE_TLD`: `<host>.<domain label>.<PRIVATE_TLD>`.
//
// On the wire and in the store the record is never written field by field: it is written as
// `DnsSettingsForm`, which keeps in front what versions without the network's own domain
// understood and puts the rest into `more` (see dns_settings_form.h). The codec does the
// conversion, so encoding a `DnsSettings` writes its form.
//
// The checks fail with a message for a person: one lowercase sentence with the offending
// value in it. A check reports only its first failure.

#include "quorvel/proto/codec.h"
#include "quorvel/proto/dns_settings_form.h"
#include "quorvel/proto/private_tld.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::proto {

struct DnsSettings {
  // The network's upstream servers.
  std::vector<DnsServer> servers;
  // Domains that have servers of their own.
  std::vector<DomainServers> domains;
  // Search domains handed to computers; their order is kept.
  std::vector<std::string> search;
  // Private name records, in the record order once checked.
  std::vector<DnsRecord> records;
  // Questions may leave computers only encrypted.
  bool encrypted = false;
  // Addresses of block lists ("https://...").
  std::vector<std::string> lists;
  // Names that are never blocked.
  std::vector<std::string> allowed;
  // When true, `servers` answer only the names the network lists.
  bool only_listed = false;
  // The network's domain label: one DNS label, lower case.
  std::optional<std::string> domain;
  // Earlier domain labels that keep working for a while.
  std::vector<OldDomain> old_domains;
  // Read from a form whose writer lacked the newer part; written the same way.
  bool older = false;

  friend bool operator==(const DnsSettings&, const DnsSettings&) = default;
};

// Limits of the settings as received, checked before anything else.
inline constexpr std::size_t MAX_RECEIVED_SERVERS = 16;
inline constexpr std::size_t MAX_RECEIVED_DOMAINS = 256;
inline constexpr std::size_t MAX_RECEIVED_SEARCH = 24;
inline constexpr std::size_t MAX_RECEIVED_RECORDS = 1024;
inline constexpr std::size_t MAX_RECEIVED_LISTS = 32;
inline constexpr std::size_t MAX_RECEIVED_ALLOWED = 1024;
// Limits after checking.
inline constexpr std::size_t MAX_SERVERS_PER_JOB = 4;
inline constexpr std::size_t MAX_SEARCH = 6;
inline constexpr std::size_t MAX_RECORDS = 256;
inline constexpr std::size_t MAX_LISTS = 8;
inline constexpr std::size_t MAX_ALLOWED = 256;
inline constexpr std::size_t MAX_OLD_DOMAINS = 4;
inline constexpr std::size_t MAX_OWN_ANSWER_NAMES = 64;
// The most bytes of (length + 2) summed over the own-answer names.
inline constexpr std::size_t MAX_OWN_ANSWER_BYTES = 8192;
// How long an earlier domain keeps working after a rename: 30 days.
inline constexpr std::uint64_t OLD_DOMAIN_KEEP_MS = 2'592'000'000;

// The messages of the checks. "{}" marks where the value goes.
inline constexpr std::string_view DNS_SETTINGS_TOO_LARGE =
    "that is far too much for the DNS settings of one network";
inline constexpr std::string_view TOO_MANY_SERVERS_FOR_JOB =
    "at most {} servers can have the same job";
// With `PRIVATE_TLD` in both places.
inline constexpr std::string_view PRIVATE_NAMES_ANSWERED_ITSELF =
    "names under .{} are always answered by {} itself";
inline constexpr std::string_view DOMAIN_NEEDS_SERVER = "{} needs a server";
inline constexpr std::string_view DOMAIN_TWICE = "a domain is there twice";
inline constexpr std::string_view TOO_MANY_OLD_DOMAINS =
    "at most {} earlier domains can keep working";
inline constexpr std::string_view OLD_DOMAIN_TWICE =
    "an earlier domain is there twice, or is the domain itself";
// With a number and one of the two nouns below.
inline constexpr std::string_view AT_MOST_OF = "there can be at most {} {}";
inline constexpr std::string_view SEARCH_DOMAINS_NOUN = "search domains";
inline constexpr std::string_view NEVER_BLOCKED_NOUN = "names that are never blocked";
inline constexpr std::string_view NOTHING_ANSWERS =
    "nothing answers names under {}; add servers for it first";
// With the name and `PRIVATE_TLD`.
inline constexpr std::string_view RECORD_NAME_NEEDS_DOT =
    "{} must be a whole name with a dot, like wiki.home.{}";
inline constexpr std::string_view RECORD_NAME_THREE_PARTS =
    "{} must have three parts, like wiki.home.{}";
inline constexpr std::string_view NOBODYS_ADDRESS = "{} is nobody's address";
inline constexpr std::string_view NOT_A_MACHINE_NAME = "{} is not the name of a machine";
inline constexpr std::string_view HOST_IS_NETWORK_NAME =
    "{} is a name of the network: let the record lead to the machine";
inline constexpr std::string_view TOO_MANY_RECORDS = "there can be at most {} records";
inline constexpr std::string_view MACHINE_NAME_LEADS_ELSEWHERE =
    "a name that leads to a machine, or to a host behind one, leads nowhere else";
inline constexpr std::string_view TOO_MANY_LISTS = "there can be at most {} block lists";
inline constexpr std::string_view LISTS_NEED_SERVERS =
    "block lists need the network's servers to answer all names: otherwise questions do not "
    "pass through Quorvel";
inline constexpr std::string_view ENCRYPTION_NEEDS_SERVERS =
    "encryption needs the network's servers to answer all names: otherwise every computer asks "
    "its own";
inline constexpr std::string_view SERVER_NOT_ENCRYPTED =
    "{} is not encrypted; use a server that starts with tls:// or https://";
// With the server's text form and the domain.
inline constexpr std::string_view DOMAIN_SERVER_ON_INTERNET =
    "{}, which answers {}, is on the internet and not encrypted";
inline constexpr std::string_view TOO_MANY_OWN_DOMAINS =
    "at most {} domains can have servers or records of their own";
inline constexpr std::string_view NOT_A_DOMAIN_LABEL =
    "{} cannot be the network's domain: use one word of letters, digits and dashes, like office";
inline constexpr std::string_view DOMAIN_LABEL_IS_TLD = "the network's domain cannot be {} itself";
// With the new label and `PRIVATE_TLD`.
inline constexpr std::string_view DOMAIN_ALREADY = "{}.{} is the network's domain already";

// The form the record is written as; with `older` set the `more` part is written empty, as a
// version without it would write it.
DnsSettingsForm to_dns_settings_form(const DnsSettings& settings);
// The record a form reads as: `older` when `more.known` is false, the records merged back and
// sorted stably, the search domains under the network's domain first.
DnsSettings from_dns_settings_form(DnsSettingsForm form);
// Refuses a form that `to_dns_settings_form` never writes, so that settings read write back as
// the same settings: a newer part marked unknown that holds anything, kept servers without
// `only_listed` or front servers with it, a record behind a machine outside `behind`, and a
// record or search domain on the wrong side of the network's domain. The error is a codec
// error naming the part.
base::Result<void> check_dns_settings_form(const DnsSettingsForm& form);

// Checks and normalises every part in a fixed order and gives the normalised record, or the
// message of the first failed check (kind InvalidInput, as for every check here). The record
// given is consumed either way.
base::Result<DnsSettings> validate_dns_settings(DnsSettings settings);

// A typed domain label in normal form: trimmed, a final "." + `PRIVATE_TLD` removed once, then
// trailing dots, then lower-cased; one label of a-z, 0-9 and "-" not beginning or ending with
// "-" (`NOT_A_DOMAIN_LABEL` with the trimmed text), and not `PRIVATE_TLD` itself.
base::Result<std::string> normalize_domain_label(std::string_view text);

// `name` moved under `new_domain` (a label, "." and `PRIVATE_TLD`): a name under `PRIVATE_TLD`
// has its label just before `PRIVATE_TLD` replaced by the new label, so "wiki.office.quorvel"
// moves to "wiki.lab.quorvel" and "office.quorvel" becomes "lab.quorvel". Names outside
// `PRIVATE_TLD`, `PRIVATE_TLD` itself and names already under `new_domain` stay as they are.
std::string move_name_to_domain(std::string_view name, std::string_view new_domain);

// Gives the network the domain label `wanted`, moving names under `current` (and any other
// label under `PRIVATE_TLD`) to it and keeping `current` working for `OLD_DOMAIN_KEEP_MS`
// after `now_ms`; at most `MAX_OLD_DOMAINS` earlier labels stay, those that expire first
// going. The result has passed `validate_dns_settings`.
base::Result<DnsSettings> rename_dns_domain(DnsSettings settings, std::string_view current,
                                            std::string_view wanted, std::uint64_t now_ms);

// The names for which computers must ask the network's own resolver: the domains and the
// record names outside `PRIVATE_TLD`, each once in byte order, without those that lie under
// another of them.
std::vector<std::string> own_answer_names(const DnsSettings& settings);

// "192.0.2.7", "nas" or "wiki via nas" (host, machine).
std::string to_string(const DnsTarget& target);
// "name -> target".
std::string to_string(const DnsRecord& record);

template <> struct Codec<DnsSettings> {
  static constexpr std::size_t MIN_WIRE_SIZE = detail::min_wire_size<DnsSettingsForm>();

  static base::Result<void> encode(Writer& writer, const DnsSettings& settings) {
    return encode_value(writer, to_dns_settings_form(settings));
  }

  static base::Result<void> decode(Reader& reader, DnsSettings& out) {
    DnsSettingsForm form;
    if (auto result = decode_value(reader, form); !result) {
      return result;
    }
    if (auto checked = check_dns_settings_form(form); !checked) {
      return checked;
    }
    out = from_dns_settings_form(std::move(form));
    return {};
  }
};

} // namespace quorvel::proto
