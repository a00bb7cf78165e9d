// Reads arbitrary bytes as a request on the app's pipe and as one of its lines. Nothing
// crashes; a line that reads is exactly the text it is written as, and every line that reads
// reaches the handler once.

#include "quorvel/desktop/instance/app_pipe_line.h"
#include "quorvel/desktop/instance/app_pipe_server.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::desktop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto line = parse_app_pipe_line(text); line && format_app_pipe_line(*line) != text) {
    std::abort();
  }
  std::size_t handled = 0;
  AppPipeContext context{[&handled](const AppPipeLine&) -> std::optional<std::string> {
    ++handled;
    return "wait";
  }};
  const std::vector<std::string> answers = answer_pipe_lines(text, context);
  if (answers.size() != handled) {
    std::abort();
  }
  const std::string reply = pipe_reply(answers);
  if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) {
    std::abort();
  }
  return 0;
}
