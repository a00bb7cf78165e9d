#pragma once
// Two pseudo-terminals joined by `socat`, as a person makes a serial port pair on this computer:
// the code under test opens `near`, the program at the other end `far`. Both are links in a
// folder of the pair's own, which goes with the pair, as does socat.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace quorvel::sys::testing {

class PseudoTerminalPair {
public:
  explicit PseudoTerminalPair(std::string_view near_name = "near",
                              std::string_view far_name = "far");
  PseudoTerminalPair(const PseudoTerminalPair&) = delete;
  PseudoTerminalPair& operator=(const PseudoTerminalPair&) = delete;
  ~PseudoTerminalPair();

  const std::filesystem::path& near() const { return near_; }
  const std::filesystem::path& far() const { return far_; }
  // Whether socat runs and both ends are there.
  bool ready() const;

private:
  std::filesystem::path folder_;
  std::filesystem::path near_;
  std::filesystem::path far_;
  pid_t socat_ = -1;
};

} // namespace quorvel::sys::testing
