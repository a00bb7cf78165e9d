#pragma once
// What the file requests' tests compare of a failure: the text the peer reads and the code of
// its answer, and the outcome the audit record keeps.

#include "quorvel/agent/files/place_error.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/audit_record.h"

#include "quorvel/base/error.h"

#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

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

// The audit outcomes of a request: done, refused with the answer's text, failed without one.
inline proto::Outcome ok_outcome(std::string text = {}) {
  return proto::Outcome{proto::Outcome::Ok{std::move(text)}};
}
inline proto::Outcome refused_outcome(std::string text) {
  return proto::Outcome{proto::Outcome::Refused{std::move(text)}};
}
inline proto::Outcome failed_outcome(std::string text) {
  return proto::Outcome{proto::Outcome::Failed{std::move(text)}};
}

} // namespace quorvel::agent::testing

namespace quorvel::proto {

inline void PrintTo(const Outcome& outcome, std::ostream* out) {
  std::visit(
      [out](const auto& value) {
        using Value = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, Outcome::Ok>) {
          *out << "Ok \"" << value.detail << '"';
        } else if constexpr (std::is_same_v<Value, Outcome::Refused>) {
          *out << "Refused \"" << value.reason << '"';
        } else {
          *out << "Failed \"" << value.error << '"';
        }
      },
      outcome.value);
}

} // namespace quorvel::proto
