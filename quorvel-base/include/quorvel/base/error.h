#pragma once
// Errors and results shared by every component.
//
// A fallible function returns `Result<T>`: a value, or an `Error` that holds an optional kind
// and a chain of context messages, outermost first. Each layer that knows what the one below
// does not adds a layer with `.context("reading {}", path)`: an activity in lower case, with no
// full stop. `error_report` prints the chain the way every program shows a failure:
//
//     Error: opening relay connection to https://relay.example
//
//     Caused by:
//         connecting to 192.0.2.1:443
//         connection refused

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::base {

// What went wrong, for callers that act on it; the text says the rest.
enum class ErrorKind {
  Other,
  Io,
  UnexpectedEof,
  WriteZero,
  InvalidData,
  InvalidInput,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  Busy,
  ConnectionRefused,
  ConnectionReset,
  TimedOut,
  Cancelled,
  Unsupported,
};

std::string_view to_string(ErrorKind kind);

class [[nodiscard]] Error {
public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

  template <class... Args>
  static Error of_kind(ErrorKind kind, fmt::format_string<Args...> text, Args&&... args) {
    return Error(fmt::format(text, std::forward<Args>(args)...), kind);
  }

  // Adds an outer layer naming the activity that failed.
  template <class... Args> Error context(fmt::format_string<Args...> text, Args&&... args) && {
    layers_.push_back(fmt::format(text, std::forward<Args>(args)...));
    return std::move(*this);
  }
  template <class... Args> Error context(fmt::format_string<Args...> text, Args&&... args) const& {
    Error copy = *this;
    return std::move(copy).context(text, std::forward<Args>(args)...);
  }

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  // The outermost message: what the caller of the failed operation sees first.
  const std::string& message() const { return layers_.back(); }
  // The innermost message: the failure where it began.
  const std::string& root_cause() const { return layers_.front(); }
  // Every message, outermost first.
  std::vector<std::string> chain() const;
  // The chain on one line, each cause after ": ".
  std::string chain_text() const;

  friend bool operator==(const Error&, const Error&) = default;

private:
  ErrorKind kind_;
  // Innermost first, so adding an outer layer is a push_back; never empty.
  std::vector<std::string> layers_;
};

// The report of the whole chain: "Error: " and the outer message, then an empty line,
// "Caused by:" and each cause after four spaces. No trailing line break.
std::string error_report(const Error& error);

// Writes `error_report` to standard error with a final line break.
void print_error_report(const Error& error);

template <class T> class [[nodiscard]] Result : public std::expected<T, Error> {
public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(Error error) : Base(std::unexpect, std::move(error)) {}
  Result(Base base) : Base(std::move(base)) {}

  // Adds a context layer to the error, if there is one.
  template <class... Args> Result context(fmt::format_string<Args...> text, Args&&... args) && {
    if (!this->has_value()) {
      this->error() = std::move(this->error()).context(text, std::forward<Args>(args)...);
    }
    return std::move(*this);
  }
};

// An empty success, for `Result<void>` returns.
inline Result<void> ok() {
  return {};
}

} // namespace quorvel::base

template <> struct fmt::formatter<quorvel::base::Error> : fmt::formatter<std::string_view> {
  // Formats the chain on one line ("outer: cause: root").
  template <class Context> auto format(const quorvel::base::Error& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.chain_text(), ctx);
  }
};
