/*
 * Turns a store failure into display text, into a `base::Error` for callers, or into a
 * `ControlError` for a reply. `to_error` attaches the `StoreError` itself as the error's reason,
 * and the later functions find it again through `reason<StoreError>()`, so callers can add context
 * layers in between without losing the kind of failure. Refusals such as an invalid key keep their
 * own code and text in the reply. Database failures, and errors that carry no store failure, are
 * logged and answered with one fixed text.
 */
#include "quorvel/control/store/store_error.h"

#include "quorvel/base/log.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace quorvel::control {

// A database failure, not a `NotFound`: `to_error` gives it the kind `Io`, and a reply made from
// it is an internal error. A caller for whom a missing row is normal needs `Query::optional`
// instead of `Query::one`.
StoreError StoreError::no_rows() {
  return db(DbError{SQLITE_NOTFOUND, SQLITE_NOTFOUND, std::string(NO_ROWS_TEXT)});
}

StoreError StoreError::not_found(std::string_view what, std::string_view key) {
  return NotFound{fmt::format("{} {}", what, key)};
}

std::string StoreError::to_string() const {
  return std::visit(
      [](const auto& failure) -> std::string {
        using V = std::decay_t<decltype(failure)>;
        if constexpr (std::same_as<V, InvalidKey>) {
          return std::string(INVALID_KEY_TEXT);
        } else if constexpr (std::same_as<V, AlreadyEnrolled>) {
          return std::string(ALREADY_ENROLLED_TEXT);
        } else if constexpr (std::same_as<V, NotFound>) {
          return fmt::format("{}{}", failure.what, NOT_FOUND_SUFFIX);
        } else if constexpr (std::same_as<V, Invalid>) {
          return failure.cause ? fmt::format("{}: {}", failure.text, failure.cause->chain_text())
                               : failure.text;
        } else {
          return fmt::format("{}{}", DB_PREFIX, failure.error.message);
        }
      },
      value_);
}

base::Error StoreError::to_error() const {
  base::Error error = std::visit(
      [this](const auto& failure) -> base::Error {
        using V = std::decay_t<decltype(failure)>;
        if constexpr (std::same_as<V, Invalid>) {
          // The cause's layers stay beneath the text; the kind `InvalidInput` is set here only
          // when there is no cause.
          return failure.cause ? failure.cause->context("{}", failure.text)
                               : base::Error(failure.text, base::ErrorKind::InvalidInput);
        } else if constexpr (std::same_as<V, InvalidKey>) {
          return base::Error(to_string(), base::ErrorKind::InvalidInput);
        } else if constexpr (std::same_as<V, AlreadyEnrolled>) {
          return base::Error(to_string(), base::ErrorKind::AlreadyExists);
        } else if constexpr (std::same_as<V, NotFound>) {
          return base::Error(to_string(), base::ErrorKind::NotFound);
        } else {
          // Only these two codes become `Busy`; every other database code, `SQLITE_NOTFOUND` from
          // `no_rows` included, becomes `Io`.
          const bool locked =
              failure.error.code == SQLITE_BUSY || failure.error.code == SQLITE_LOCKED;
          return base::Error(failure.error.message,
                             locked ? base::ErrorKind::Busy : base::ErrorKind::Io)
              .context("{}", to_string());
        }
      },
      value_);
  return std::move(error).with_reason(*this);
}

const DbError* database_cause_of(const base::Error& error) {
  const StoreError* store = error.reason<StoreError>();
  return store != nullptr ? store->cause() : nullptr;
}

namespace {

// The context layers above a store failure, then the failure's display text once (its own
// layers repeat SQLite's message beneath the text that holds it).
std::string log_text(const base::Error& error) {
  const StoreError* store = error.reason<StoreError>();
  if (store == nullptr) {
    return error.chain_text();
  }
  const std::vector<std::string> chain = error.chain();
  // Rebuilding the error shows how many layers are the failure's own. A database failure has two,
  // so a chain of three holds one context layer: the loop writes that one, and `to_string` stands
  // for the other two.
  const std::size_t own = store->to_error().chain().size();
  std::string text;
  // Adding `own` rather than subtracting it keeps the unsigned comparison from wrapping if the
  // chain is the shorter one.
  for (std::size_t i = 0; i + own < chain.size(); ++i) {
    text += chain[i] + ": ";
  }
  return text + store->to_string();
}

} // namespace

proto::ControlError to_control_error_passing_refusals(const base::Error& error) {
  using proto::ControlErrorCode;
  const StoreError* store = error.reason<StoreError>();
  if (store == nullptr) {
    return to_internal_control_error(error);
  }
  return std::visit(
      [&](const auto& failure) -> proto::ControlError {
        using V = std::decay_t<decltype(failure)>;
        if constexpr (std::same_as<V, StoreError::InvalidKey>) {
          return {ControlErrorCode::InvalidKey, store->to_string()};
        } else if constexpr (std::same_as<V, StoreError::AlreadyEnrolled>) {
          return {ControlErrorCode::Forbidden, store->to_string()};
        } else if constexpr (std::same_as<V, StoreError::NotFound>) {
          return {ControlErrorCode::NotFound, store->to_string()};
        } else if constexpr (std::same_as<V, StoreError::Invalid>) {
          return {ControlErrorCode::Invalid, store->to_string()};
        } else {
          // SQLite's message goes to the log only; the reply carries the fixed storage text.
          return to_internal_control_error(error);
        }
      },
      store->value());
}

proto::ControlError to_internal_control_error(const base::Error& error) {
  base::log::Logger("quorvel_control::store").error(REGISTRY_ERROR, log_text(error));
  return {proto::ControlErrorCode::Internal, std::string(proto::CONTROL_STORAGE_ERROR)};
}

proto::ControlError store_error_to_control_error(const base::Error& error) {
  // Checked first, because a `ControlError` carried as the reason is already the finished reply.
  // An error with that reason and no `StoreError` would otherwise be logged and answered as
  // internal.
  if (const auto* refusal = error.reason<proto::ControlError>()) {
    return *refusal;
  }
  return to_control_error_passing_refusals(error);
}

} // namespace quorvel::control
