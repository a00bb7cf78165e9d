/*
 * Decides whether a connection's half differs enough from the last reported one to be a change,
 * and cuts relay URLs down to scheme, host and path. The two meet in the half's way: a relayed way
 * carries the cut text, so a relay URL that differs only in its login, query or fragment is not
 * taken for a new way.
 */
#include "quorvel/mesh/halves/half_change.h"

#include <cstdint>
#include <limits>

namespace quorvel::mesh {
namespace {

// Round trips within a factor of two, or less than this apart, are the same.
constexpr std::uint32_t RTT_CHANGE_MS = 10;
// Fewer bytes than this in either direction since the last report are no change.
constexpr std::uint64_t TRAFFIC_CHANGE_BYTES = 512;

// Stops at the largest value instead of wrapping, so a huge round trip never doubles into a small
// one.
std::uint32_t doubled(std::uint32_t value) {
  constexpr std::uint32_t MAX = std::numeric_limits<std::uint32_t>::max();
  return value > MAX / 2 ? MAX : value * 2;
}

// A counter that went backwards counts as no growth; the plain unsigned subtraction would wrap to
// a huge number.
std::uint64_t grown_by(std::uint64_t before, std::uint64_t after) {
  return after > before ? after - before : 0;
}

// From 40 ms, 79 is still close and 80 is a change. From 3 ms, 9 is more than double but only 6
// apart, so it is no change.
bool rtt_changed(std::uint32_t last, std::uint32_t now) {
  const bool close = now < doubled(last) && last < doubled(now);
  const std::uint32_t apart = now > last ? now - last : last - now;
  return !close && apart >= RTT_CHANGE_MS;
}

} // namespace

bool half_changed_enough(const proto::Half& last, const proto::Half& now) {
  if (last.rtt_ms && !now.rtt_ms) {
    return true;
  }
  const bool rtt_change = (!last.rtt_ms && now.rtt_ms) ||
                          (last.rtt_ms && now.rtt_ms && rtt_changed(*last.rtt_ms, *now.rtt_ms));
  if (grown_by(last.traffic.tx_bytes, now.traffic.tx_bytes) >= TRAFFIC_CHANGE_BYTES ||
      grown_by(last.traffic.rx_bytes, now.traffic.rx_bytes) >= TRAFFIC_CHANGE_BYTES) {
    return true;
  }
  if (rtt_change) {
    return true;
  }
  // Relayed ways compare their relay texts too.
  if (last.way != now.way) {
    return true;
  }
  return last.direct_open != now.direct_open || last.way_leaves_by != now.way_leaves_by ||
         last.internet_leaves_by != now.internet_leaves_by || last.state != now.state;
}

std::string strip_relay_url(std::string_view text) {
  const std::string_view base = text.substr(0, text.find_first_of("?#"));
  const std::size_t scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::string(base);
  }
  const std::string_view scheme = base.substr(0, scheme_end);
  const std::string_view rest = base.substr(scheme_end + 3);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string out;
  out.reserve(base.size());
  out.append(scheme).append("://").append(authority).append(path);
  return out;
}

} // namespace quorvel::mesh
