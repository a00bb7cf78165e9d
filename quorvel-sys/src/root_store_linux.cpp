#include "quorvel/sys/root_store.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/system_error.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace quorvel::sys {
namespace {

constexpr std::string_view MACHINE_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view BEGIN_CERTIFICATE = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view END_CERTIFICATE = "-----END CERTIFICATE-----";

// 0-63 for the base64 alphabet, -1 for anything else.
constexpr std::array<std::int8_t, 256> base64_values() {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}

bool is_pem_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Decodes the body of one PEM block: base64 with line breaks, "=" padding only at the end.
std::optional<base::Bytes> decode_base64(std::string_view text) {
  static constexpr auto VALUES = base64_values();
  base::Bytes out;
  std::uint32_t group = 0;
  int bits = 0;
  int padding = 0;
  for (char c : text) {
    if (is_pem_space(c)) {
      continue;
    }
    if (c == '=') {
      ++padding;
      continue;
    }
    const std::int8_t value = VALUES[static_cast<unsigned char>(c)];
    if (value < 0 || padding > 0) {
      return std::nullopt;
    }
    group = (group << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(group >> bits));
      group &= (1u << bits) - 1;
    }
  }
  // What is left over must be the zero bits of a final partial group, and the padding must
  // be exactly what that group needs.
  if (padding > 2 || group != 0 || (bits == 0 && padding != 0) || (bits == 4 && padding != 2) ||
      (bits == 2 && padding != 1) || bits == 6) {
    return std::nullopt;
  }
  return out;
}

} // namespace

RootStore RootStore::machine() {
  return RootStore(std::filesystem::path(MACHINE_BUNDLE));
}

bool RootStore::is_available() const {
  std::error_code ignored;
  return std::filesystem::is_regular_file(bundle_, ignored);
}

base::Result<std::vector<base::Bytes>> RootStore::certificates() const {
  if (!is_available()) {
    return base::Error(std::string(ROOT_STORE_NOT_AVAILABLE), base::ErrorKind::Unsupported);
  }
  base::Result<base::Bytes> bundle = read_file(bundle_);
  if (!bundle) {
    return std::move(bundle.error());
  }
  const std::string text(bundle->begin(), bundle->end());

  std::vector<base::Bytes> certificates;
  std::size_t position = 0;
  while (true) {
    const std::size_t begin = text.find(BEGIN_CERTIFICATE, position);
    if (begin == std::string::npos) {
      break;
    }
    const std::size_t body = begin + BEGIN_CERTIFICATE.size();
    const std::size_t end = text.find(END_CERTIFICATE, body);
    if (end == std::string::npos) {
      break;
    }
    if (auto der = decode_base64(std::string_view(text).substr(body, end - body))) {
      certificates.push_back(std::move(*der));
    }
    position = end + END_CERTIFICATE.size();
  }
  return certificates;
}

} // namespace quorvel::sys
