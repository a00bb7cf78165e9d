#include "quorvel/proto/frame.h"

namespace quorvel::proto {

using base::Error;
using base::ErrorKind;

std::string FrameError::to_string() const {
  return std::visit(
      [](const auto& failure) -> std::string {
        using V = std::decay_t<decltype(failure)>;
        if constexpr (std::same_as<V, Io>) {
          return fmt::format("stream i/o: {}", failure.error.chain_text());
        } else if constexpr (std::same_as<V, TooLarge>) {
          return fmt::format("a frame of {} bytes exceeds the limit", failure.length);
        } else {
          return fmt::format("decode: {} (the other side runs another version of Quorvel: one of "
                             "the two needs an update)",
                             failure.error.chain_text());
        }
      },
      value_);
}

Error FrameError::to_error() const {
  const Io* io = get_if<Io>();
  return Error(to_string(), io != nullptr ? io->error.kind() : ErrorKind::InvalidData);
}

Error detail::write_zero_error() {
  return Error(std::string(WRITE_ZERO_TEXT), ErrorKind::WriteZero);
}

Error detail::read_error(const boost::system::error_code& code, bool in_body) {
  if (code == asio::error::eof) {
    return Error(std::string(in_body ? UNEXPECTED_EOF_TEXT : EARLY_EOF_TEXT),
                 ErrorKind::UnexpectedEof);
  }
  return base::error_from_code(code);
}

} // namespace quorvel::proto
