#include "quorvel/agent/trust/trusted_peers.h"

#include "quorvel/agent/state/state_file_context.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <system_error>

namespace quorvel::agent {
namespace {} // namespace

base::Result<TrustedPeers> parse_trusted_peers_text(std::string_view text) {
  TrustedPeers peers;
  std::size_t line_number = 0;
  for (std::size_t at = 0; at <= text.size();) {
    ++line_number;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    line = line.substr(0, line.find('#'));
    // The parser trims white space; a line of nothing else is skipped.
    if (!base::any_code_point(line, [](char32_t c) { return !base::is_white_space(c); })) {
      continue;
    }
    auto id = mesh::parse_endpoint_id(line);
    if (!id) {
      return base::Error::of_kind(base::ErrorKind::InvalidData, TRUSTED_PEERS_BAD_LINE, line_number,
                                  id.error().root_cause());
    }
    peers.insert(*id);
  }
  return peers;
}

std::string trusted_peers_text(const TrustedPeers& peers) {
  std::string text(TRUSTED_PEERS_HEADER);
  text += '\n';
  for (const crypto::EndpointId& id : peers) {
    text += id.to_string();
    text += '\n';
  }
  return text;
}

base::Result<TrustedPeers> read_trusted_peers_file(const std::filesystem::path& state_folder) {
  const std::filesystem::path path = state_folder / TRUSTED_PEERS_FILE;
  std::error_code code;
  if (!std::filesystem::exists(std::filesystem::status(path, code))) {
    return TrustedPeers{};
  }
  auto content = sys::read_file(path);
  if (!content) {
    // The reader names the path already.
    return content.error();
  }
  const std::string text(content->begin(), content->end());
  if (!base::is_valid_utf8(text)) {
    return with_reading_context<TrustedPeers>(
        base::Error("stream did not contain valid UTF-8", base::ErrorKind::InvalidData), path);
  }
  return with_parsing_context(parse_trusted_peers_text(text), path);
}

base::Result<bool> add_trusted_peer(const std::filesystem::path& state_folder,
                                    const crypto::EndpointId& id) {
  auto peers = read_trusted_peers_file(state_folder);
  if (!peers) {
    return peers.error();
  }
  if (!peers->insert(id).second) {
    return false;
  }
  if (auto created = create_state_folder(state_folder); !created) {
    return created.error();
  }
  const std::string text = trusted_peers_text(*peers);
  if (auto written = sys::write_state_file(state_folder / TRUSTED_PEERS_FILE, base::as_bytes(text),
                                           sys::FileSecrecy::Plain);
      !written) {
    return written.error();
  }
  return true;
}

} // namespace quorvel::agent
