#include "store/typed_text.h"

#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/code_points.h"

namespace quorvel::control::detail {

std::string clean_and_cut_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    // Bytes that are not UTF-8 are kept as they are: they are no control character.
    if (!base::is_control(base::next_code_point(text, at))) {
      out.append(text.substr(start, at - start));
    }
  }
  if (out.size() > max_bytes) {
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xc0) == 0x80) {
      --end;
    }
    out.resize(end);
  }
  return out;
}

std::string email_lookup_form(std::string_view email) {
  return proto::to_lower_text(proto::trim_white_space(email));
}

} // namespace quorvel::control::detail
