#include "quorvel/proto/agent_messages.h"

#include "quorvel/base/overloaded.h"

namespace quorvel::proto {

std::string_view change_word(const ChangeRequest& change) {
  return std::visit(base::Overloaded{
                        [](const ChangeRequest::NewFolder&) { return "new-folder"; },
                        [](const ChangeRequest::Move&) { return "move"; },
                        [](const ChangeRequest::Delete&) { return "delete"; },
                        [](const ChangeRequest::Save&) { return "save"; },
                    },
                    change.value);
}

std::optional<Permission> required_permission(const AgentCommand& command) {
  using C = AgentCommand;
  using Needs = std::optional<Permission>;
  return std::visit(base::Overloaded{
                        [](const C::Info&) -> Needs { return std::nullopt; },
                        [](const C::Exec&) -> Needs { return Permission::Exec; },
                        [](const C::Shell&) -> Needs { return Permission::Shell; },
                        [](const C::ShellAttach&) -> Needs { return Permission::Shell; },
                        [](const C::Stat&) -> Needs { return Permission::Read; },
                        [](const C::List&) -> Needs { return Permission::Read; },
                        [](const C::Download&) -> Needs { return Permission::Read; },
                        [](const C::Upload&) -> Needs { return Permission::Write; },
                        [](const C::Admin& admin) -> Needs {
                          // Reading files as the administrator needs read, changing them needs
                          // write.
                          const bool changes =
                              std::holds_alternative<AdminFileRequest::Upload>(
                                  admin.request.value) ||
                              std::holds_alternative<AdminFileRequest::Change>(admin.request.value);
                          return changes ? Permission::Write : Permission::Read;
                        },
                        [](const C::KeepAwake& keep) -> Needs {
                          // Asking for the state alone changes nothing on the machine.
                          return keep.on ? Needs(Permission::Exec) : std::nullopt;
                        },
                        [](const C::Run&) -> Needs { return Permission::Exec; },
                        [](const C::Screen&) -> Needs { return Permission::Screen; },
                        [](const C::Change&) -> Needs { return Permission::Write; },
                        [](const C::Logs&) -> Needs { return Permission::Read; },
                        [](const C::ClearLogs&) -> Needs { return Permission::Write; },
                        [](const C::AsAccount&) -> Needs { return Permission::Exec; },
                    },
                    command.value);
}

namespace {

base::ErrorKind kind_of(AgentErrorCode code) {
  switch (code) {
  case AgentErrorCode::Busy:
    return base::ErrorKind::Busy;
  case AgentErrorCode::NotFound:
    return base::ErrorKind::NotFound;
  case AgentErrorCode::AlreadyExists:
    return base::ErrorKind::AlreadyExists;
  case AgentErrorCode::PermissionDenied:
  case AgentErrorCode::Forbidden:
  case AgentErrorCode::AdminPassword:
    return base::ErrorKind::PermissionDenied;
  case AgentErrorCode::UnsupportedVersion:
    return base::ErrorKind::Unsupported;
  case AgentErrorCode::InvalidRequest:
    return base::ErrorKind::InvalidInput;
  case AgentErrorCode::IntegrityFailed:
    return base::ErrorKind::InvalidData;
  case AgentErrorCode::Io:
    return base::ErrorKind::Io;
  case AgentErrorCode::SpawnFailed:
  case AgentErrorCode::Internal:
  case AgentErrorCode::AdminUnavailable:
  case AgentErrorCode::Unavailable:
  case AgentErrorCode::Changed:
    break;
  }
  return base::ErrorKind::Other;
}

} // namespace

base::Error ErrorBody::to_error() const {
  return base::Error(message, kind_of(code)).with_reason(*this);
}

template base::Result<void> encode_value(Writer&, const AgentRequest&);
template base::Result<void> decode_value(Reader&, AgentRequest&);
template base::Result<void> encode_value(Writer&, const AgentReply&);
template base::Result<void> decode_value(Reader&, AgentReply&);
template base::Result<void> encode_value(Writer&, const AgentCommand&);
template base::Result<void> decode_value(Reader&, AgentCommand&);

} // namespace quorvel::proto
