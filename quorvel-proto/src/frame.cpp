/*
 * Renders a frame failure as text or as a layered Error. to_string and to_error both build their
 * chain through text_of, so the wording cannot drift apart; to_error also attaches the FrameError
 * itself as the reason. The remaining functions build the errors for zero writes and failed reads.
 */
#include "quorvel/proto/frame.h"

#include <string>
#include <vector>

namespace quorvel::proto {

using base::Error;
using base::ErrorKind;

namespace {

constexpr std::string_view STREAM_IO_TEXT = "stream i/o";
constexpr std::string_view DECODE_TEXT = "decode";
constexpr std::string_view OTHER_VERSION_NOTE =
    " (the other side runs another version of Quorvel: one of the two needs an update)";

// `cause`'s layers beneath `outer`, in `kind`; `note` ends the innermost layer.
Error layered(std::string_view outer, const Error& cause, ErrorKind kind,
              std::string_view note = {}) {
  // Rebuilds the chain from the inside out: for the layers "a", "b" it starts with "b" plus the
  // note, wraps that in "a" and last in `outer`. The chain must hold at least one layer, or back()
  // has nothing to refer to.
  std::vector<std::string> chain = cause.chain();
  chain.back() += note;
  Error error(std::move(chain.back()), kind);
  for (auto layer = chain.rbegin() + 1; layer != chain.rend(); ++layer) {
    // Passing the layer as an argument to "{}" keeps braces in its text from being read as
    // placeholders.
    error = std::move(error).context("{}", *layer);
  }
  return std::move(error).context("{}", outer);
}

// The chain that reads as the Display text, without the reason.
Error text_of(const FrameError::Variant& value) {
  return std::visit(
      [](const auto& failure) -> Error {
        using V = std::decay_t<decltype(failure)>;
        // An I/O failure keeps its own kind, while a decode failure becomes InvalidData whatever
        // kind it had.
        if constexpr (std::same_as<V, FrameError::Io>) {
          return layered(STREAM_IO_TEXT, failure.error, failure.error.kind());
        } else if constexpr (std::same_as<V, FrameError::TooLarge>) {
          return Error(fmt::format("a frame of {} bytes exceeds the limit", failure.length),
                       ErrorKind::InvalidData);
        } else {
          return layered(DECODE_TEXT, failure.error, ErrorKind::InvalidData, OTHER_VERSION_NOTE);
        }
      },
      value);
}

} // namespace

std::string FrameError::to_string() const {
  return text_of(value_).chain_text();
}

Error FrameError::to_error() const {
  return text_of(value_).with_reason(*this);
}

Error detail::write_zero_error() {
  return Error(std::string(WRITE_ZERO_TEXT), ErrorKind::WriteZero);
}

Error detail::read_error(const boost::system::error_code& code, FramePart part) {
  // The text depends on where the stream ended, the kind does not, so a caller can test for
  // UnexpectedEof alone.
  if (code == asio::error::eof) {
    return Error(std::string(part == FramePart::Body ? UNEXPECTED_EOF_TEXT : EARLY_EOF_TEXT),
                 ErrorKind::UnexpectedEof);
  }
  return base::error_from_code(code);
}

} // namespace quorvel::proto
