#pragma once
// Where the computer sends the private network's names: to the network's name server on the
// adapter.
//
// With systemd-resolved running, the adapter's link gets the server and routing domains
// ("~quorvel", "~<name>" for each name, "~." for every name) followed by the search domains,
// through `resolvectl`; `resolvectl revert` takes them off. Without it, /etc/resolv.conf is
// rewritten in place (it may be a bind mount, as under `ip netns exec`): a first line
// "# Quorvel" marks it, the server comes first and the computer's own servers after it (the
// resolver goes on to the next server after a refusal or a failure), then the search domains.
// The file's earlier text is kept, in the change and in a copy, so that it can be put back.

#include "quorvel/sys/system_commands.h"

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

// The first line of the resolver file while the private network's names are in it.
inline constexpr std::string_view RESOLVER_MARK = "# Quorvel";
// After the refused name in double quotes.
inline constexpr std::string_view NOT_A_DOMAIN_NAME = " is not a domain name";

struct NameRuleSettings {
  base::IpAddress server;
  // The names the server answers for, besides "quorvel".
  std::vector<std::string> names;
  std::vector<std::string> search;
  // Every name goes to the server.
  bool all = false;

  friend bool operator==(const NameRuleSettings&, const NameRuleSettings&) = default;
};

// Whether systemd-resolved runs (its control socket is there).
bool systemd_resolved_runs();

// The routing and search domains of the adapter's link, in order.
std::vector<std::string> link_domains(const NameRuleSettings& settings);

// The link settings of systemd-resolved. Names and search domains must be domain names (ASCII
// letters, digits, "-", "_" and dots, not starting with "-" or "."): another is refused with
// kind InvalidInput, quoted, and NOT_A_DOMAIN_NAME, before anything runs.
class ResolvedLink {
public:
  ResolvedLink(CommandRunner& runner, std::string link) : runner_(runner), link_(std::move(link)) {}

  // Sets the server and the domains, then empties the caches.
  base::Result<void> set(const NameRuleSettings& settings);
  // Whether the link still has the server and its routing domain "~quorvel".
  base::Result<bool> present(const NameRuleSettings& settings);
  base::Result<void> revert();

private:
  CommandRunner& runner_;
  std::string link_;
};

// One file rewritten: what it held before and what was written.
struct FileEdit {
  std::filesystem::path path;
  std::string before;
  std::string after;

  friend bool operator==(const FileEdit&, const FileEdit&) = default;
};

// The resolver file's text with the private network's names in it: the mark, the server, the
// other servers of `before`, the search domains followed by those of `before`, then the other
// lines of `before` but its comments, server and search lines.
std::string marked_resolver_config(std::string_view before, const NameRuleSettings& settings);

// The edit that puts the names into `file`, read now. A file that carries the mark already (an
// earlier run's) counts by the text of `saved_copy`, which holds what it held before that run.
// Fails with the system's error of reading, or as `ResolvedLink::set` for a bad name.
base::Result<FileEdit> plan_resolver_config(const std::filesystem::path& file,
                                            const std::filesystem::path& saved_copy,
                                            const NameRuleSettings& settings);

// Keeps `edit.before` in `saved_copy`, then writes `edit.after` into the file itself.
base::Result<void> apply_file_edit(const FileEdit& edit, const std::filesystem::path& saved_copy);

// Writes `edit.before` back when the file still holds `edit.after`; a file that somebody else
// changed meanwhile is left alone. True when it was written back.
base::Result<bool> undo_file_edit(const FileEdit& edit);

// The undo by the mark, for when no record of the edit is left: a file that starts with the
// mark gets the text of `saved_copy` back (a file without one is left as it is). True when
// it was written back.
base::Result<bool> undo_marked_resolver_config(const std::filesystem::path& file,
                                               const std::filesystem::path& saved_copy);

} // namespace quorvel::sys
