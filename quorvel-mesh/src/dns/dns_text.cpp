#include "quorvel/mesh/dns/dns_text.h"

#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/dns_server.h"
#include "quorvel/proto/dns_settings.h"
#include "quorvel/proto/socket_address.h"
#include "quorvel/proto/typed_text.h"

#include "rules/refusal.h"

#include <optional>
#include <string>

namespace quorvel::mesh {
namespace {

constexpr std::string_view TLS_SCHEME = "tls://";
constexpr std::string_view HTTPS_SCHEME = "https://";
constexpr std::string_view DEFAULT_HTTPS_PATH = "/dns-query";
constexpr std::string_view VIA = " via ";

// An address with its port, else a bare address (brackets around it allowed) with `port`.
std::optional<proto::SocketAddress> read_server_address(std::string_view text, std::uint16_t port) {
  if (auto with_port = proto::SocketAddress::parse(text)) {
    return *with_port;
  }
  // Brackets are cut from both ends, so "[2001:db8::1]" leaves "2001:db8::1". Empty text, or text
  // of brackets alone, gives npos and must be refused before `substr`, which throws on such a
  // start.
  const std::size_t start = text.find_first_not_of("[]");
  const std::size_t end = text.find_last_not_of("[]");
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  auto address = proto::IpAddress::parse(text.substr(start, end + 1 - start));
  if (!address) {
    return std::nullopt;
  }
  return proto::SocketAddress{*address, port};
}

// `host` is a view into the caller's text, so it has to be copied before that text goes away;
// `read_server` does so when it builds the server.
struct HostAndAddress {
  std::string_view host;
  proto::SocketAddress at;
};

// `rest` after the scheme of `whole`: the host part before the last "@", the address after it.
base::Result<HostAndAddress> split_server_address(std::string_view rest, std::string_view whole,
                                                  std::uint16_t port) {
  const std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos) {
    return detail::typed_refusal(SERVER_NEEDS_ADDRESS, whole);
  }
  const std::string_view address_text = rest.substr(at + 1);
  auto address = read_server_address(address_text, port);
  if (!address) {
    return detail::typed_refusal(NOT_A_SERVER_IP, address_text);
  }
  return HostAndAddress{rest.substr(0, at), *address};
}

base::Result<proto::DnsServer> read_server(std::string_view text) {
  if (text.starts_with(TLS_SCHEME)) {
    auto split =
        split_server_address(text.substr(TLS_SCHEME.size()), text, proto::DNS_OVER_TLS_PORT);
    if (!split) {
      return std::move(split.error());
    }
    return proto::DnsServer{proto::DnsServer::Tls{std::string(split->host), split->at}};
  }
  if (text.starts_with(HTTPS_SCHEME)) {
    auto split =
        split_server_address(text.substr(HTTPS_SCHEME.size()), text, proto::DNS_OVER_HTTPS_PORT);
    if (!split) {
      return std::move(split.error());
    }
    const std::size_t slash = split->host.find('/');
    std::string path = slash == std::string_view::npos ? std::string(DEFAULT_HTTPS_PATH)
                                                       : std::string(split->host.substr(slash));
    return proto::DnsServer{proto::DnsServer::Https{std::string(split->host.substr(0, slash)),
                                                    std::move(path), split->at}};
  }
  // Text with another scheme is refused here for its form; further down it would be reported as a
  // bad address.
  if (text.find("://") != std::string_view::npos) {
    return detail::typed_refusal(NOT_A_SERVER_TEXT);
  }
  auto address = read_server_address(text, proto::PLAIN_DNS_PORT);
  if (!address) {
    return detail::typed_refusal(NOT_A_SERVER_IP, text);
  }
  return proto::DnsServer{proto::DnsServer::Plain{*address}};
}

base::Result<std::string> read_name(std::string_view text) {
  auto name = proto::normalize_dns_name(text);
  if (!name) {
    return std::move(name.error());
  }
  return std::move(*name);
}

} // namespace

base::Result<proto::DnsServer> parse_dns_server_list(std::string_view text) {
  // Trimmed first, since the schemes are matched at the very start of the text.
  auto server = read_server(proto::trim_white_space(text));
  if (!server) {
    return server;
  }
  auto normal = proto::normalize_dns_server(*server);
  if (!normal) {
    return std::move(normal.error());
  }
  return std::move(*normal);
}

base::Result<proto::DnsTarget> parse_dns_server_via(std::string_view text) {
  using proto::DnsTarget;
  const std::string_view trimmed = proto::trim_white_space(text);
  if (auto address = proto::IpAddress::parse(trimmed)) {
    return DnsTarget{DnsTarget::Address{*address}};
  }
  // The spaces belong to the separator, so a name such as "viaduct" is not split. "nas.home via
  // office" gives host "nas.home" and machine "office".
  const std::size_t via = trimmed.find(VIA);
  if (via == std::string_view::npos) {
    auto name = read_name(trimmed);
    if (!name) {
      // The reader's own text would speak of domain names, not of what was asked for here.
      return detail::typed_refusal(NEITHER_ADDRESS_NOR_MACHINE, trimmed);
    }
    // A machine is named by a single label. Only the host in front of " via " may contain dots.
    if (name->find('.') != std::string::npos) {
      return detail::typed_refusal(NAME_OUTSIDE_NETWORK, *name, *name);
    }
    return DnsTarget{DnsTarget::Machine{std::move(*name)}};
  }
  // The machine first, so a text wrong in both places speaks of the machine.
  auto machine = read_name(trimmed.substr(via + VIA.size()));
  if (!machine) {
    return std::move(machine.error());
  }
  if (machine->find('.') != std::string::npos) {
    return detail::typed_refusal(proto::NOT_A_MACHINE_NAME, *machine);
  }
  auto host = read_name(trimmed.substr(0, via));
  if (!host) {
    return std::move(host.error());
  }
  return DnsTarget{DnsTarget::Behind{std::move(*machine), std::move(*host)}};
}

} // namespace quorvel::mesh
