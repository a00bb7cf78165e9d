#include "quorvel/control/device_description.h"

#include <string>

namespace quorvel::control {
namespace {

std::string clean(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) {
      continue;
    }
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  if (out.size() > MAX_DEVICE_DESCRIPTION_BYTES) {
    std::size_t end = MAX_DEVICE_DESCRIPTION_BYTES;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xc0) == 0x80) {
      --end;
    }
    out.resize(end);
  }
  return out;
}

} // namespace

proto::DeviceInfo truncate_device_description(proto::DeviceInfo info) {
  return {clean(info.hostname), clean(info.os), clean(info.arch), clean(info.version)};
}

} // namespace quorvel::control
