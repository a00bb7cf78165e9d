// Reads arbitrary bytes as the file `exit`: whatever it holds, the settings it reads are saved
// as text that reads back the same.

#include "quorvel/network/settings/exit_settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const network::ExitSettings read = network::parse_exit_file(base::ByteView(data, size));
  if (read.exit_on) {
    std::abort();
  }
  const std::string saved = network::exit_file_text(read);
  if (network::parse_exit_file(base::as_bytes(saved)) != read) {
    std::abort();
  }
  return 0;
}
