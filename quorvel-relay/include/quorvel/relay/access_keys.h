#pragma once
// Who may use the relay: the access keys of its network, and the relay link that hands the
// relay and one of its keys to the control plane.
//
// The keys live in the file `access-keys` of the relay's state folder, one per line; blank
// lines and lines starting with "#" are comments, the first key goes into the link. A relay
// without the file makes it with one fresh key. A device presents a key as
// `Authorization: Bearer <key>` or as the query parameter `token`; the relay compares digests
// of the keys, every key every time, so that the time taken tells nothing about which key
// matched. Keys never appear in a log: `KeyAccess` shows only how many it holds.

#include "quorvel/relay/relay_texts.h"

#include "quorvel/base/error.h"

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::relay {

inline constexpr std::string_view ACCESS_KEYS_FILE = "access-keys";
// The shortest key the relay accepts from its file.
inline constexpr std::size_t MIN_ACCESS_KEY_LEN = 20;

// The keys of the file, in file order; never empty.
using RelayAccessKeys = std::vector<std::string>;

// Reads the keys of `path`. When the file does not exist it is made, together with its
// missing folders (the nearest one 0700), holding one new key and a line feed (0600, created
// only if no file of that name appears meanwhile). A file that others can read is used, with
// a warning in the log. Fails with "reading <path>" (unreadable, not UTF-8, a folder),
// "creating <folder>" or "creating <path>" (and the cause), "<path> holds no access key; delete
// the file to get a new one", or "access keys in <path> must be at least 20 letters and
// digits" (no key named).
base::Result<RelayAccessKeys> load_access_keys(const std::filesystem::path& path);

// A fresh key: 32 random bytes as upper-case base32 without padding, 52 characters.
std::string new_access_key();

// One device's request as the relay's access check sees it.
struct AccessRequest {
  // The values of the request's Authorization headers, in order.
  std::vector<std::string_view> authorization;
  // The request target (path and query).
  std::string_view target;
};

struct AccessAnswer {
  bool allowed = false;
  // Why not, when not allowed.
  std::string_view reason;
};

// The relay's access policy: the keys loaded at start, shared read-only by every connection.
class KeyAccess {
public:
  explicit KeyAccess(RelayAccessKeys keys) : keys_(std::move(keys)) {}

  std::size_t key_count() const { return keys_.size(); }

  friend AccessAnswer key_access_check(const KeyAccess& access, const AccessRequest& request);

private:
  RelayAccessKeys keys_;
};

// Allows a request presenting one of the keys; otherwise denies it with ACCESS_KEY_NEEDED.
// The key is taken from the first Authorization value with the scheme "Bearer" (any case),
// everything after its first space, untrimmed; else from the first `token` query parameter.
// An Authorization value with a character outside visible ASCII (tab aside) means no key.
AccessAnswer key_access_check(const KeyAccess& access, const AccessRequest& request);

// The relay's address followed by "/#" and the first key; the address alone without keys.
std::string relay_link(std::string_view address, const RelayAccessKeys& keys);

// A relay link split as people read it: the trimmed text up to its first "#", and what follows
// (empty when there is no "#" or nothing after it).
struct RelayLinkParts {
  std::string address;
  std::string key;
};
RelayLinkParts split_relay_link(std::string_view link);

} // namespace quorvel::relay

template <> struct fmt::formatter<quorvel::relay::KeyAccess> : fmt::formatter<std::string_view> {
  // Shows the number of keys, never a key.
  template <class Context>
  auto format(const quorvel::relay::KeyAccess& access, Context& ctx) const {
    return fmt::format_to(ctx.out(), "KeyAccess({} keys)", access.key_count());
  }
};
