// Reads arbitrary bytes as a folder on show, a typed path and a typed name, the way a machine
// reports paths and a person types them. Nothing crashes, and what the Files page relies on
// holds: an absolute path stays one and normalises once for all, a parent leads back to its
// child, a name the checks accept lands inside the folder under that very name, safe names are
// stable and never climb, and the natural order of names is a strict order.

#include "quorvel/desktop/files/paths/remote_path.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using namespace quorvel::desktop::files;

void require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

// Cuts `text` at its first NUL byte: the piece before it, `text` keeps the rest.
std::string_view take_piece(std::string_view& text) {
  const std::size_t end = text.find('\0');
  const std::string_view piece = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return piece;
}

void check_path(std::string_view path) {
  const RemotePath parsed = parse_remote_path(path);
  for (std::string_view name : parsed.parts) {
    require(!name.empty() && name != "." && name != "..");
    require(name.find('/') == std::string_view::npos);
    require(parsed.separator == '/' || name.find('\\') == std::string_view::npos);
  }
  const std::string normal = normalize_remote_path(path);
  const auto trail = breadcrumb_trail(path);
  require(trail.empty() == normal.empty());
  require(trail.empty() || trail.back().path == normal);
  // A relative path may turn into another form once "." pieces before a drive or a share are
  // gone; an absolute one never does.
  if (parsed.root.empty()) {
    return;
  }
  require(normalize_remote_path(normal) == normal);
  require(parse_remote_path(normal).root == parsed.root);
  if (auto parent = parent_remote_path(path)) {
    require(child_toward(*parent, path) == remote_file_name(path));
  }
}

void check_name(std::string_view folder, std::string_view name) {
  for (bool windows_rules : {false, true}) {
    const std::string safe = safe_file_name(name, windows_rules);
    require(!safe.empty() && safe != "." && safe != "..");
    require(safe.find('/') == std::string::npos);
    require(safe_file_name(safe, windows_rules) == safe);
    // A share root without a share name takes the next name as the share.
    const std::string root = parse_remote_path(folder).root;
    if (check_file_name(name, windows_rules) || root.empty() || root.ends_with("\\\\")) {
      continue;
    }
    const std::string inside = join_remote_path(folder, name);
    require(remote_file_name(inside) == std::string(name));
    require(parent_remote_path(inside) == normalize_remote_path(folder));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view current = take_piece(input);
  const std::string_view typed = take_piece(input);
  const std::string_view name = take_piece(input);

  check_path(current);
  check_path(typed);
  const std::string resolved = resolve_typed_path(current, typed);
  check_path(resolved);
  if (!parse_remote_path(current).root.empty() && !resolved.starts_with('~')) {
    require(!parse_remote_path(resolved).root.empty());
  }
  check_name(current, name);

  require(natural_name_order(name, name) == 0);
  require((natural_name_order(typed, name) == 0) == (typed == name));
  require(natural_name_order(typed, name) == (0 <=> natural_name_order(name, typed)));

  std::uint64_t time = 0;
  std::memcpy(&time, data, std::min(size, sizeof time));
  require(format_file_date(time, true).ends_with(" UTC"));
  return 0;
}
