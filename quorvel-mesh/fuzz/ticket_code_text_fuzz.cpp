// Reads arbitrary bytes as the texts people paste and type: a join ticket (as it is, and as the
// ticket bytes behind "qvj"), a recovery code, and a typed-back part of a recovery code. A
// ticket that reads writes a text that reads back to it; a code that reads gives the same key
// however it is grouped and cased.

#include "quorvel/mesh/rules/recovery_code.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/base/hex.h"

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace quorvel;

void read_ticket(std::string_view text) {
  auto ticket = mesh::decode_join_ticket(text);
  if (!ticket) {
    return;
  }
  auto written = mesh::encode_join_ticket(*ticket);
  if (!written) {
    std::abort();
  }
  auto again = mesh::decode_join_ticket(*written);
  if (!again || !(*again == *ticket)) {
    std::abort();
  }
}

void read_recovery_code(std::string_view text) {
  auto key = mesh::recovery_key_from_code(text);
  if (!key) {
    return;
  }
  // The same symbols, upper-cased and without spaces or dashes, are the same code.
  std::string cleaned = mesh::strip_spaces_and_dashes(text);
  for (char& c : cleaned) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  auto same = mesh::recovery_key_from_code(cleaned);
  if (!same || !(same->public_key() == key->public_key())) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_ticket(text);
  read_ticket(std::string(mesh::JOIN_TICKET_PREFIX) + base::to_base32(base::ByteView(data, size)));
  read_recovery_code(text);
  (void)mesh::strip_spaces_and_dashes(text);

  // A code made of the first bytes, checked against the rest as typed.
  if (size >= mesh::RECOVERY_CODE_BYTES) {
    std::array<std::uint8_t, mesh::RECOVERY_CODE_BYTES> bytes{};
    std::copy(data, data + bytes.size(), bytes.begin());
    const std::string code = mesh::format_recovery_code(bytes);
    const std::array<std::size_t, 3> positions = {1, 4, 8};
    (void)mesh::recovery_code_matches(code, positions, text.substr(bytes.size()));
    const std::array<std::size_t, 8> all = {0, 1, 2, 3, 4, 5, 6, 7};
    if (!mesh::recovery_code_matches(code, all, code)) {
      std::abort();
    }
    read_recovery_code(code);
  }
  return 0;
}
