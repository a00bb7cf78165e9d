#pragma once
// What the file requests' tests compare of a failure: the text the peer reads and the code of
// its answer.

#include "quorvel/agent/place_error.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/base/error.h"

#include <optional>
#include <ostream>
#include <string>

namespace quorvel::agent::testing {

struct Failure {
  std::string text;
  proto::AgentErrorCode code = proto::AgentErrorCode::Io;
  friend bool operator==(const Failure&, const Failure&) = default;
};

inline void PrintTo(const Failure& failure, std::ostream* out) {
  *out << '"' << failure.text << "\" (code " << static_cast<int>(failure.code) << ")";
}

template <class T> std::optional<Failure> failure_of(const base::Result<T>& result) {
  if (result) {
    return std::nullopt;
  }
  return Failure{result.error().message(), place_code_of(result.error())};
}

inline std::optional<Failure> failure_of(const proto::AgentReply& reply) {
  if (const auto* error = std::get_if<proto::ErrorBody>(&reply.value)) {
    return Failure{error->message, error->code};
  }
  return std::nullopt;
}

} // namespace quorvel::agent::testing
