/*
 * Turns OpenSSL's per-thread error queue into one error value. The loop takes entries oldest
 * first: the first becomes the base error and carries the kind, and each later one is added to it
 * as context. Reading empties the queue, so a later failure does not report these entries again.
 */
#include "quorvel/crypto/openssl_error.h"

#include <openssl/err.h>

#include <fmt/format.h>

#include <optional>
#include <string>

namespace quorvel::crypto {
namespace {

std::string describe(unsigned long code, const char* data, int flags) {
  const char* library = ERR_lib_error_string(code);
  const char* reason = ERR_reason_error_string(code);
  std::string text = library != nullptr ? fmt::format("{}: ", library) : std::string();
  text += reason != nullptr ? std::string(reason) : fmt::format("reason {}", ERR_GET_REASON(code));
  // The flag marks the data as printable text; without it the bytes are not put in the message.
  if (data != nullptr && *data != '\0' && (flags & ERR_TXT_STRING) != 0) {
    text += fmt::format(" ({})", data);
  }
  return text;
}

} // namespace

base::Error openssl_error(base::ErrorKind kind) {
  std::optional<base::Error> error;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    std::string text = describe(code, data, flags);
    error = error ? std::move(*error).context("{}", text) : base::Error(std::move(text), kind);
  }
  if (!error) {
    return base::Error("OpenSSL gave no detail", kind);
  }
  return std::move(*error);
}

} // namespace quorvel::crypto
