#include "quorvel/desktop/instance/app_pipe_answers.h"

namespace quorvel::desktop {

std::optional<std::string> answer_app_pipe_line(const AppPipeLine& line, AppChannel& channel,
                                                CommandLineConsent& consent) {
  if (std::holds_alternative<app_event::CommandLine>(line)) {
    ConsentAnswer answer = consent.answer_command_line();
    if (answer.tell_app) {
      channel.send(app_event::CommandLine{});
    }
    return std::move(answer.text);
  }
  channel.send(app_event_for(line));
  return std::nullopt;
}

} // namespace quorvel::desktop
