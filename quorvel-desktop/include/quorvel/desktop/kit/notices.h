#pragma once
// How pages show failures: the red note of an error a page keeps, and the amber notice that a
// background load failed, with "Try again".

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr std::string_view RETRY_LOAD = "Try again";
// "{}" are what was loaded and, when older data is still shown, OUT_OF_DATE.
inline constexpr std::string_view COULD_NOT_LOAD = "Could not load {}.{}";
inline constexpr std::string_view OUT_OF_DATE = " What you see may be out of date.";

// An error as a page keeps it: its message and detail.
struct ShownError {
  std::string message;
  std::string detail;
};

// Nothing without an error; else the error as a sentence in a red note.
void show_error_note(const std::optional<ShownError>& error);

// What a page's background loader knows of its last attempt.
struct LoadAttempt {
  bool has_data = false;            // older data is still shown
  std::optional<std::string> error; // the last attempt failed with this
};

// The notice's message for `what` ("the list of people").
std::string stale_notice_text(std::string_view what, bool has_data);

// Draws the notice when the last attempt failed and returns true; a click on "Try again" sets
// `reload`. Draws nothing and returns false otherwise.
bool show_stale_notice(std::string_view what, const LoadAttempt& attempt, bool& reload);
// The same notice with a message of the page's own and the error on hover.
void show_notice_with_retry(const std::string& message, const std::string& error, bool& reload);

} // namespace quorvel::desktop::kit
