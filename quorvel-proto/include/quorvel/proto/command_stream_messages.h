#pragma once
// What the agent writes on the stream of a terminal or of a streamed command after its first
// answer, one frame each, variant index first:
//
//     ShellOutput  0 Data bytes (at most 65,536 a frame) | 1 Exit code u32?
//     RunEvent     0 Stdout bytes | 1 Stderr bytes (1 to 65,536 bytes each)
//                  2 Exit code i32? (always sent present) | 3 Error text
//
// On a terminal's stream the asking side writes `ShellInput` frames (agent_messages.h); on a
// streamed command's stream its bytes after the request are the command's raw input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::proto {

// The most output bytes in one `ShellOutput::Data` or `RunEvent` piece.
inline constexpr std::size_t MAX_OUTPUT_PIECE = 65536;

struct ShellOutput {
  struct Data {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Data&, const Data&) = default;
  };
  // The program ended; absent when it had no exit code of its own.
  struct Exit {
    std::optional<std::uint32_t> code;
    friend bool operator==(const Exit&, const Exit&) = default;
  };

  std::variant<Data, Exit> value;

  friend bool operator==(const ShellOutput&, const ShellOutput&) = default;
};

struct RunEvent {
  struct Stdout {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Stdout&, const Stdout&) = default;
  };
  struct Stderr {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Stderr&, const Stderr&) = default;
  };
  struct Exit {
    std::optional<std::int32_t> code;
    friend bool operator==(const Exit&, const Exit&) = default;
  };
  // The agent stopped the command; the text says why.
  struct Error {
    std::string text;
    friend bool operator==(const Error&, const Error&) = default;
  };

  std::variant<Stdout, Stderr, Exit, Error> value;

  friend bool operator==(const RunEvent&, const RunEvent&) = default;
};

} // namespace quorvel::proto
