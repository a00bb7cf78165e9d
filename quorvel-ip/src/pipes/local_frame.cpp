/*
 * Writes the frames of the local pipes, turns their read errors into the program's own, and
 * shortens reply texts.
 */
#include "quorvel/ip/pipes/local_frame.h"

#include <boost/asio/error.hpp>

namespace quorvel::ip {

std::string fit_reply_text(std::string text) {
  if (text.size() <= LONGEST_REPLY_TEXT) {
    return text;
  }
  // The text is longer than the limit here, so text[end] exists. If that byte continues a
  // character, the end moves back to the character's lead byte, and the whole character is
  // dropped.
  std::size_t end = LONGEST_REPLY_TEXT;
  // Continuation bytes of UTF-8 are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
    --end;
  }
  text.resize(end);
  return text;
}

} // namespace quorvel::ip

namespace quorvel::ip::detail {

base::Result<void> append_local_frame(base::Bytes& out, FrameKind kind, base::ByteView body) {
  // Checked before the first push, so a refused body leaves `out` as it was.
  if (body.size() > MAX_LOCAL_FRAME_LEN) {
    return base::Error(std::string(MESSAGE_TOO_LONG), base::ErrorKind::InvalidData);
  }
  // The length leaves out the kind byte and goes high byte first: a body of 300 bytes gives 0x01,
  // 0x2c.
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size() & 0xff));
  out.push_back(static_cast<std::uint8_t>(kind));
  out.insert(out.end(), body.begin(), body.end());
  return base::ok();
}

base::Error local_read_error(const boost::system::error_code& code) {
  if (code == boost::asio::error::eof) {
    return base::Error("early eof", base::ErrorKind::UnexpectedEof);
  }
  return base::error_from_code(code);
}

} // namespace quorvel::ip::detail
