#include "quorvel/agent/files/place_error.h"

#include <fmt/format.h>

namespace quorvel::agent {

using proto::AgentErrorCode;

base::Error place_error(AgentErrorCode code, std::string text) {
  return base::Error(std::move(text)).with_reason(PlaceError{code});
}

AgentErrorCode place_code_of(const base::Error& error) {
  if (const PlaceError* place = error.reason<PlaceError>()) {
    return place->code;
  }
  switch (error.kind()) {
  case base::ErrorKind::NotFound:
    return AgentErrorCode::NotFound;
  case base::ErrorKind::PermissionDenied:
    return AgentErrorCode::PermissionDenied;
  case base::ErrorKind::AlreadyExists:
    return AgentErrorCode::AlreadyExists;
  default:
    return AgentErrorCode::Io;
  }
}

base::Error wrapped_place_error(std::string_view word, const std::filesystem::path& path,
                                const base::Error& error) {
  return place_error(place_code_of(error),
                     fmt::format("{} {}: {}", word, path.string(), error.chain_text()));
}

base::Error place_refusal(const std::filesystem::path& path) {
  return place_error(AgentErrorCode::PermissionDenied, fmt::format(PLACE_REFUSAL, path.string()));
}

base::Error saving_error(const std::filesystem::path& path, const base::Error& error) {
  return wrapped_place_error(WORD_SAVING, path, error);
}

} // namespace quorvel::agent
