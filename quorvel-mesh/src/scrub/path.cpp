/*
 * Shortens a file path to the parts that are common to many systems. scrub_path splits at either
 * kind of slash, replaces a home folder by "~", and then keeps known folder names and labels while
 * other parts become an ellipsis. The last component goes to file_name if it has a known
 * extension, which decides whether its stem may stay. The result is joined with forward slashes
 * whatever the input used.
 */
#include "quorvel/mesh/scrub/path.h"

#include "quorvel/mesh/scrub/scrubber.h"
#include "quorvel/mesh/scrub/text_checks.h"

#include "quorvel/base/code_points.h"

#include <algorithm>
#include <array>
#include <vector>

namespace quorvel::mesh::scrub {
namespace {

constexpr std::string_view ELLIPSIS = "\u2026";

// The system's well-known folders, this system's own, and those that the toolchain and the
// libraries of this build leave in source places.
constexpr std::string_view KEPT_FOLDERS[] = {
    ".", "~", "..", "\u2026", "etc", "usr", "var", "lib", "bin", "opt", "tmp", "dev", "sys", "run",
    "log", "net", "src", "std", "sbin", "proc", "logs", "temp", "home", "core", "lib64", "local",
    "share", "cache", "agent", "debug", "users", "macos", "state", "alloc", "caches", "target",
    ".local", "system", "wintun", "screen", "helper", "update", "quorvel", "library", "windows",
    "appdata", "roaming", "desktop", "network", "release", ".config", "systemd", "private",
    "volumes", "drivers", "updates", "quorveld", "system32", "syswow64", "registry", "contents",
    "documents", "downloads", "resources", "quorvel-ip", "containers", "quorvel-net", "quorvel-cli",
    "quorvel-web", "quorvel.app", "preferences", "programdata", "quorvel-mesh", "applications",
    "launchagents", "quorvel-proto", "quorvel-relay", "launchdaemons", "program files",
    "quorvel-screen", "quorvel-network", "quorvel-desktop", "quorvel-control", "quorvel-console",
    "application support", "program files (x86)",
    // The compiler's and the libraries' folders of this build.
    "include", "c++", "bits", "boost", "asio", "beast", "ngtcp2", "openssl", "spdlog", "fmt"};

// Compared in lower case and without the dot. A file with another known extension loses its stem
// but keeps its ending.
constexpr std::string_view KEPT_FILE_EXTENSIONS[] = {"rs",   "so",    "exe",   "dll",    "sys",
                                                     "log",  "pdb",   "key",   "toml",   "conf",
                                                     "lock", "dylib", "plist", "service"};

// The argument must be in lower case already, and so must new entries in the list, because the
// comparison is exact.
bool is_kept_folder(std::string_view lower) {
  return std::find(std::begin(KEPT_FOLDERS), std::end(KEPT_FOLDERS), lower) !=
         std::end(KEPT_FOLDERS);
}

// An empty piece also passes, since all_of is true for no characters.
bool is_digits_or_old(std::string_view piece) {
  return piece == "old" ||
         std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name must contain a dot, because name.substr(dot) throws without one. Both results keep the
// case of the extension as written.
std::string file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = name.substr(0, dot);
  const std::string extension = base::lower_case(name.substr(dot + 1));
  bool kept =
      std::count(stem.begin(), stem.end(), '.') <= 2 && stem.find('@') == std::string_view::npos &&
      stem.find(LABEL_OPEN_TEXT) == std::string_view::npos && looks_like_words(stem) &&
      std::find(std::begin(KEPT_FILE_EXTENSIONS), std::end(KEPT_FILE_EXTENSIONS), extension) !=
          std::end(KEPT_FILE_EXTENSIONS);
  // Checks what stands between the first dot and the extension: "agent.2.old.log" has the pieces
  // "2" and "old" and can stay, while "agent.office.log" becomes "….log".
  for (std::size_t from = stem.find('.'); kept && from != std::string_view::npos;) {
    const std::size_t next = stem.find('.', from + 1);
    kept = is_digits_or_old(
        stem.substr(from + 1, next == std::string_view::npos ? next : next - from - 1));
    from = next;
  }
  if (kept) {
    return std::string(name);
  }
  return std::string(ELLIPSIS) + std::string(name.substr(dot));
}

} // namespace

std::string scrub_path(std::string_view path) {
  std::vector<std::string_view> components;
  for (std::size_t from = 0;;) {
    const std::size_t separator = path.find_first_of("/\\", from);
    // At least one component is stored, even for an empty path, so components[0] below is valid.
    components.push_back(
        path.substr(from, separator == std::string_view::npos ? separator : separator - from));
    if (separator == std::string_view::npos) {
      break;
    }
    from = separator + 1;
  }
  std::vector<std::string> lower;
  for (std::string_view component : components) {
    lower.push_back(base::lower_case(component));
  }
  auto is_users = [](const std::string& name) {
    return name == "users" || name == "home";
  };
  std::vector<std::string> written;
  std::size_t skip = 0;
  // The home tests come before the drive test, so "C:\Users\someone\logs" becomes "~/logs" and not
  // a path under "C:". With "~someone" the name after the tilde is dropped as well.
  if (!components[0].empty() && components[0].starts_with('~')) {
    written.emplace_back("~");
    skip = 1;
  } else if (components.size() >= 2 && is_users(lower[0]) && !components[1].empty()) {
    written.emplace_back("~");
    skip = 2;
  } else if (components.size() >= 3 && is_users(lower[1]) && !components[2].empty()) {
    written.emplace_back("~");
    skip = 3;
  } else if (components.size() >= 2 && lower[1] == "root" && components[0].empty()) {
    written.emplace_back("~");
    skip = 2;
  } else if (components[0].size() == 2 && components[0][1] == ':') {
    written.emplace_back(components[0]);
    skip = 1;
  } else if (path.starts_with("\\\\")) {
    written.emplace_back("");
    // Skips the two empty parts and the server name. "\\srv\team\logs" starts again at "team" and
    // ends as "/…/logs".
    skip = std::min<std::size_t>(3, components.size());
  }
  for (std::size_t k = skip; k < components.size(); ++k) {
    const std::string_view component = components[k];
    std::string piece;
    if (component.empty()) {
      // An empty first component stands for the leading slash and must be kept; later ones come
      // from double or trailing slashes.
      if (k != 0) {
        continue;
      }
      piece = "";
    } else if (k + 1 == components.size() && has_known_file_extension(component)) {
      piece = file_name(component);
    } else if (is_kept_folder(lower[k]) || is_one_label(component)) {
      piece = std::string(component);
    } else {
      piece = std::string(ELLIPSIS);
    }
    // Neighbouring ellipses merge into one, so the output does not show how many folders were
    // hidden.
    if (piece == ELLIPSIS && !written.empty() && written.back() == ELLIPSIS) {
      continue;
    }
    written.push_back(std::move(piece));
  }
  std::string out;
  for (std::size_t k = 0; k < written.size(); ++k) {
    if (k > 0) {
      out += '/';
    }
    out += written[k];
  }
  // An empty path and a lone slash both join to nothing, and the caller still gets a visible mark.
  return out.empty() ? std::string(ELLIPSIS) : out;
}

} // namespace quorvel::mesh::scrub
