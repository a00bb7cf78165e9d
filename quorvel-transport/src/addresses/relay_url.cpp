/*
 * Turns the text of a relay URL into its checked parts, or into an InvalidInput error that quotes
 * the text and the reason. Boost.URL checks the syntax first; the tests after it narrow that to
 * http or https with a host and no user information, query or fragment. The parts are filled in
 * only once those tests pass, and a bad port still fails the whole parse.
 */
#include "quorvel/transport/addresses/relay_url.h"

#include "quorvel/base/ascii_text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace quorvel::transport {

namespace {

base::Error not_a_relay_url(std::string_view text, std::string_view why) {
  return base::Error::of_kind(base::ErrorKind::InvalidInput, "not a relay URL: {}: {}", text, why);
}

} // namespace

base::Result<RelayUrl> RelayUrl::parse(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    return not_a_relay_url(text, parsed.error().message());
  }
  const boost::urls::url_view& url = *parsed;
  const std::string scheme = base::ascii_lower(url.scheme());
  if (scheme != "https" && scheme != "http") {
    return not_a_relay_url(text, "the scheme must be https or http");
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    return not_a_relay_url(text, "no host");
  }
  if (url.has_userinfo()) {
    return not_a_relay_url(text, "user information is not allowed");
  }
  if (url.has_query() || url.has_fragment()) {
    return not_a_relay_url(text, "a query or fragment is not allowed");
  }
  RelayUrl relay;
  relay.text_ = std::string(text);
  relay.secure_ = scheme == "https";
  // An IPv6 literal loses its brackets here: `[::1]` becomes `::1`.
  std::string host = url.host_type() == boost::urls::host_type::name
                         ? std::string(url.host())
                         : std::string(url.host_address());
  relay.host_ = base::ascii_lower(host);
  relay.port_ = relay.secure_ ? 443 : 80;
  if (url.has_port()) {
    const std::string_view port = url.port();
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc{} || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
      return not_a_relay_url(text, "the port must be 1 to 65535");
    }
    relay.port_ = static_cast<std::uint16_t>(value);
  }
  relay.path_ = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  return relay;
}

} // namespace quorvel::transport
