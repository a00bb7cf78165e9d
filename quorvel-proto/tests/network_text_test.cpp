#include "quorvel/proto/network_text.h"

#include <gtest/gtest.h>

namespace quorvel::proto {
namespace {

TEST(NetworkText, ReadsNetworksAndSaysWhatWasMeant) {
  struct Case {
    const char* text;
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"10.1.2.0/24", "10.1.2.0/24"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"fd00:1::/32", "fd00:1::/32"},
      {"10.1.2.3/24", std::unexpected("10.1.2.3/24 is not a network; did you mean 10.1.2.0/24?")},
      {"10.0.0.0/4", std::unexpected("/4 is too much at once; the largest is /8")},
      {"10.0.0.0/33", std::unexpected("/33 is not possible; the longest is /32")},
      {"fd00::/16", std::unexpected("/16 is too much at once; the largest is /32")},
      {"nas/24",
       std::unexpected("nas/24 is not a network; write it as 192.168.1.0/24, or as one address")},
      {"10.0.0.0/x", std::unexpected("10.0.0.0/x is not a network; its length is a number, as in "
                                     "192.168.1.0/24")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto subnet = parse_network_text(c.text);
    using Outcome = std::expected<std::string, std::string>;
    const Outcome got =
        subnet ? Outcome(to_string(*subnet)) : std::unexpected(subnet.error().message());
    EXPECT_EQ(got, c.want);
  }
}

} // namespace
} // namespace quorvel::proto
