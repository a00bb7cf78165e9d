/*
 * Decides how the app reacts to lines from its pipe: which are refused and which are passed on as
 * events. The refusal check takes the whole request and only reads the session, while answering
 * handles one line and may send to the app.
 */
#include "quorvel/desktop/instance/app_pipe_answers.h"

#include "quorvel/mesh/node/device_key.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::desktop {

std::optional<std::string> answer_app_pipe_line(const AppPipeLine& line, AppChannel& channel,
                                                CommandLineConsent& consent) {
  if (std::holds_alternative<app_event::CommandLine>(line)) {
    // The consent object decides both the reply and whether the app hears of the request. Other
    // lines are forwarded without a reply text.
    ConsentAnswer answer = consent.answer_command_line();
    if (answer.tell_app) {
      channel.send(app_event::CommandLine{});
    }
    return std::move(answer.text);
  }
  channel.send(app_event_for(line));
  return std::nullopt;
}

// Only Open lines can be refused, and the first bad one gives the reason. The id must parse, then
// the session must be a member, then the device must be known.
std::optional<std::string> refusal_of_app_pipe_lines(const std::vector<AppPipeLine>& lines,
                                                     const SessionState& session) {
  for (const AppPipeLine& line : lines) {
    const auto* open = std::get_if<app_event::Open>(&line);
    if (open == nullptr) {
      continue;
    }
    base::Result<crypto::EndpointId> id = mesh::parse_endpoint_id(open->text);
    if (!id) {
      return id.error().chain_text();
    }
    if (!session.phase.is_member()) {
      return fmt::format(fmt::runtime(OPEN_IN_NO_NETWORK), open->text);
    }
    // An empty device list lets every well-formed id through, since there is nothing to compare it
    // with.
    const bool known = session.devices.empty() ||
                       std::ranges::any_of(session.devices, [&](const proto::Device& device) {
                         return device.id == *id;
                       });
    if (!known) {
      return fmt::format(fmt::runtime(OPEN_NO_SUCH_DEVICE), open->text);
    }
  }
  return std::nullopt;
}

} // namespace quorvel::desktop
