#pragma once
// `update`: the maintainers' release tool. It makes the release key pair, publishes a signed
// installer to a running control plane and puts a published build on the stable channel of
// every platform at once. It opens no state folder: it reaches the control plane named by any
// of its join tickets over the mesh, with a throwaway endpoint key.
//
//     new-key   "public half: <hex>" on standard error, the secret half on standard output
//     publish   the installer read once for its digest -> Publish -> Ready -> read again and
//               sent -> Published ("published <target> <version> (build <n>), <size> bytes")
//     promote   Stored -> each stored release checked and signed for stable -> Promote ->
//               Published ("stable now: <target> <version> (build <n>)" each)
//
// The secret half comes only from QUORVEL_RELEASE_KEY or a key file that only its owner can
// read; it is wiped when the command ends.

#include "quorvel/control/main/command_line.h"

#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/proto/update_messages.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/overloaded.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <variant>

namespace quorvel::control {

inline constexpr std::chrono::seconds UPDATE_CONNECT_LIMIT{60};
inline constexpr std::chrono::seconds UPDATE_EXCHANGE_LIMIT{60};
inline constexpr std::chrono::seconds PUBLISH_FIRST_ANSWER_WAIT{60};
inline constexpr std::chrono::seconds PUBLISH_LAST_ANSWER_WAIT{300};

inline constexpr std::string_view NOT_A_RELEASE_KEY = "that is not a release key";
inline constexpr std::string_view KEY_FILE_OPEN_TO_OTHERS =
    "{} can be read by others than its owner; a release key file must be readable by its owner "
    "only (chmod 600)";
inline constexpr std::string_view DEADLINE_ELAPSED = "deadline has elapsed";
inline constexpr std::string_view NOT_A_USABLE_RELEASE = "not a release anyone could use: {}";
inline constexpr std::string_view STORED_NOT_SIGNED =
    "a stored release is not signed with the release key";
inline constexpr std::string_view SENT_OTHER_BUILD = "the control plane sent build {}";
inline constexpr std::string_view NO_RELEASE_OF_BUILD =
    "the control plane has no release of build {}";
inline constexpr std::string_view PUBLISHED_LINE = "published {} {} (build {}), {} bytes\n";
inline constexpr std::string_view STABLE_NOW_LINE = "stable now: {} {} (build {})\n";
inline constexpr std::string_view PUBLIC_HALF_LINE = "public half: {}\n";

// The version a release is labelled with: this program's, without its build.
std::string_view release_version();

// 64 lower-case hexadecimal digits, or 52 characters of base32 of either case, as the 32-byte
// secret half; anything else fails with NOT_A_RELEASE_KEY.
base::Result<crypto::Ed25519SecretKey> parse_release_key(std::string_view text);

// The key text of the command: the variable's value, else the key file's first line (refused
// when others than its owner may read it).
base::Result<crypto::Ed25519SecretKey>
release_key_of(const std::string& key, const std::optional<std::filesystem::path>& key_file);

// Prints a new key pair to the two descriptors.
base::Result<void> make_release_key(int output, int errors);

// The commands that `run_update_command` carries out, without a state folder.
using UpdateCommands = std::variant<UpdateNewKey, UpdatePublish, UpdatePromote>;
template <class C>
concept UpdateCommand = base::AlternativeOf<C, UpdateCommands>;

// One of the three `update` commands, to its end. Lines go to `output`.
boost::asio::awaitable<base::Result<void>>
run_update_command(UpdateCommands command, boost::asio::thread_pool& pool, int output);

// The two exchanges of publishing and promoting over a bound node, for tests that bring their
// own.
boost::asio::awaitable<base::Result<proto::Release>>
publish_installer(mesh::MeshNode node, mesh::ControlPlaneAddress control,
                  const crypto::Ed25519SecretKey& key, std::filesystem::path file,
                  std::string target, std::uint64_t build);
boost::asio::awaitable<base::Result<std::vector<proto::Release>>>
promote_to_stable(mesh::MeshNode node, mesh::ControlPlaneAddress control,
                  const crypto::Ed25519SecretKey& key, std::uint64_t build);

} // namespace quorvel::control
