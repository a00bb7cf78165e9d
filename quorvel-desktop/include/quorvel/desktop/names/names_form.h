#pragma once
// The form of the Names tab, where an admin adds to the network's DNS settings, and what it
// turns into: one change of the settings, or a message for the person saying what is missing
// or wrong.

#include "quorvel/mesh/dns/dns_change.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::desktop {

inline constexpr std::string_view ENTER_SERVER_ADDRESS = "enter the server\u2019s IP address";
inline constexpr std::string_view ENTER_SERVER_WEB_ADDRESS = "enter the server\u2019s web address";
inline constexpr std::string_view ENTER_SERVER_NAME = "enter the server\u2019s name";
inline constexpr std::string_view ENTER_THE_DOMAIN = "enter the domain";
inline constexpr std::string_view ENTER_A_DOMAIN = "enter a domain";
inline constexpr std::string_view ENTER_LIST_ADDRESS = "enter the web address of the list";
inline constexpr std::string_view ENTER_THE_NAME = "enter the name";
inline constexpr std::string_view ENTER_NEW_DOMAIN = "enter the new domain";
inline constexpr std::string_view CHOOSE_THE_MACHINE = "choose a machine";
inline constexpr std::string_view ENTER_THE_ADDRESS = "enter the address";
inline constexpr std::string_view ENTER_HOST = "enter the name or address of the host";
// With the typed address.
inline constexpr std::string_view NOT_AN_IP_ADDRESS =
    "{} is not an IP address; for a name in the network behind a machine, choose \u201cBehind a "
    "machine\u201d";

// What the form adds.
enum class NamesFormKind : std::uint8_t {
  Record = 0,
  Server = 1,
  SearchDomain = 2,
  BlockList = 3,
  NeverBlocked = 4,
  NewDomain = 5,
};
// Where a record leads.
enum class RecordTarget : std::uint8_t { Machine = 0, Address = 1, BehindMachine = 2 };
enum class ServerKind : std::uint8_t { Plain = 0, Tls = 1, Https = 2 };

// The texts as typed; every one is trimmed before it is looked at. The numbers stay as the tab
// keeps them: one it does not know is taken as the first choice (a record, a machine, a plain
// server).
struct NamesForm {
  // The record's name, the server's domain, the search domain, the list's web address, the
  // never-blocked name or the new domain.
  std::string name;
  // The server's or the record's IP address.
  std::string address;
  // The record's machine.
  std::string machine;
  // The server's name (TLS) or web address (HTTPS); the host behind a machine.
  std::string host;
  // The server answers only for the domain in `name`.
  bool for_domain = false;
  std::uint8_t target = 0;
  std::uint8_t server_kind = 0;
  std::uint8_t kind = 0;
};

// A server form's server as a text that needs no separate address, with the domain it answers
// for: none for another kind of form, a TLS name that is not its address, an HTTPS server with
// an address, or a missing address.
std::optional<std::pair<std::string, std::optional<std::string>>>
server_text_without_address(const NamesForm& form);

// The whole form as one change; a record's name of one label is completed with
// `private_suffix`, the network's domain label, and a new domain names `current_network`. The
// first check that fails gives its message (kind InvalidInput), or the refusal of the server or
// host reader as it stands.
base::Result<mesh::DnsChange> names_form_to_edit(const NamesForm& form,
                                                 std::string_view private_suffix,
                                                 std::string_view current_network);

} // namespace quorvel::desktop
