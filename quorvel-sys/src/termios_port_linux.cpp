/*
 * Drives a serial line through the Linux termios2 ioctls. open makes the line raw and
 * non-blocking; set_line then reads the current settings, changes the bits for speed, framing and
 * flow, and writes them back, so the rest of the raw mode stays. read and write wait in poll up to
 * a limit and then make a single system call, so they can move fewer bytes than asked, or none.
 * Failures go through termios_error, which relies on errno still being that of the failed call.
 */
#include "quorvel/sys/termios_port.h"

// termios2 and BOTHER set any speed; <asm/termbits.h> cannot share a source with <termios.h>,
// so this file stays out of unity batches.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::sys {
namespace {

base::Error termios_error(std::string_view doing) {
  // Taken first, because the string work below may overwrite errno.
  const int code = errno;
  base::ErrorKind kind = base::ErrorKind::Io;
  if (code == ENOENT || code == ENODEV || code == ENXIO) {
    kind = base::ErrorKind::NotFound;
  } else if (code == EACCES || code == EPERM) {
    kind = base::ErrorKind::PermissionDenied;
  } else if (code == EINVAL) {
    kind = base::ErrorKind::InvalidInput;
  } else if (code == ENOTTY) {
    // The path opened, but what is behind it is not a terminal device.
    kind = base::ErrorKind::Unsupported;
  }
  return base::Error(std::string(doing) + ": " + std::strerror(code), kind);
}

// Waits up to `limit` for `events`; false when the time passed or a signal came.
base::Result<bool> wait_for(int fd, short events, std::chrono::milliseconds limit) {
  pollfd waiting{fd, events, 0};
  // A limit of zero only looks at the present state; a negative one would wait without end.
  const int ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
  if (ready < 0) {
    if (errno == EINTR) {
      return false;
    }
    return termios_error("waiting for the serial line");
  }
  // poll reports these two bits unasked and sets no errno for them, so EIO is put there for
  // termios_error to read.
  if (ready > 0 && (waiting.revents & (POLLERR | POLLNVAL)) != 0) {
    errno = EIO;
    return termios_error("waiting for the serial line");
  }
  return ready > 0;
}

} // namespace

base::Result<TermiosPort> TermiosPort::open(const std::string& path) {
  // O_NOCTTY keeps the line from becoming the process's controlling terminal, and O_NONBLOCK keeps
  // open from waiting for a carrier signal.
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    return termios_error("opening " + path);
  }
  termios2 raw{};
  if (::ioctl(fd.get(), TCGETS2, &raw) != 0) {
    return termios_error("reading the line of " + path);
  }
  // What cfmakeraw does, on the termios2 fields.
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  // CLOCAL ignores the carrier line, so a device that does not raise it still works. CREAD turns
  // the receiver on.
  raw.c_cflag |= CS8 | CREAD | CLOCAL;
  // With both at zero a read returns at once with what has arrived; the waiting is left to
  // wait_for.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (::ioctl(fd.get(), TCSETS2, &raw) != 0) {
    return termios_error("making the line of " + path + " raw");
  }
  return TermiosPort(std::move(fd));
}

base::Result<void> TermiosPort::set_line(const TermiosLine& line) {
  termios2 now{};
  if (::ioctl(fd_.get(), TCGETS2, &now) != 0) {
    return termios_error("reading the serial line");
  }
  // The output speed code sits in the CBAUD bits and the input code in the same bits shifted by
  // IBSHIFT. BOTHER in both places tells the kernel to take the plain numbers from c_ospeed and
  // c_ispeed, so 250000 works although it has no B constant.
  now.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  now.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  now.c_ispeed = line.speed;
  now.c_ospeed = line.speed;
  now.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  switch (line.data_bits) {
  case 5:
    now.c_cflag |= CS5;
    break;
  case 6:
    now.c_cflag |= CS6;
    break;
  case 7:
    now.c_cflag |= CS7;
    break;
  // Any value other than 5, 6 or 7 gives eight bits.
  default:
    now.c_cflag |= CS8;
    break;
  }
  // Even parity is PARENB with PARODD clear, so both old bits have to go before the choice is
  // made.
  now.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
  switch (line.parity) {
  case TermiosLine::Parity::None:
    break;
  case TermiosLine::Parity::Odd:
    now.c_cflag |= PARENB | PARODD;
    break;
  case TermiosLine::Parity::Even:
    now.c_cflag |= PARENB;
    break;
  }
  // Any value other than 2 gives one stop bit.
  if (line.stop_bits == 2) {
    now.c_cflag |= CSTOPB;
  } else {
    now.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  }
  // Both kinds of flow control are cleared first, so a change from Software to Hardware does not
  // leave XON/XOFF handling on.
  now.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  now.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
  switch (line.flow) {
  case TermiosLine::Flow::None:
    break;
  case TermiosLine::Flow::Software:
    now.c_iflag |= IXON | IXOFF;
    break;
  case TermiosLine::Flow::Hardware:
    now.c_cflag |= CRTSCTS;
    break;
  }
  if (::ioctl(fd_.get(), TCSETS2, &now) != 0) {
    return termios_error("setting the serial line");
  }
  return base::ok();
}

base::Result<std::uint32_t> TermiosPort::speed() const {
  termios2 now{};
  if (::ioctl(fd_.get(), TCGETS2, &now) != 0) {
    return termios_error("reading the serial line");
  }
  // This is the speed the kernel now holds, which can differ from the one asked for if the driver
  // adjusted it.
  return static_cast<std::uint32_t>(now.c_ospeed);
}

base::Result<std::size_t> TermiosPort::read(std::span<std::uint8_t> buffer,
                                            std::chrono::milliseconds limit) {
  base::Result<bool> ready = wait_for(fd_.get(), POLLIN, limit);
  if (!ready) {
    return ready.error();
  }
  // Zero bytes is not an error: it covers a limit that passed and a wait cut short by a signal.
  if (!*ready) {
    return std::size_t{0};
  }
  const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
  if (got < 0) {
    // The data that poll saw may be gone by now, and a non-blocking read then gives EAGAIN. That
    // is treated like a limit that passed.
    if (errno == EAGAIN || errno == EINTR) {
      return std::size_t{0};
    }
    return termios_error("reading the serial line");
  }
  return static_cast<std::size_t>(got);
}

base::Result<std::size_t> TermiosPort::write(std::span<const std::uint8_t> bytes,
                                             std::chrono::milliseconds limit) {
  base::Result<bool> ready = wait_for(fd_.get(), POLLOUT, limit);
  if (!ready) {
    return ready.error();
  }
  if (!*ready) {
    return std::size_t{0};
  }
  // One call only: if the driver takes 40 of 100 bytes the result is 40, and the caller has to
  // send the other 60.
  const ssize_t put = ::write(fd_.get(), bytes.data(), bytes.size());
  if (put < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      return std::size_t{0};
    }
    return termios_error("writing the serial line");
  }
  return static_cast<std::size_t>(put);
}

base::Result<void> TermiosPort::drain() {
  // A non-zero argument makes TCSBRK wait until the output has been sent, as tcdrain does, instead
  // of sending a break.
  if (::ioctl(fd_.get(), TCSBRK, 1) != 0) {
    return termios_error("draining the serial line");
  }
  return base::ok();
}

base::Result<void> TermiosPort::set_modem_bit(int bit, bool on) {
  // These requests set or clear just the bits given, so changing DTR leaves RTS as it was.
  if (::ioctl(fd_.get(), on ? TIOCMBIS : TIOCMBIC, &bit) != 0) {
    return termios_error("setting a modem line");
  }
  return base::ok();
}

base::Result<void> TermiosPort::set_dtr(bool on) {
  return set_modem_bit(TIOCM_DTR, on);
}

base::Result<void> TermiosPort::set_rts(bool on) {
  return set_modem_bit(TIOCM_RTS, on);
}

base::Result<void> TermiosPort::set_break(bool on) {
  // The break lasts until a second call turns it off; no time limit is set here.
  if (::ioctl(fd_.get(), on ? TIOCSBRK : TIOCCBRK) != 0) {
    return termios_error("setting a break");
  }
  return base::ok();
}

base::Result<TermiosLines> TermiosPort::lines() const {
  int bits = 0;
  if (::ioctl(fd_.get(), TIOCMGET, &bits) != 0) {
    return termios_error("reading the modem lines");
  }
  return TermiosLines{(bits & TIOCM_CTS) != 0, (bits & TIOCM_DSR) != 0, (bits & TIOCM_CD) != 0,
                      (bits & TIOCM_RI) != 0};
}

} // namespace quorvel::sys
