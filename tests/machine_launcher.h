#pragma once
// How a test runs an agent as a machine does: with its own /run (where its pipe to the network
// helper is) and the helper beside it, whose adapter is made in another network namespace.

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::control::e2e {

// A launcher for the agent's command line: `helper` runs with `helper_state` in the network
// namespace `netns`, the agent where the launcher is; a stop stops both, and the launcher ends
// with the agent's status. With `hosts`, both see that file as /etc/hosts, as the names of the
// machine's own network; with `resolver`, that file as /etc/resolv.conf, else an empty one.
inline std::vector<std::string> agent_with_helper(const std::string& netns,
                                                  const std::string& helper,
                                                  const std::filesystem::path& helper_state,
                                                  const std::filesystem::path& hosts = {},
                                                  const std::filesystem::path& resolver = {}) {
  const std::string own_hosts =
      hosts.empty() ? std::string() : fmt::format(" && mount --bind {} /etc/hosts", hosts.string());
  const std::string own_resolver =
      resolver.empty() ? std::string("/run/resolv.conf") : resolver.string();
  const std::string script =
      fmt::format("exec 3</run/netns/{0} || exit 1\n"
                  "mount -t tmpfs none /run && touch /run/resolv.conf && "
                  "mount --bind {4} /etc/resolv.conf{3} || exit 1\n"
                  "nsenter --net=/proc/self/fd/3 {1} --state-dir {2} run &\n"
                  "net=$!\n"
                  "exec 3<&-\n"
                  "\"$@\" &\n"
                  "agent=$!\n"
                  "trap 'kill -TERM $agent $net 2>/dev/null' TERM INT\n"
                  "wait $agent; status=$?\n"
                  "if [ $status -gt 128 ]; then wait $agent; status=$?; fi\n"
                  "kill -TERM $net 2>/dev/null; wait $net\n"
                  "exit $status\n",
                  netns, helper, helper_state.string(), own_hosts, own_resolver);
  return {"/usr/bin/unshare", "--mount", "/bin/bash", "-c", script, "machine"};
}

} // namespace quorvel::control::e2e
