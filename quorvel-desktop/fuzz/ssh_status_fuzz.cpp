// Reads arbitrary bytes as the output of the command-line tool's SSH status. The parse never
// crashes, and every machine it keeps came from a line of the text: a name without line breaks
// or white space at its ends, found in the output.

#include "quorvel/desktop/ssh/ssh_command.h"

#include "quorvel/base/utf8_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  for (const desktop::SshName& name : desktop::parse_ssh_status(output)) {
    if (name.name.find('\n') != std::string::npos ||
        base::trim_white_space(name.name) != name.name ||
        output.find(name.name) == std::string_view::npos) {
      std::abort();
    }
  }
  return 0;
}
