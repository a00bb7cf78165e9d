#include "quorvel/proto/address.h"

#include "quorvel/proto/socket_address.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace quorvel::proto {
namespace {
constexpr std::string_view MACHINE_ITSELF = "its addresses stand for the machine itself";
constexpr std::string_view LINK_LOCAL = "link-local addresses only count on one cable";
constexpr std::string_view MULTICAST = "its addresses stand for many computers at once";
constexpr std::string_view NOT_IN_USE = "its addresses are not in use";
constexpr std::string_view STANDS_FOR_IPV4 = "its addresses stand for IPv4 addresses; offer those";
constexpr std::string_view CLOUD_METADATA = "cloud providers hand out credentials there";

// A network given by its first bytes (the rest zero) and prefix length.
struct Block {
  bool v6;
  std::array<std::uint8_t, 16> bytes;
  std::uint8_t prefix;
  std::string_view reason;
};

// Tried in this order; the first match wins.
constexpr Block RESERVED_BLOCKS[] = {
    {false, {0}, 8, MACHINE_ITSELF},
    {false, {127}, 8, MACHINE_ITSELF},
    {false, {169, 254}, 16, LINK_LOCAL},
    {false, {224}, 4, MULTICAST},
    {false, {240}, 4, NOT_IN_USE},
    {true, {0}, 8, STANDS_FOR_IPV4},
    {true, {0x20, 0x01, 0, 0}, 32, STANDS_FOR_IPV4},
    {true, {0x20, 0x02}, 16, STANDS_FOR_IPV4},
    {true, {0xfe, 0x80}, 10, LINK_LOCAL},
    {true, {0xfe, 0xc0}, 10, LINK_LOCAL},
    {true, {0xff}, 8, MULTICAST},
    {true, {0x01, 0x00}, 8, NOT_IN_USE},
    {true, {0x5f, 0x00}, 16, NOT_IN_USE},
};

constexpr std::array<std::uint8_t, 4> CLOUD_METADATA_V4[] = {
    {168, 63, 129, 16}, {192, 0, 0, 192}, {100, 100, 100, 200}};
constexpr std::array<std::uint8_t, 16> CLOUD_METADATA_V6[] = {
    {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x23},
    {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54},
    {0xfd, 0x20, 0x00, 0xce, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54},
};

// Networks that are not public, for IPv4 (first byte, second byte, prefix).
struct V4Block {
  std::array<std::uint8_t, 4> bytes;
  std::uint8_t prefix;
};
constexpr V4Block NON_PUBLIC_V4[] = {
    {{0}, 8},         {{10}, 8},       {{100, 64}, 10},      {{127}, 8},
    {{169, 254}, 16}, {{172, 16}, 12}, {{192, 0, 0}, 24},    {{192, 0, 2}, 24},
    {{192, 168}, 16}, {{198, 18}, 15}, {{198, 51, 100}, 24}, {{203, 0, 113}, 24},
};

// Whether the bits after `prefix` are all zero.
bool zero_after(std::span<const std::uint8_t> bytes, unsigned prefix) {
  for (unsigned bit = prefix; bit < bytes.size() * 8; ++bit) {
    if (bytes[bit / 8] & (0x80u >> (bit % 8))) {
      return false;
    }
  }
  return true;
}

// Reads "address", "a.b.c.d:port" or "[v6]:port".
std::optional<IpAddress> parse_address_or_socket_address(std::string_view text) {
  if (auto address = IpAddress::parse(text)) {
    return *address;
  }
  if (auto at = SocketAddress::parse(text)) {
    return at->ip;
  }
  return std::nullopt;
}

} // namespace

bool is_public(const IpAddress& address) {
  if (const Ipv4Address* v4 = address.v4()) {
    if (v4->octets[0] >= 224) {
      return false;
    }
    return std::none_of(
        std::begin(NON_PUBLIC_V4), std::end(NON_PUBLIC_V4),
        [&](const V4Block& block) { return same_prefix(v4->octets, block.bytes, block.prefix); });
  }
  const auto& v6 = address.v6()->octets;
  constexpr std::array<std::uint8_t, 16> GLOBAL_UNICAST = {0x20};
  constexpr std::array<std::uint8_t, 16> DOCUMENTATION = {0x20, 0x01, 0x0d, 0xb8};
  return same_prefix(v6, GLOBAL_UNICAST, 3) && !same_prefix(v6, DOCUMENTATION, 32);
}

bool same_prefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, unsigned bits) {
  const auto bytes = static_cast<unsigned>(std::min(a.size(), b.size()));
  bits = std::min(bits, bytes * 8);
  for (unsigned bit = 0; bit < bits; ++bit) {
    const unsigned byte = bit / 8;
    const unsigned mask = 0x80u >> (bit % 8);
    if ((a[byte] & mask) != (b[byte] & mask)) {
      return false;
    }
  }
  return true;
}

base::Result<void> Codec<IpAddress>::decode(Reader& reader, IpAddress& out) {
  auto index = detail::decode_variant_index(reader, 2, &detail::type_name<IpAddress>);
  if (!index) {
    return std::move(index.error());
  }
  if (*index == 0) {
    Ipv4Address v4;
    auto raw = reader.take_raw(v4.octets.size(), "an IPv4 address");
    if (!raw) {
      return std::move(raw.error()).context("variant 0");
    }
    std::memcpy(v4.octets.data(), raw->data(), v4.octets.size());
    out = v4;
    return {};
  }
  Ipv6Address v6;
  auto raw = reader.take_raw(v6.octets.size(), "an IPv6 address");
  if (!raw) {
    return std::move(raw.error()).context("variant 1");
  }
  std::memcpy(v6.octets.data(), raw->data(), v6.octets.size());
  out = v6;
  return {};
}

std::string to_string(const Subnet& subnet) {
  if (subnet.length == subnet.address.bit_length()) {
    return subnet.address.to_string();
  }
  return fmt::format("{}/{}", subnet.address.to_string(), subnet.length);
}

std::optional<std::string_view> reserved_network_reason(const IpAddress& address) {
  if (const Ipv4Address* v4 = address.v4()) {
    if (std::find(std::begin(CLOUD_METADATA_V4), std::end(CLOUD_METADATA_V4), v4->octets) !=
        std::end(CLOUD_METADATA_V4)) {
      return CLOUD_METADATA;
    }
  } else {
    const auto& v6 = address.v6()->octets;
    if (std::find(std::begin(CLOUD_METADATA_V6), std::end(CLOUD_METADATA_V6), v6) !=
        std::end(CLOUD_METADATA_V6)) {
      return CLOUD_METADATA;
    }
    if (zero_after(v6, 64)) {
      return MACHINE_ITSELF;
    }
  }
  std::span<const std::uint8_t> bytes = address.octets();
  for (const Block& block : RESERVED_BLOCKS) {
    if (block.v6 == address.is_v6() && same_prefix(bytes, block.bytes, block.prefix)) {
      return block.reason;
    }
  }
  return std::nullopt;
}

base::Result<Subnet> explain_reserved_network(const Subnet& subnet) {
  std::span<const std::uint8_t> bytes = subnet.address.octets();
  unsigned length = std::min<unsigned>(subnet.length, subnet.address.bit_length());
  std::optional<std::string_view> reason;
  for (const Block& block : RESERVED_BLOCKS) {
    if (block.v6 != subnet.address.is_v6()) {
      continue;
    }
    // The two networks overlap when the shorter prefix agrees on both.
    unsigned shorter = std::min<unsigned>(block.prefix, length);
    // A longer block lies inside the network only if the network's address is the start of
    // the network, as the block's address masked to the network's length must equal it.
    if (same_prefix(bytes, block.bytes, shorter) &&
        (block.prefix < length || zero_after(bytes, length))) {
      reason = block.reason;
      break;
    }
  }
  if (!reason && length == subnet.address.bit_length()) {
    reason = reserved_network_reason(subnet.address);
  }
  if (reason) {
    return base::Error(fmt::format("{} cannot be offered: {}", to_string(subnet), *reason),
                       base::ErrorKind::InvalidInput);
  }
  return subnet;
}

bool check_address_plan(const Ipv6Address& ipv6_prefix, const Ipv4Address& ipv4_block) {
  const auto& v4 = ipv4_block.octets;
  // The /20 blocks of 198.18.0.0/15, numbered from 0; the first and the last are never used.
  const bool in_block_space =
      v4[0] == 198 && (v4[1] == 18 || v4[1] == 19) && v4[2] % 16 == 0 && v4[3] == 0;
  const unsigned block = ((v4[1] - 18u) * 256u + v4[2]) / 16u;
  const auto& v6 = ipv6_prefix.octets;
  const bool unique_local_48 =
      v6[0] == 0xfd && std::all_of(v6.begin() + 6, v6.end(), [](std::uint8_t b) { return b == 0; });
  return in_block_space && block >= 1 && block <= 30 && unique_local_48;
}

std::vector<IpAddress> collect_public_addresses(std::span<const std::string> texts) {
  std::vector<IpAddress> addresses;
  for (const std::string& text : texts) {
    std::optional<IpAddress> address = parse_address_or_socket_address(text);
    if (!address) {
      continue;
    }
    IpAddress plain = address->unmapped();
    if (is_public(plain) &&
        std::find(addresses.begin(), addresses.end(), plain) == addresses.end()) {
      addresses.push_back(plain);
    }
  }
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

} // namespace quorvel::proto
