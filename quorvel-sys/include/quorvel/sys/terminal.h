#pragma once
// The standard streams of a program as its operator sees them: whether one is a console, and
// writing whole texts to one.

#include "quorvel/base/error.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel::sys {

inline constexpr int STANDARD_INPUT = 0;
inline constexpr int STANDARD_OUTPUT = 1;
inline constexpr int STANDARD_ERROR = 2;

// Whether `fd` is a terminal: an operator's console, not a pipe, a file or a service's log.
bool is_terminal(int fd);

// Writes all of `text` to `fd`, repeating interrupted and partial writes. Fails with the
// system's error (kind Io for a closed pipe).
base::Result<void> write_text(int fd, std::string_view text);

// Fills all of `bytes` from `fd`, repeating interrupted and partial reads. Answers false when
// the stream ended before the first byte; an end after it fails with kind UnexpectedEof, a
// failed read with the system's error.
base::Result<bool> read_exact(int fd, std::span<std::uint8_t> bytes);

} // namespace quorvel::sys
