#pragma once
// Taking the network's authorities that the server added out of the machine's root store, and
// the clean-up at start of what an earlier run added.
//
// An added authority is the file "quorvel-<thumbprint>.crt" in the server's own folder of the
// store's sources; after files went, the store is compiled again once through the command
// runner. An authority counts as removed once no certificate of its SHA-1 thumbprint is in the
// compiled store. A record of an older version has no thumbprint: it stands for the store's
// certificates of its serial number whose subject carries the network's mark ("O=Quorvel").
//
// The clean-up at start also deletes every other file of the server's folder, whatever the
// list says: a list that was damaged lost its records, and what it named must not stay
// trusted.

#include "quorvel/net/network/authorities/added_authorities.h"

#include "quorvel/sys/machine_authorities.h"
#include "quorvel/sys/root_store.h"
#include "quorvel/sys/system_commands.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel::net {

inline constexpr std::string_view OLD_AUTHORITY_WITHOUT_SERIAL =
    "an authority from an older version has no usable serial number";
// "{}" is the number of records left.
inline constexpr std::string_view AUTHORITIES_LEFT =
    "{} of the network's authorities could not be removed; they are tried again at the next "
    "start";
inline constexpr std::string_view AUTHORITY_STILL_TRUSTED = "{} is still trusted";
inline constexpr std::string_view ORGANISATION_MARK = "O=Quorvel";

// Where the server's authorities live, and the means to change and read the store.
struct AuthorityStore {
  // The server's own folder; its update command is not used (the runner runs it).
  sys::AuthorityFolder folder = sys::AuthorityFolder::network_server();
  sys::CommandRunner& commands;
  sys::RootStore store = sys::RootStore::machine();
};

// Removes each record's authorities; gives copies of the records that could not be removed,
// in their order, each failure logged as a warning. A record whose thumbprint is not 40
// hexadecimal digits is dropped without a word. Blocks.
std::vector<Added> remove_authorities_from_root_store(std::span<const Added> records,
                                                      const AuthorityStore& store);

// The clean-up at start (and of the installer's commands): removes what `state_dir`'s list
// names and every file of the server's folder. The list is deleted when nothing is left, else
// it keeps what is left and the clean-up fails with AUTHORITIES_LEFT. Also fails with the
// list's reading error, or when the folder's files cannot be deleted. Blocks.
base::Result<void> remove_added_authorities(const std::filesystem::path& state_dir,
                                            const AuthorityStore& store);

} // namespace quorvel::net
