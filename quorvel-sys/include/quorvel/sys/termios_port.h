#pragma once
// A serial line opened through the terminal interface itself, for ports the serial-port library
// does not know: pseudo-terminals, such as one end of a serial port pair made on this computer.
// Raw from the start, any speed (not only the standard ones); reads and writes wait up to their
// limit for the line to be ready. A pseudo-terminal has no modem lines: their calls fail there.

#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorvel::sys {

struct TermiosLine {
  std::uint32_t speed = 9600;
  // 5 to 8.
  std::uint8_t data_bits = 8;
  enum class Parity : std::uint8_t { None, Odd, Even } parity = Parity::None;
  // 1 or 2.
  std::uint8_t stop_bits = 1;
  enum class Flow : std::uint8_t { None, Software, Hardware } flow = Flow::None;
};

struct TermiosLines {
  bool cts = false;
  bool dsr = false;
  bool cd = false;
  bool ri = false;
};

class TermiosPort {
public:
  // Opens `path` without making it the controlling terminal, close-on-exec and raw. Fails with
  // the system's error (NotFound, PermissionDenied, Io).
  static base::Result<TermiosPort> open(const std::string& path);

  base::Result<void> set_line(const TermiosLine& line);
  base::Result<std::uint32_t> speed() const;
  // What arrives within `limit`; 0 when nothing came.
  base::Result<std::size_t> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds limit);
  // What the line took within `limit`; 0 when it would block that long.
  base::Result<std::size_t> write(std::span<const std::uint8_t> bytes,
                                  std::chrono::milliseconds limit);
  // Waits until what was written has left.
  base::Result<void> drain();
  base::Result<void> set_dtr(bool on);
  base::Result<void> set_rts(bool on);
  base::Result<void> set_break(bool on);
  base::Result<TermiosLines> lines() const;

private:
  explicit TermiosPort(FileDescriptor fd) : fd_(std::move(fd)) {}
  base::Result<void> set_modem_bit(int bit, bool on);

  FileDescriptor fd_;
};

} // namespace quorvel::sys
