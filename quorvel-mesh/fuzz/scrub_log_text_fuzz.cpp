// Scrubs arbitrary bytes as a report's log text, with a few known words: the scrubber never
// fails or hangs, and no label marker ever reaches the text a person sees.

#include "quorvel/mesh/scrub/known_words.h"
#include "quorvel/mesh/scrub/log_line.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::mesh::scrub;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Scrubber scrubber;
  add_scrub_word(scrubber, "Ann Lee", "user");
  add_scrub_word(scrubber, "build-pc.corp.local", "host");
  const std::string scrubbed = scrub_log_text(scrubber, text);
  if (scrubbed.find(LABEL_OPEN_TEXT) != std::string::npos ||
      scrubbed.find(LABEL_CLOSE_TEXT) != std::string::npos) {
    std::abort();
  }
  return 0;
}
