#pragma once
// The address of a relay: an http or https URL with a host, an optional port and a path.
//
// A relay is named by its URL everywhere: in relay maps (keyed by the URL's text), in the
// addresses an endpoint publishes and in custom addresses. The text is kept as it was given,
// so two URLs are the same relay exactly when their texts are equal.

#include "quorvel/base/error.h"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::transport {

class RelayUrl {
public:
  // Reads an absolute http or https URL (scheme case-insensitive) with a host. Fails with
  // kind InvalidInput, the text named, on anything else: another scheme, no host, user
  // information, a query or a fragment, or a port outside 1 to 65535.
  static base::Result<RelayUrl> parse(std::string_view text);

  // The text as given.
  const std::string& text() const { return text_; }
  // https: TLS to the relay; http: plain, for relays in development or behind a proxy.
  bool secure() const { return secure_; }
  // The host name or address literal, without brackets, in lower case.
  const std::string& host() const { return host_; }
  // The given port, else 443 for https and 80 for http.
  std::uint16_t port() const { return port_; }
  // The path, "/" when the URL has none.
  const std::string& path() const { return path_; }

  friend bool operator==(const RelayUrl& a, const RelayUrl& b) { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const RelayUrl& a, const RelayUrl& b) {
    return a.text_ <=> b.text_;
  }

private:
  RelayUrl() = default;

  std::string text_;
  bool secure_ = true;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string path_;
};

} // namespace quorvel::transport
