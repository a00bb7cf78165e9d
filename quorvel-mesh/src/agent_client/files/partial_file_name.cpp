#include "quorvel/mesh/agent_client/files/partial_file_name.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/hex.h"

namespace quorvel::mesh {

std::string partial_name_of(std::string_view name) {
  if (name.size() + PARTIAL_FILE_SUFFIX.size() <= MAX_FILE_NAME_BYTES) {
    return std::string(name) + std::string(PARTIAL_FILE_SUFFIX);
  }
  // No room for the suffix: the name's start, then a short hash of the whole name, so that two
  // long names with the same start never share a partial file.
  const auto hash = crypto::blake3(base::as_bytes(name));
  const std::string tag = "." + base::to_hex(base::ByteView(hash.data(), 8));
  std::size_t kept = MAX_FILE_NAME_BYTES - tag.size() - PARTIAL_FILE_SUFFIX.size();
  // Cut between characters, never inside one.
  while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xc0) == 0x80) {
    --kept;
  }
  return std::string(name.substr(0, kept)) + tag + std::string(PARTIAL_FILE_SUFFIX);
}

} // namespace quorvel::mesh
