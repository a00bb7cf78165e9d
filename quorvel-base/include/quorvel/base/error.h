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
//
// Beside the chain, an error may carry a reason: a component's own error value (a store
// failure, a frame failure, a stream failure) for callers that act on more than a kind. The
// component makes the error with a named conversion that writes its text as layers and attaches
// itself, and a caller asks for the type it knows:
//
//     base::Error error = store_error.to_error();       // text layers + the StoreError itself
//     if (const StoreError* store = error.reason<StoreError>()) { ... }
//
// `reason<R>()` answers nullptr when the error carries no reason or one of another type.
// Context layers added later keep the reason. Reasons are compared by their type and `==`, and
// shared when an error is copied (a reason is immutable once attached). A type is identified
// by the address of a tag object made per type, not by RTTI names, so this holds in every
// static library of a program.

#include <fmt/format.h>

#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

namespace detail {

// One object per reason type; its address is the type's identity. Inline, so every static
// library of a program shares the one definition.
template <class R> struct ReasonTag {
  static constexpr char ID = 0;
};

// A type-erased, immutable reason value.
class Reason {
public:
  template <class R>
  explicit Reason(R value)
      : tag_(&ReasonTag<R>::ID), value_(std::make_shared<const R>(std::move(value))),
        equal_(&equal_values<R>) {}

  template <class R> const R* get() const {
    return tag_ == &ReasonTag<R>::ID ? static_cast<const R*>(value_.get()) : nullptr;
  }

  friend bool operator==(const Reason& a, const Reason& b) {
    return a.tag_ == b.tag_ && (a.value_ == b.value_ || a.equal_(a.value_.get(), b.value_.get()));
  }

private:
  template <class R> static bool equal_values(const void* a, const void* b) {
    return *static_cast<const R*>(a) == *static_cast<const R*>(b);
  }

  const char* tag_;
  std::shared_ptr<const void> value_;
  bool (*equal_)(const void*, const void*);
};

} // namespace detail

// What a type needs to be carried as an error's reason.
template <class R>
concept ErrorReason =
    std::copy_constructible<R> && std::equality_comparable<R> && std::same_as<R, std::decay_t<R>>;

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

  // Attaches a component's own error value, replacing any reason already there.
  template <ErrorReason R> Error with_reason(R reason) && {
    reason_.emplace(std::move(reason));
    return std::move(*this);
  }

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  // The reason, when it is an `R`; nullptr when there is none or it is of another type.
  template <ErrorReason R> const R* reason() const {
    return reason_.has_value() ? reason_->get<R>() : nullptr;
  }
  bool has_reason() const { return reason_.has_value(); }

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
  std::optional<detail::Reason> reason_;
};

// The report of the whole chain: "Error: " and the outer message, then an empty line,
// "Caused by:" and each cause after four spaces. Control characters and the marks that move
// text in the messages are escaped (`escape_control_chars`), so each message stays on its
// line. No trailing line break.
std::string error_report(const Error& error);

// Writes `error_report` to standard error with a final line break.
void print_error_report(const Error& error);

// The words of a refusal: `text`, a named text constant, with its "{}" places filled from
// `args` in order. Without `args` the text is taken as it is, braces and all.
template <class... Args> std::string refusal_text(std::string_view text, Args&&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(text);
  } else {
    return fmt::format(fmt::runtime(text), std::forward<Args>(args)...);
  }
}

// A refusal: an error of `kind` whose message is `refusal_text(text, args...)`.
template <class... Args> Error refusal(ErrorKind kind, std::string_view text, Args&&... args) {
  return Error(refusal_text(text, std::forward<Args>(args)...), kind);
}

template <class T> class [[nodiscard]] Result : public std::expected<T, Error> {
public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(Error error) : Base(std::unexpect, std::move(error)) {}
  Result(Base base) : Base(std::move(base)) {}

  // Declared here so that comparing two results never considers std::expected's comparison
  // with a value, whose noexcept clause would then depend on itself.
  // A template of both sides, so that a value never converts to a result to take it.
  template <class Left, class Right>
    requires std::same_as<Left, Result> && std::same_as<Right, Result>
  friend bool operator==(const Left& a, const Right& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }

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
