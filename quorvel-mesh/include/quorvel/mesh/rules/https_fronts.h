#pragma once
// The web apps that admins choose for machines to serve over HTTPS, and the check that such a
// list passes before it is saved into the signed rules and whenever signed rules are read.
//
// Each choice is a `Front` of one machine: the name it is served under (absent: the machine's
// own name), where requests go (`to`) and an optional Host header. Admins may send requests
// to a port of the machine or to an IP address with a port; a name that the machine would
// resolve itself is for the machine's administrator to choose, never for admins.
//
// Every refusal is a text for people (kind InvalidInput), shown as it is.

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/https_messages.h"
#include "quorvel/proto/socket_address.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::mesh {

inline constexpr std::size_t MAX_HTTPS_FRONTS = 256;
inline constexpr std::size_t MAX_HTTPS_FRONTS_PER_MACHINE = 16;
// The longest `name`, `host` and cleaned `to`, in characters.
inline constexpr std::size_t MAX_FRONT_TEXT_CHARS = 253;
inline constexpr std::size_t MAX_FRONT_LABEL_CHARS = 63;

// Of `check_front` and `parse_front_target`; "{}" is the text in question.
inline constexpr std::string_view FRONT_NOT_A_NAME = "{} is not a name";
inline constexpr std::string_view FRONT_NOT_A_HOST_HEADER = "{} cannot be a Host header";
inline constexpr std::string_view FRONT_ADDRESS_TOO_LONG = "the address is too long";
inline constexpr std::string_view FRONT_PORT_ZERO = "port 0 is no port";
inline constexpr std::string_view FRONT_NO_ADDRESS = "{} is no address to pass requests to";
inline constexpr std::string_view FRONT_NEEDS_PORT = "{0} needs a port, such as {0}:80";
inline constexpr std::string_view FRONT_NOT_A_PORT = "{} is not a port";
inline constexpr std::string_view FRONT_NOT_A_TARGET =
    "{} is neither a port nor an address with a port, such as 3100 or nas.lan:80";
// Of `check_https_fronts`; "{}" is a limit, or the name served twice.
inline constexpr std::string_view TOO_MANY_HTTPS_FRONTS =
    "a network serves at most {} things over HTTPS";
inline constexpr std::string_view FRONT_NAME_FOR_ADMINISTRATOR =
    "admins choose a port or an address; names that the machine resolves are for its "
    "administrator";
inline constexpr std::string_view FRONT_SERVED_TWICE = "{} is served twice on one machine";
inline constexpr std::string_view FRONT_OWN_NAME = "its own name";
inline constexpr std::string_view TOO_MANY_HTTPS_FRONTS_ON_MACHINE =
    "a machine serves at most {} things over HTTPS";

// Where a front sends requests, as read from its `to`.
struct FrontTarget {
  // A port of the machine itself, 1 to 65535.
  struct PortOnly {
    std::uint16_t port = 0;
    friend bool operator==(const PortOnly&, const PortOnly&) = default;
  };
  // An address that is neither unspecified nor multicast, with a port from 1 to 65535.
  struct SocketAddress {
    proto::SocketAddress at;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
  };
  // A name the machine resolves, with a port from 1 to 65535.
  struct HostAndPort {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const HostAndPort&, const HostAndPort&) = default;
  };

  std::variant<PortOnly, SocketAddress, HostAndPort> value;

  friend bool operator==(const FrontTarget&, const FrontTarget&) = default;
};

// Reads a `to` as typed: trimmed, without a leading "http://" and without "/" at the end.
base::Result<FrontTarget> parse_front_target(std::string_view to);

// One front's fields: the name (labels of a-z, 0-9 and "-"), the Host header (visible ASCII),
// then the target. Changes nothing; the front keeps its texts as typed.
base::Result<FrontTarget> check_front(const proto::Front& front);

// A front in one line: its name (`FRONT_OWN_NAME` without one), " -> ", its `to`, and
// " (Host: <host>)" when a Host header is set. Only whether a name or host is set counts, so an
// empty one still shows as such.
std::string describe_served_front(const proto::Front& front);

// A whole list, in order; the first failure is the answer: at most 256 entries (looked at
// before any entry), then per entry its own check, a target by name, a name served twice on
// one machine (two absent names count as the same), more than 16 entries of its machine.
base::Result<void> check_https_fronts(std::span<const MachineFront> fronts);

} // namespace quorvel::mesh
