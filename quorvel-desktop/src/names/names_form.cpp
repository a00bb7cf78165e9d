/*
 * Turns what was typed into the add dialog of the names tab into a mesh::DnsChange, or into an
 * error text for that dialog. names_form_to_edit picks a branch by the form's kind, trims the
 * fields that branch needs, refuses blank ones and wraps the rest; servers and records go through
 * server_edit and record_target. server_text_without_address is a second way in, for servers given
 * by a host name instead of an IP address, and the tab's confirm step tries it first. No state is
 * kept and the form is not changed, so the same form can be converted again after a failed try.
 */
#include "quorvel/desktop/names/names_form.h"

#include "quorvel/mesh/dns/dns_text.h"

#include "quorvel/proto/dns_names.h"

#include "quorvel/base/ip_address.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

namespace quorvel::desktop {
namespace {

constexpr std::string_view TLS_SCHEME = "tls://";
constexpr std::string_view HTTPS_SCHEME = "https://";

base::Error message(std::string_view text) {
  return base::Error(std::string(text), base::ErrorKind::InvalidInput);
}

std::string trimmed(const std::string& text) {
  return std::string(base::trim_white_space(text));
}

// People paste whole addresses into the web address field, sometimes twice.
std::string_view without_https_scheme(std::string_view host) {
  while (host.starts_with(HTTPS_SCHEME)) {
    host.remove_prefix(HTTPS_SCHEME.size());
  }
  return host;
}

// The form's numbers as the tab keeps them; a value it does not know is taken as the first.
NamesFormKind kind_of(const NamesForm& form) {
  // The bound is the last enumerator. A kind added after NewDomain has to move it, or its number
  // would come out as Record.
  return form.kind > static_cast<std::uint8_t>(NamesFormKind::NewDomain)
             ? NamesFormKind::Record
             : static_cast<NamesFormKind>(form.kind);
}
ServerKind server_kind_of(const NamesForm& form) {
  return form.server_kind > static_cast<std::uint8_t>(ServerKind::Https)
             ? ServerKind::Plain
             : static_cast<ServerKind>(form.server_kind);
}
RecordTarget target_of(const NamesForm& form) {
  return form.target > static_cast<std::uint8_t>(RecordTarget::BehindMachine)
             ? RecordTarget::Machine
             : static_cast<RecordTarget>(form.target);
}

base::Result<mesh::DnsChange> server_edit(const NamesForm& form) {
  const std::string address = trimmed(form.address);
  if (address.empty()) {
    return message(ENTER_SERVER_ADDRESS);
  }
  std::string text;
  const std::string host = trimmed(form.host);
  switch (server_kind_of(form)) {
  case ServerKind::Https:
    if (host.empty()) {
      return message(ENTER_SERVER_WEB_ADDRESS);
    }
    text = fmt::format("{}{}@{}", HTTPS_SCHEME, without_https_scheme(host), address);
    break;
  case ServerKind::Tls:
    if (host.empty()) {
      return message(ENTER_SERVER_NAME);
    }
    text = fmt::format("{}{}@{}", TLS_SCHEME, host, address);
    break;
  case ServerKind::Plain:
    text = address;
    break;
  }
  // Stays without a value for a server that answers all names. An empty string would mean a domain
  // without a name, so that is refused.
  std::optional<std::string> domain;
  if (form.for_domain) {
    domain = trimmed(form.name);
    if (domain->empty()) {
      return message(ENTER_THE_DOMAIN);
    }
  }
  base::Result<proto::DnsServer> server = mesh::parse_dns_server_list(text);
  if (!server) {
    return std::move(server.error());
  }
  return mesh::DnsChange{mesh::DnsChange::AddServer{std::move(*server), std::move(domain)}};
}

// Reads just the fields of the chosen target, so text left in the others from an earlier choice
// has no effect. The Machine case leaves the switch and is handled after it; target_of also sends
// unknown numbers there.
base::Result<proto::DnsTarget> record_target(const NamesForm& form) {
  switch (target_of(form)) {
  case RecordTarget::Address: {
    const std::string address = trimmed(form.address);
    if (address.empty()) {
      return message(ENTER_THE_ADDRESS);
    }
    base::Result<base::IpAddress> parsed = base::IpAddress::parse(address);
    if (!parsed) {
      // fmt::runtime puts off the check of the pattern to run time: a constant that asks for more
      // than this one argument would compile and throw here.
      return message(fmt::format(fmt::runtime(NOT_AN_IP_ADDRESS), address));
    }
    return proto::DnsTarget{proto::DnsTarget::Address{*parsed}};
  }
  case RecordTarget::BehindMachine: {
    const std::string host = trimmed(form.host);
    if (host.empty()) {
      return message(ENTER_HOST);
    }
    base::Result<std::string> parsed = proto::parse_host_behind(host);
    if (!parsed) {
      return std::move(parsed.error());
    }
    const std::string machine = trimmed(form.machine);
    if (machine.empty()) {
      return message(CHOOSE_THE_MACHINE);
    }
    return proto::DnsTarget{proto::DnsTarget::Behind{machine, std::move(*parsed)}};
  }
  case RecordTarget::Machine:
    break;
  }
  const std::string machine = trimmed(form.machine);
  if (machine.empty()) {
    return message(CHOOSE_THE_MACHINE);
  }
  return proto::DnsTarget{proto::DnsTarget::Machine{machine}};
}

// A form of one text field: that text, or `missing` when it is blank.
base::Result<std::string> required_name(const NamesForm& form, std::string_view missing) {
  std::string name = trimmed(form.name);
  if (name.empty()) {
    return message(missing);
  }
  return name;
}

} // namespace

std::optional<std::pair<std::string, std::optional<std::string>>>
server_text_without_address(const NamesForm& form) {
  if (kind_of(form) != NamesFormKind::Server) {
    return std::nullopt;
  }
  const std::string address = trimmed(form.address);
  const std::string host = trimmed(form.host);
  const ServerKind server_kind = server_kind_of(form);
  std::string text;
  switch (server_kind) {
  case ServerKind::Plain:
    text = address;
    break;
  case ServerKind::Tls:
    // The text has room for one name. A certificate name that differs from the address would be
    // lost here, so such a form is left to names_form_to_edit.
    if (!host.empty() && host != address) {
      return std::nullopt;
    }
    text = fmt::format("{}{}", TLS_SCHEME, address);
    break;
  case ServerKind::Https:
    if (!address.empty()) {
      return std::nullopt;
    }
    text = fmt::format("{}{}", HTTPS_SCHEME, without_https_scheme(host));
    break;
  }
  if (address.empty() && server_kind != ServerKind::Https) {
    return std::nullopt;
  }
  std::optional<std::string> domain;
  // A blank domain comes back as an empty string, not as an error, and the caller has to look for
  // it.
  if (form.for_domain) {
    domain = trimmed(form.name);
  }
  return std::pair{std::move(text), std::move(domain)};
}

// `private_suffix` matters for records and `current_network` for a rename; the other kinds ignore
// both.
base::Result<mesh::DnsChange> names_form_to_edit(const NamesForm& form,
                                                 std::string_view private_suffix,
                                                 std::string_view current_network) {
  switch (kind_of(form)) {
  case NamesFormKind::Server:
    return server_edit(form);
  case NamesFormKind::SearchDomain: {
    base::Result<std::string> domain = required_name(form, ENTER_A_DOMAIN);
    if (!domain) {
      return std::move(domain.error());
    }
    return mesh::DnsChange{mesh::DnsChange::AddSearch{std::move(*domain)}};
  }
  case NamesFormKind::BlockList: {
    base::Result<std::string> list = required_name(form, ENTER_LIST_ADDRESS);
    if (!list) {
      return std::move(list.error());
    }
    return mesh::DnsChange{mesh::DnsChange::AddList{std::move(*list)}};
  }
  case NamesFormKind::NeverBlocked: {
    base::Result<std::string> name = required_name(form, ENTER_THE_NAME);
    if (!name) {
      return std::move(name.error());
    }
    return mesh::DnsChange{mesh::DnsChange::Allow{std::move(*name)}};
  }
  case NamesFormKind::NewDomain: {
    base::Result<std::string> domain = required_name(form, ENTER_NEW_DOMAIN);
    if (!domain) {
      return std::move(domain.error());
    }
    return mesh::DnsChange{
        mesh::DnsChange::Rename{std::move(*domain), std::string(current_network)}};
  }
  case NamesFormKind::Record:
    break;
  }
  base::Result<std::string> name = required_name(form, ENTER_THE_NAME);
  if (!name) {
    return std::move(name.error());
  }
  base::Result<proto::DnsTarget> target = record_target(form);
  if (!target) {
    return std::move(target.error());
  }
  // The dialog's `Computers find it as` line calls the same function with the same suffix, so the
  // name shown there is the name that goes into the record.
  return mesh::DnsChange{mesh::DnsChange::AddRecord{
      {proto::dns_name_with_private_suffix(*name, private_suffix), std::move(*target)}}};
}

} // namespace quorvel::desktop
