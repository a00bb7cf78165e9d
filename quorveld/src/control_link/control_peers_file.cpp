#include "quorvel/agent/control_link/control_peers_file.h"

#include "control_log.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/proto/permissions.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/code_points.h"
#include "quorvel/base/log.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

namespace quorvel::agent {
namespace {

// The words of `line`, split at runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t here = at;
    const bool space = base::is_white_space(base::next_code_point(line, at));
    if (space && start != std::string_view::npos) {
      words.push_back(line.substr(start, here - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) {
    words.push_back(line.substr(start));
  }
  return words;
}

// An unsigned 64-bit decimal number with one optional leading "+".
std::optional<std::uint64_t> parse_expiry(std::string_view word) {
  if (word.starts_with('+')) {
    word.remove_prefix(1);
  }
  if (word.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, code] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (code != std::errc{} || end != word.data() + word.size()) {
    return std::nullopt;
  }
  return value;
}

void skip_line(std::size_t line_number, std::string_view why) {
  detail::control_logger().warn(CONTROL_PEERS_LINE_SKIPPED, line_number, why);
}

} // namespace

std::string control_peers_text(const PeerPermissionMap& permissions,
                               const PeerExpiryMap& expiries) {
  std::string text;
  for (const auto& [id, bits] : permissions) {
    text += id.to_string();
    text += ' ';
    text += proto::permission_set_text(proto::Permissions{bits});
    if (auto expiry = expiries.find(id); expiry != expiries.end()) {
      text += ' ';
      text += std::to_string(expiry->second);
    }
    text += '\n';
  }
  return text;
}

ControlPeers parse_control_peers_text(std::string_view text) {
  ControlPeers peers;
  std::size_t line_number = 0;
  for (std::size_t at = 0; at < text.size();) {
    ++line_number;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    const std::vector<std::string_view> words = words_of(line);
    if (words.empty()) {
      continue;
    }
    auto id = mesh::parse_endpoint_id(words[0]);
    if (!id) {
      continue;
    }
    // A line cut short must not read as a grant of everything.
    if (words.size() < 2) {
      skip_line(line_number, CONTROL_PEERS_NO_PERMISSIONS);
      continue;
    }
    auto bits = mesh::parse_allowed_list_text(words[1]);
    if (!bits) {
      continue;
    }
    std::optional<std::uint64_t> expiry;
    if (words.size() >= 3) {
      expiry = parse_expiry(words[2]);
      // A damaged expiry must not turn a grant that ends into one that never does.
      if (!expiry) {
        skip_line(line_number, CONTROL_PEERS_BAD_EXPIRY);
        continue;
      }
    }
    peers.permissions[*id] = bits->bits;
    if (expiry) {
      peers.expiries[*id] = *expiry;
    }
  }
  return peers;
}

base::Result<void> save_control_peers_file(const std::filesystem::path& state_folder,
                                           const PeerPermissionMap& permissions,
                                           const PeerExpiryMap& expiries) {
  const std::string text = control_peers_text(permissions, expiries);
  return sys::write_state_file(state_folder / CONTROL_PEERS_FILE_NAME, base::as_bytes(text),
                               sys::FileSecrecy::Plain);
}

ControlPeers read_control_peers_file(const std::filesystem::path& state_folder) {
  auto content = sys::read_file(state_folder / CONTROL_PEERS_FILE_NAME);
  if (!content || !base::is_valid_utf8(base::as_text(*content))) {
    return {};
  }
  return parse_control_peers_text(
      std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
}

void remove_control_peers_file(const std::filesystem::path& state_folder) {
  std::error_code ignored;
  std::filesystem::remove(state_folder / CONTROL_PEERS_FILE_NAME, ignored);
}

} // namespace quorvel::agent
