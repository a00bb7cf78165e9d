#pragma once
// The pieces of signing in to a network that the session's sign-in flow uses: the loopback
// return address in the sign-in address, the `state` value of the request with which the
// browser comes back, opening the sign-in page, and what the window shows meanwhile.

#include "quorvel/proto/control_reply.h"

#include "quorvel/base/error.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::mesh {

// "{}" is the text as given.
inline constexpr std::string_view NOT_A_WEB_ADDRESS = "not a web address: {}";
inline constexpr std::string_view SIGN_IN_ADDRESS = "the sign-in address";
inline constexpr std::string_view STARTING_THE_BROWSER = "starting the browser";

// What the window shows while a sign-in runs.
struct SignInPrompt {
  // Where to sign in.
  std::string link;
  // What to enter there; empty when the link is all it takes.
  std::string code;

  friend bool operator==(const SignInPrompt&, const SignInPrompt&) = default;
};
struct SignInFailed {
  // The failure with its causes.
  std::string message;

  friend bool operator==(const SignInFailed&, const SignInFailed&) = default;
};
// Nothing to show (std::monostate), a prompt, or the failure.
using SignInState = std::variant<std::monostate, SignInPrompt, SignInFailed>;

// The sign-in's state that the window reads; each write replaces the one before.
class SignInStatus {
public:
  SignInState get() const;
  void set(SignInState state);

private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  SignInState state_;
};

// `address` with "redirect_uri=" and the form-encoded `return_address` after "&" when it has a
// "?" anywhere, else after "?".
std::string add_redirect_uri_param(std::string_view address, std::string_view return_address);

// The value of the first `state` pair of the query of `target` (a request's path and query),
// form-decoded; none without a query or such a pair.
std::optional<std::string> read_callback_state_param(std::string_view target);

// Opens an http or https `address` in the person's browser without waiting for it. Refusals:
// the parser's message under `SIGN_IN_ADDRESS` for what is no URL, `NOT_A_WEB_ADDRESS` for
// another scheme, both before anything starts; a browser that cannot start fails under
// `STARTING_THE_BROWSER`.
base::Result<void> open_sign_in_page_in_browser(std::string_view address);

// The prompt with the answer's complete link when it has one (else its link) and its code.
void publish_login_prompt(SignInStatus& status, const proto::ControlReply::LoginPrompt& prompt);
// The prompt with `link` and no code.
void publish_login_link(SignInStatus& status, std::string link);
// The failure with its whole chain of causes.
void publish_login_failure(SignInStatus& status, const base::Error& error);

} // namespace quorvel::mesh
