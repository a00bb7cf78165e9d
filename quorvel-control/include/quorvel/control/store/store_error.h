#pragma once
// The one failure of every operation of the control plane's store.
//
// A store operation returns `base::Result<T>`; its error carries a `StoreError` as its reason
// (`error.reason<StoreError>()`), made by `StoreError::to_error()`, and callers above add
// context layers without changing that reason. The reason is one of five variants, each with a
// text that people and devices see unchanged:
//
//     InvalidKey       "join key is invalid, already used or expired"
//     AlreadyEnrolled  "this device is already enrolled in another network"
//     NotFound         the text naming what is missing, then " not found"
//     Invalid          the text itself: a refusal of the store's rules, or a stored value
//                      that cannot be read back; when a failure beneath it is kept, ": "
//                      and that failure's chain follow
//     Db               "database: " and SQLite's own message
//
// A device never sees a database failure's text: `to_control_error_passing_refusals` logs it
// and answers "control plane storage error".

#include "quorvel/proto/control_error.h"

#include "quorvel/base/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::control {

inline constexpr std::string_view INVALID_KEY_TEXT = "join key is invalid, already used or expired";
inline constexpr std::string_view ALREADY_ENROLLED_TEXT =
    "this device is already enrolled in another network";
inline constexpr std::string_view NOT_FOUND_SUFFIX = " not found";
inline constexpr std::string_view DB_PREFIX = "database: ";

// The refusal of every change the control plane may not make because the network's rules are
// signed by its admins' devices. One sentence, no final full stop.
inline constexpr std::string_view SIGNED_RULES_REFUSAL =
    "the rules of this network are signed by its admins' devices, so the control plane cannot "
    "change them; use the current version of the app or of `qv` on an admin's device";
static_assert(SIGNED_RULES_REFUSAL.size() == 168);

// What a `NotFound` names: one of these alone ("network not found"), or followed by a blank and
// the key it was asked for ("device laptop not found").
inline constexpr std::string_view MISSING_PERSON = "person";
inline constexpr std::string_view MISSING_DEVICE = "device";
inline constexpr std::string_view MISSING_NETWORK = "network";
inline constexpr std::string_view MISSING_RULE = "rule";
inline constexpr std::string_view MISSING_JOIN_KEY = "join key";

// What SQLite says when a query that must give a row gives none.
inline constexpr std::string_view NO_ROWS_TEXT = "query returned no rows";
// The opening of a path that SQLite cannot be given.
inline constexpr std::string_view INVALID_PATH_TEXT =
    "invalid path: not UTF-8 or holding a NUL character";
// The `Invalid` text of a failed random source, whose failure is kept beneath it.
inline constexpr std::string_view NO_RANDOMNESS = "no randomness";

// A failure of SQLite or of reading a column, as SQLite or the column reader reports it.
struct DbError {
  // SQLite's primary and extended result codes; SQLITE_ERROR (1) for failures of our own
  // column checks and SQLITE_NOTFOUND (12) for a missing row.
  int code = 1;
  int extended_code = 1;
  std::string message;

  friend bool operator==(const DbError&, const DbError&) = default;
};

class StoreError {
public:
  struct InvalidKey {
    friend bool operator==(const InvalidKey&, const InvalidKey&) = default;
  };
  struct AlreadyEnrolled {
    friend bool operator==(const AlreadyEnrolled&, const AlreadyEnrolled&) = default;
  };
  struct NotFound {
    // "network", "device 7", "person a@b.example", ...
    std::string what;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  struct Invalid {
    std::string text;
    // The failure that made the refusal, when there is one.
    std::optional<base::Error> cause;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  struct Db {
    DbError error;
    friend bool operator==(const Db&, const Db&) = default;
  };
  using Variant = std::variant<InvalidKey, AlreadyEnrolled, NotFound, Invalid, Db>;

  StoreError(InvalidKey value) : value_(value) {}
  StoreError(AlreadyEnrolled value) : value_(value) {}
  StoreError(NotFound value) : value_(std::move(value)) {}
  StoreError(Invalid value) : value_(std::move(value)) {}
  StoreError(Db value) : value_(std::move(value)) {}

  static StoreError not_found(std::string_view what) { return NotFound{std::string(what)}; }
  // `what` (one of the MISSING_ names), a blank and `key`.
  static StoreError not_found(std::string_view what, std::string_view key);
  static StoreError invalid(std::string text) { return Invalid{std::move(text)}; }
  // A refusal `text` made by the failure `cause`, which stays its own layers beneath it.
  static StoreError invalid(std::string text, base::Error cause) {
    return Invalid{std::move(text), std::move(cause)};
  }
  static StoreError db(DbError error) { return Db{std::move(error)}; }
  // The "no rows" database error of a query that had to find its row.
  static StoreError no_rows();

  const Variant& value() const { return value_; }
  template <class V> const V* get_if() const { return std::get_if<V>(&value_); }
  template <class V> bool is() const { return std::holds_alternative<V>(value_); }

  // The display text of the table above.
  std::string to_string() const;
  // The database failure beneath a `Db`, which is its cause; none for the other variants.
  const DbError* cause() const { return get_if<Db>() != nullptr ? &get_if<Db>()->error : nullptr; }

  // The general error, with this as its reason: the display text, with SQLite's message
  // beneath as its own layer for `Db`; for an `Invalid` with a cause, its text above the
  // cause's layers. Kinds: InvalidKey and Invalid are InvalidInput (an `Invalid` with a cause
  // has the cause's kind), AlreadyEnrolled AlreadyExists, NotFound NotFound, Db Busy for a
  // locked database and Io otherwise.
  base::Error to_error() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

private:
  Variant value_;
};

// The database failure beneath an error that carries a `Db` store failure; none otherwise.
const DbError* database_cause_of(const base::Error& error);

// The log line of a store failure that a device is answered with "control plane storage error";
// "{}" is the failure.
inline constexpr std::string_view REGISTRY_ERROR = "registry error: {}";

// The refusal that a device receives for a store failure: the store's refusals (InvalidKey,
// AlreadyEnrolled, NotFound, Invalid) pass on with their texts; a `Db` failure, or an error
// that carries no `StoreError`, is logged as a warning (target "quorvel_control::store") and
// answered `Internal` with "control plane storage error".
proto::ControlError to_control_error_passing_refusals(const base::Error& error);

// Any failure logged as above and answered `Internal` with "control plane storage error",
// refusals included, for steps whose every failure is the control plane's own.
proto::ControlError to_internal_control_error(const base::Error& error);

// The refusal for any failure: a refusal already decided (an error whose reason is a
// `proto::ControlError`) and the store's refusals pass with their texts; a database failure is
// logged and answered Internal "control plane storage error".
proto::ControlError store_error_to_control_error(const base::Error& error);

} // namespace quorvel::control

template <> struct fmt::formatter<quorvel::control::StoreError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quorvel::control::StoreError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
