#pragma once
// The graphical desktop of the machine and programs started inside it, on Linux an X
// display. The agent as a system service (root) finds the display it is given, else the
// DISPLAY of its environment (set in its service unit), else the active session of seat0 that
// logind knows, and starts the program as that session's user with the session's XAUTHORITY;
// an agent started by a person inherits that person's display and starts the program as its
// own child.
//
// A started program leads a process group of its own, gets SIGKILL when the agent goes, and
// talks over its standard input and output, which are pipes of the agent's; its standard
// error is the agent's.

#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

inline constexpr std::string_view NO_SCREEN_TO_SHARE_TEXT =
    "there is no screen to share: nobody uses a graphical desktop on this machine";
inline constexpr std::string_view WAYLAND_NOT_SERVED_TEXT =
    "the desktop there is a Wayland session, which Quorvel cannot show";

struct DesktopSession {
  // The X display, such as ":0".
  std::string display;
  std::optional<std::string> xauthority;
  // The session's person, when the program must run as them; none to run as this process.
  struct Account {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string name;
    std::filesystem::path home;
  };
  std::optional<Account> account;
};

// The desktop to show, with `configured` a display the caller names. Fails with
// NO_SCREEN_TO_SHARE_TEXT or WAYLAND_NOT_SERVED_TEXT.
base::Result<DesktopSession> find_desktop_session(const std::optional<std::string>& configured);

struct DesktopProcess {
  // Our ends: the program's standard input (to write) and output (to read).
  FileDescriptor input;
  FileDescriptor output;
  int pid = -1;
};

// Starts `program` with `arguments` in `session`, with the two pipes and standard error as its
// only descriptors. Fails with the system's error of the step that failed, in the child too
// (the start reports it before the program runs).
base::Result<DesktopProcess> start_in_desktop(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments,
                                              const DesktopSession& session);

// Ends the process group that `pid` leads, if anything of it still runs, and collects the
// program's exit. Blocks briefly, until the killed program is gone.
void end_desktop_process(int pid);

} // namespace quorvel::sys
