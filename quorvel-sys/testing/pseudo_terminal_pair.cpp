#include "quorvel/sys/testing/pseudo_terminal_pair.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace quorvel::sys::testing {

PseudoTerminalPair::PseudoTerminalPair(std::string_view near_name, std::string_view far_name) {
  char folder[] = "/tmp/serial-pair-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    return;
  }
  folder_ = folder;
  near_ = folder_ / near_name;
  far_ = folder_ / far_name;
  const std::string a = "pty,raw,echo=0,link=" + near_.string();
  const std::string b = "pty,raw,echo=0,link=" + far_.string();
  char* const argv[] = {const_cast<char*>("socat"), const_cast<char*>(a.c_str()),
                        const_cast<char*>(b.c_str()), nullptr};
  if (posix_spawnp(&socat_, "socat", nullptr, nullptr, argv, environ) != 0) {
    socat_ = -1;
    return;
  }
  for (int i = 0; i < 250 && !ready(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PseudoTerminalPair::~PseudoTerminalPair() {
  // SIGKILL, not SIGTERM: socat's own ending (its signal handler, its removal of the links) is
  // not needed once the folder goes, and a process that lost its SIGTERM or was stopped would
  // keep the wait below, and the test, from ever ending.
  if (socat_ > 0) {
    ::kill(socat_, SIGKILL);
    ::waitpid(socat_, nullptr, 0);
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

bool PseudoTerminalPair::ready() const {
  return socat_ > 0 && std::filesystem::exists(near_) && std::filesystem::exists(far_);
}

} // namespace quorvel::sys::testing
