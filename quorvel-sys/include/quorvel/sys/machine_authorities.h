#pragma once
// Certificate authorities that a program of this system put into this computer's machine-wide
// trust store, and taking them out again.
//
// On Linux such an authority is a certificate file in /usr/local/share/ca-certificates; the
// store that TLS libraries read is compiled from that folder by update-ca-certificates, which
// also links each file from /etc/ssl/certs ("<name>.pem", and a link by its hash to that). An
// authority is named by its file name in that folder.

#include "quorvel/base/error.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::sys {

// "{}" is the name as it was recorded.
inline constexpr std::string_view NOT_AN_AUTHORITY_FILE = "not the name of an authority's file: {}";
// "{}" is the command with its exit status or signal.
inline constexpr std::string_view STORE_UPDATE_FAILED = "{} failed";

// Where the authorities lie, and the command that compiles the store from them.
struct AuthorityFolder {
  std::filesystem::path folder;
  // Looked up in PATH when it has no folder part; empty: nothing is compiled.
  std::string update_command;
  // Where the update links the authorities; empty: nowhere.
  std::filesystem::path links;

  // This computer's: /usr/local/share/ca-certificates and update-ca-certificates.
  static AuthorityFolder machine();
  // The network server's folder of its own inside it (quorvel-net), which the store's update
  // reads with the rest; nothing else is ever put there.
  static AuthorityFolder network_server();
};

// The file of the authority whose SHA-1 thumbprint is `thumbprint` in the network server's
// folder: "quorvel-<thumbprint>.crt", lower case; none for a text that is not 40 hexadecimal
// digits.
std::optional<std::string> network_authority_file(std::string_view thumbprint);

// Deletes the authority files `names` from `where` (a file already gone counts as deleted) and
// the links that the update made to them, which an update that is not fresh leaves dangling,
// then compiles the store once when any name was given. Blocks; callers run it on the blocking
// pool. Fails with kind InvalidData and `NOT_AN_AUTHORITY_FILE` for a name with a folder part
// (nothing is deleted then), with the system's error for a file that cannot be deleted (in the
// context "removing <path>"), and with `STORE_UPDATE_FAILED` when the command cannot start or
// does not succeed.
base::Result<void> remove_machine_authorities(const AuthorityFolder& where,
                                              std::span<const std::string> names);

// Deletes every file of `where`'s folder, whatever any list says, and compiles the store once
// when one went: for a folder of our own only, so that nothing added stays trusted after its
// record was lost. A folder that is not there holds nothing. Fails as
// `remove_machine_authorities`.
base::Result<std::size_t> remove_every_authority_in(const AuthorityFolder& where);

} // namespace quorvel::sys
