#pragma once
// The files of the machine's HTTPS folder (`https` of the state folder) that the certificate
// install and the `https` command write, and the record of the authorities put into this
// computer's trust store (`https-trusted`, beside the folder).
//
//     https/machine.key        the machine's private key (PEM), renamed from machine.key.new
//     https/machine.crt        its chain: the certificate, then the issuing authority's
//     https/machine.pem        the key's text followed by the chain
//     https/machine.asked      the names the installed certificate was asked for, one a line
//     https/behind/<name>.csr  a host behind this machine's request, as handed in
//     https/behind/<name>.crt  that host's chain, once the network gave one
//
// Files replaced whole go through a temporary beside them: the path with its extension
// replaced by "new-file" (and the machine's chain through "machine.crt.new").

#include "quorvel/sys/state_file.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view MACHINE_KEY_FILE = "machine.key";
inline constexpr std::string_view MACHINE_CERTIFICATE_FILE = "machine.crt";
inline constexpr std::string_view MACHINE_BOTH_FILE = "machine.pem";
inline constexpr std::string_view MACHINE_ASKED_FILE = "machine.asked";
inline constexpr std::string_view NEW_FILE_EXTENSION = "new-file";
inline constexpr std::string_view NEW_CERTIFICATE_EXTENSION = "crt.new";

// "{0}" is the list of names in the request, "{1}" the host's name.
inline constexpr std::string_view REQUEST_IS_FOR_OTHERS = "the request is for {}, not {}";

// The HTTPS folder of `state_folder`.
std::filesystem::path https_folder(const std::filesystem::path& state_folder);

// Creates the HTTPS folder and its missing parents, in context "creating <folder>".
base::Result<void> ensure_https_folder(const std::filesystem::path& state_folder);

// Replaces `path` through its "new-file" temporary: an old temporary removed (its failure
// ignored), the parent folders created ("creating <folder>"), the temporary written and flushed
// to disk, then renamed over `path` ("writing <path>").
base::Result<void> write_through_new_file(const std::filesystem::path& path, base::ByteView bytes,
                                          sys::FileSecrecy secrecy);

// Creates the parent folders of `path` ("creating <folder>"), then creates or empties `path`,
// writes `bytes` and flushes them to disk.
base::Result<void> write_creating_folders(const std::filesystem::path& path, base::ByteView bytes,
                                          sys::FileSecrecy secrecy);

// Keeps the request `request_pem` of the host `name` behind this machine and gives the path
// where the host's chain will be written. The name must be a domain name (the DNS name check's
// refusals, kind InvalidInput) and, when the request names DNS names, one of them
// (`REQUEST_IS_FOR_OTHERS`, kind InvalidInput); a request that does not read fails with kind
// InvalidData under "reading the certificate request". File failures carry "creating <folder>"
// or "writing <path>".
base::Result<std::filesystem::path>
save_https_behind_request(const std::filesystem::path& state_folder, std::string_view name,
                          std::string_view request_pem);

// The authorities recorded in `https-trusted` (none when it is missing or unreadable), and the
// record removed (a failure to remove it is ignored), for the caller to take them out of this
// computer's trust store.
std::vector<std::string> take_https_trusted(const std::filesystem::path& state_folder);

} // namespace quorvel::agent
