/*
 * Compares journalled file changes by the names in their paths rather than by spelling, and gives
 * each kind of change the name it has in the journal's text.
 */
#include "quorvel/net/network/journal/changes.h"

#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::net {
namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// The path's names, and whether it starts at a root; "." and repeated separators say nothing.
std::pair<bool, std::vector<std::string_view>> path_names(std::string_view path) {
  const bool rooted = !path.empty() && is_separator(path.front());
  std::vector<std::string_view> names;
  std::size_t start = 0;
  // The bound includes path.size(), where substr gives an empty name that is skipped.
  // "/etc//./hosts" gives true with "etc" and "hosts"; ".." stays a name like the others. The
  // names are views into path, which must outlive them.
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) {
      ++end;
    }
    const std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    start = end + 1;
  }
  return {rooted, names};
}

} // namespace

// "/etc/./hosts" equals "/etc/hosts", but "etc/hosts" does not, as it has no root. Finding and
// erasing journal entries rests on this.
bool operator==(const Change::File& a, const Change::File& b) {
  return path_names(a.path) == path_names(b.path) && a.before == b.before && a.after == b.after;
}

// Journal entries are written and read by these names, so changing one makes entries already on
// disk unreadable.
std::string_view change_kind_name(ChangeKind kind) {
  switch (kind) {
  case ChangeKind::File:
    return "File";
  case ChangeKind::Firewall:
    return "Firewall";
  case ChangeKind::NameRule:
    return "NameRule";
  case ChangeKind::NameService:
    return "NameService";
  case ChangeKind::KillSwitch:
    return "KillSwitch";
  case ChangeKind::ExitRoutes:
    return "ExitRoutes";
  case ChangeKind::FilterToken:
    return "FilterToken";
  }
  return "File";
}

} // namespace quorvel::net
