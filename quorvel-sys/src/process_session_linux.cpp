#include "quorvel/sys/process_session.h"

#include "quorvel/sys/state_file.h"

#include <charconv>
#include <csignal>
#include <dirent.h>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace quorvel::sys {

namespace {

// More looks than a tree that forks while it is killed needs; the bound keeps a fork bomb from
// holding the caller.
constexpr int MAX_LOOKS = 64;

struct ProcessFacts {
  char state = '?';
  long session = -1;
};

// The state and session of `pid` from /proc/<pid>/stat; none when it is gone.
std::optional<ProcessFacts> facts_of(long pid) {
  const base::Result<base::Bytes> bytes = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream file(bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
  std::string line;
  if (!std::getline(file, line)) {
    return std::nullopt;
  }
  // The command name in parentheses may hold anything: the fields follow the last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(line.substr(close + 1));
  ProcessFacts facts;
  long parent = 0;
  long group = 0;
  fields >> facts.state >> parent >> group >> facts.session;
  if (!fields) {
    return std::nullopt;
  }
  return facts;
}

// Signals every living process of `session` not in `signalled`; true when it found one.
bool kill_new_members(long session, std::set<long>& signalled) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return false;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    long pid = 0;
    const auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (failure != std::errc{} || end != name.data() + name.size() || signalled.contains(pid)) {
      continue;
    }
    const std::optional<ProcessFacts> facts = facts_of(pid);
    if (!facts || facts->session != session || facts->state == 'Z') {
      continue;
    }
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    signalled.insert(pid);
    found = true;
  }
  ::closedir(proc);
  return found;
}

} // namespace

void kill_session(int leader) {
  if (leader <= 1 || leader == ::getsid(0)) {
    return;
  }
  std::set<long> signalled;
  for (int look = 0; look < MAX_LOOKS && kill_new_members(leader, signalled); ++look) {
  }
}

} // namespace quorvel::sys
