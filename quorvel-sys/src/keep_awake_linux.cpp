#include "quorvel/sys/keep_awake.h"

#include "quorvel/base/system_error.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace quorvel::sys {

namespace {

constexpr int INHIBITOR_START_WAIT_MS = 500;

std::string read_all(FileDescriptor fd) {
  std::string text;
  char buffer[1024];
  ssize_t got = 0;
  while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

} // namespace

base::Result<std::unique_ptr<KeepAwakeHold>> begin_keep_awake() {
  ChildSpec spec;
  spec.program = "systemd-inhibit";
  spec.arguments = {"--what=sleep:idle",
                    "--who=quorveld",
                    "--why=a device of the network asked to keep this machine awake",
                    "--mode=block",
                    "sleep",
                    "infinity"};
  base::Result<ChildProcess> child = ChildProcess::spawn(spec);
  if (!child) {
    if (child.error().is(base::ErrorKind::NotFound)) {
      return base::Error(std::string(KEEP_AWAKE_UNAVAILABLE), base::ErrorKind::Unsupported);
    }
    return std::move(child.error()).context("starting systemd-inhibit");
  }
  // An inhibitor that the system refuses ends at once; one that holds keeps running.
  base::Result<FileDescriptor> pidfd = open_process_descriptor(child->pid());
  if (pidfd) {
    pollfd wait{.fd = pidfd->get(), .events = POLLIN, .revents = 0};
    int ready = 0;
    do {
      ready = ::poll(&wait, 1, INHIBITOR_START_WAIT_MS);
    } while (ready < 0 && errno == EINTR);
    if (ready > 0) {
      (void)child->reap_blocking();
      std::optional<FileDescriptor> errors = child->take_stderr();
      std::string said = errors ? read_all(std::move(*errors)) : std::string();
      return base::Error(said.empty() ? "it ended at once" : said).context("the system refused");
    }
  }
  return std::make_unique<KeepAwakeHold>(std::move(*child));
}

} // namespace quorvel::sys
