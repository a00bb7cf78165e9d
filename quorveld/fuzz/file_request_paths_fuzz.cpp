// The paths of a peer's file requests, which the peer writes as it likes: decoding a request and
// resolving its paths never crashes, and every path that resolves is absolute and passes the
// path rules, whatever the text.

#include "quorvel/agent/files/file_paths.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace {

void check_resolved(std::string_view text) {
  static const std::filesystem::path home = "/home/someone";
  auto resolved = quorvel::agent::resolve_path_text(text, home);
  if (!resolved) {
    return;
  }
  if (!resolved->is_absolute() || !quorvel::agent::check_path_text(resolved->string())) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_resolved(std::string_view(reinterpret_cast<const char*>(data), size));
  auto request =
      quorvel::proto::decode<quorvel::proto::AdminFileRequest>(quorvel::base::ByteView(data, size));
  if (!request) {
    return 0;
  }
  (void)quorvel::agent::resolve_request_paths(*request, std::filesystem::path("/home/someone"));
  return 0;
}
