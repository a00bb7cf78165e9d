#include "quorvel/control/store_error.h"

#include "quorvel/base/log.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace quorvel::control {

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
          return failure.text;
        } else {
          return fmt::format("{}{}", DB_PREFIX, failure.error.message);
        }
      },
      value_);
}

base::Error StoreError::to_error() const {
  return std::visit(
      [this](const auto& failure) -> base::Error {
        using V = std::decay_t<decltype(failure)>;
        if constexpr (std::same_as<V, InvalidKey> || std::same_as<V, Invalid>) {
          return base::Error(to_string(), base::ErrorKind::InvalidInput);
        } else if constexpr (std::same_as<V, AlreadyEnrolled>) {
          return base::Error(to_string(), base::ErrorKind::AlreadyExists);
        } else if constexpr (std::same_as<V, NotFound>) {
          return base::Error(to_string(), base::ErrorKind::NotFound);
        } else {
          const bool locked =
              failure.error.code == SQLITE_BUSY || failure.error.code == SQLITE_LOCKED;
          return base::Error(failure.error.message,
                             locked ? base::ErrorKind::Busy : base::ErrorKind::Io)
              .context("{}", to_string());
        }
      },
      value_);
}

proto::ControlError store_error_to_control_error(const StoreError& error) {
  using proto::ControlErrorCode;
  return std::visit(
      [&error](const auto& failure) -> proto::ControlError {
        using V = std::decay_t<decltype(failure)>;
        if constexpr (std::same_as<V, StoreError::InvalidKey>) {
          return {ControlErrorCode::InvalidKey, error.to_string()};
        } else if constexpr (std::same_as<V, StoreError::AlreadyEnrolled>) {
          return {ControlErrorCode::Forbidden, error.to_string()};
        } else if constexpr (std::same_as<V, StoreError::NotFound>) {
          return {ControlErrorCode::NotFound, error.to_string()};
        } else if constexpr (std::same_as<V, StoreError::Invalid>) {
          return {ControlErrorCode::Invalid, error.to_string()};
        } else {
          return storage_error_to_control_error(error);
        }
      },
      error.value());
}

proto::ControlError storage_error_to_control_error(const StoreError& error) {
  base::log::Logger("quorvel_control::store").error("{}", error.to_string());
  return {proto::ControlErrorCode::Internal, std::string(proto::CONTROL_STORAGE_ERROR)};
}

} // namespace quorvel::control
