/*
 * Decides which devices a relay lets in, by keys kept in a text file with one key to a line.
 * load_access_keys reads that file, or makes it with one random key when it is missing, and
 * returns a list only if it has a key and each one is well formed. key_access_check takes the key
 * a request presents, from its authorization values or else its query, and compares digests.
 * relay_link and split_relay_link join and part an address and a key around a '#'.
 */
#include "quorvel/relay/access_keys.h"

#include "relay_log.h"

#include "quorvel/crypto/blake3.h"
#include "quorvel/crypto/random.h"
#include "quorvel/crypto/secret.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/bytes.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/utf8_text.h"
#include "quorvel/sys/state_file.h"
#include "quorvel/sys/state_folder.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

namespace quorvel::relay {
namespace {

// 32 bytes are 256 bits, which at five bits a character need 52 base32 characters, well over the
// 20 that BAD_KEYS_IN_FILE asks for.
constexpr std::size_t NEW_KEY_BYTES = 32;

bool is_valid_key(std::string_view key) {
  return key.size() >= MIN_ACCESS_KEY_LEN && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

// Only warns: loading goes on with such a file.
void warn_if_others_can_read(const std::filesystem::path& path) {
  if (sys::readable_by_others(path)) {
    relay_logger().warn(KEYS_READABLE_BY_OTHERS, path.string());
  }
}

base::Result<std::string> read_or_create(const std::filesystem::path& path) {
  base::Result<base::Bytes> read = sys::read_file(path);
  if (read) {
    std::string text(base::as_text(*read));
    if (!base::is_valid_utf8(text)) {
      return base::Error("the file is not UTF-8 text", base::ErrorKind::InvalidData)
          .context("reading {}", path.string());
    }
    return text;
  }
  // Only a missing file leads to a new key. Any other failure is returned, so a file that cannot
  // be read is not taken for a first start.
  if (!read.error().is(base::ErrorKind::NotFound)) {
    return read.error();
  }
  std::string content = new_access_key() + "\n";
  // A bare file name has an empty parent path, so the current folder stands in for it.
  std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  if (auto made = sys::create_private_folder(folder); !made) {
    return made.error();
  }
  if (auto written = sys::write_new_file(path, base::as_bytes(content), sys::FileSecrecy::Secret);
      !written) {
    return written.error();
  }
  relay_logger().info("made {} with a new access key", path.string());
  return content;
}

// The key a request presents, if any.
std::optional<std::string> presented_key(const AccessRequest& request) {
  for (std::string_view value : request.authorization) {
    bool visible = std::all_of(value.begin(), value.end(),
                               [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
    // One byte other than a tab or printable ASCII ends the search without a key: neither later
    // values nor the query are looked at.
    if (!visible) {
      return std::nullopt;
    }
    std::size_t space = value.find(' ');
    // "bearer" has six letters, so in "Bearer KEY" the space is at index 6 and the key starts at
    // 7. A value such as "Basic ...", with its space at 5, is passed over.
    if (space != 6) {
      continue;
    }
    std::string_view scheme = value.substr(0, space);
    if (base::ascii_equal_ignoring_case(scheme, "bearer")) {
      return std::string(value.substr(space + 1));
    }
  }
  auto target = boost::urls::parse_origin_form(request.target);
  if (!target) {
    return std::nullopt;
  }
  // Form decoding: "+" is a space, as browsers and URL libraries write query values. The
  // first `token` decides, also when it has no value (and so no key).
  for (auto param : target->params(boost::urls::encoding_opts(true))) {
    if (param.key == "token") {
      return param.has_value ? std::optional<std::string>(param.value) : std::nullopt;
    }
  }
  return std::nullopt;
}

} // namespace

base::Result<RelayAccessKeys> load_access_keys(const std::filesystem::path& path) {
  base::Result<std::string> text = read_or_create(path);
  if (!text) {
    return text.error();
  }
  warn_if_others_can_read(path);

  RelayAccessKeys keys;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    // Unicode white space too: people paste keys from documents.
    std::string_view line = base::trim_white_space(rest.substr(0, end));
    // Without a closing newline `end` is npos: the last line has still been taken, and the empty
    // rest ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    keys.emplace_back(line);
  }
  if (keys.empty()) {
    return base::Error(fmt::format(NO_KEY_IN_FILE, path.string()), base::ErrorKind::InvalidData);
  }
  // One malformed key fails the whole file instead of being dropped, so a mistyped key shows at
  // start.
  if (!std::all_of(keys.begin(), keys.end(), is_valid_key)) {
    return base::Error(fmt::format(BAD_KEYS_IN_FILE, path.string()), base::ErrorKind::InvalidData);
  }
  return keys;
}

std::string new_access_key() {
  std::array<std::uint8_t, NEW_KEY_BYTES> raw{};
  crypto::random_bytes(raw);
  std::string key = base::to_base32(raw);
  crypto::secure_zero(raw);
  // In place: a mapped copy would leave the key's bytes behind in freed memory.
  for (char& c : key) {
    c = base::ascii_upper(c);
  }
  return key;
}

AccessAnswer key_access_check(const KeyAccess& access, const AccessRequest& request) {
  std::optional<std::string> key = presented_key(request);
  if (!key) {
    return {false, ACCESS_KEY_NEEDED};
  }
  // Digests have one fixed length, so keys of different lengths can be compared in constant time.
  auto presented = crypto::blake3(base::as_bytes(*key));
  crypto::secure_zero(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(key->data()), key->size()));
  // Every key is compared, also after a match, so the time does not tell which one matched.
  bool matched = false;
  for (const std::string& configured : access.keys_) {
    auto digest = crypto::blake3(base::as_bytes(configured));
    matched |= crypto::constant_time_equal(digest, presented);
  }
  if (!matched) {
    return {false, ACCESS_KEY_NEEDED};
  }
  return {true, {}};
}

// The link carries the first key of the file, so the order of its lines matters.
std::string relay_link(std::string_view address, const RelayAccessKeys& keys) {
  if (keys.empty()) {
    return std::string(address);
  }
  return fmt::format("{}/#{}", address, keys.front());
}

// The slash that relay_link adds stays with the address: "HOST/#KEY" gives "HOST/" and "KEY".
// Without a '#' the key part is empty.
RelayLinkParts split_relay_link(std::string_view link) {
  std::string_view text = base::trim_white_space(link);
  std::size_t hash = text.find('#');
  if (hash == std::string_view::npos) {
    return {std::string(text), {}};
  }
  return {std::string(text.substr(0, hash)), std::string(text.substr(hash + 1))};
}

} // namespace quorvel::relay
