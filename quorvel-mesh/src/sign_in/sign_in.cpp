#include "quorvel/mesh/sign_in/sign_in.h"

#include "form_text.h"

#include "quorvel/base/hex.h"
#include "quorvel/sys/web_browser.h"

#include "rules/refusal.h"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url.hpp>

#include <cstddef>
#include <utility>

namespace quorvel::mesh {

SignInState SignInStatus::get() const {
  std::lock_guard lock(mu_);
  return state_;
}

void SignInStatus::set(SignInState state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

std::string add_redirect_uri_param(std::string_view address, std::string_view return_address) {
  std::string result(address);
  result += address.find('?') != std::string_view::npos ? '&' : '?';
  result += "redirect_uri=";
  result += detail::form_encode(return_address);
  return result;
}

std::optional<std::string> read_callback_state_param(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    const std::size_t equals = pair.find('=');
    if (detail::form_decode(pair.substr(0, equals)) != "state") {
      continue;
    }
    return equals == std::string_view::npos ? std::string{}
                                            : detail::form_decode(pair.substr(equals + 1));
  }
  return std::nullopt;
}

base::Result<void> open_sign_in_page_in_browser(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) {
    return base::Error(parsed.error().message(), base::ErrorKind::InvalidInput)
        .context("{}", SIGN_IN_ADDRESS);
  }
  boost::urls::url url(*parsed);
  const boost::urls::scheme scheme = url.scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return detail::typed_refusal(NOT_A_WEB_ADDRESS, address);
  }
  url.normalize();
  // A web address names at least the root of its host.
  if (url.has_authority() && url.encoded_path().empty()) {
    url.set_path_absolute(true);
  }
  if (auto started = sys::open_in_web_browser(url.buffer()); !started) {
    return std::move(started.error()).context("{}", STARTING_THE_BROWSER);
  }
  return base::ok();
}

void publish_login_prompt(SignInStatus& status, const proto::ControlReply::LoginPrompt& prompt) {
  status.set(SignInPrompt{prompt.verification_uri_complete.value_or(prompt.verification_uri),
                          prompt.user_code});
}

void publish_login_link(SignInStatus& status, std::string link) {
  status.set(SignInPrompt{std::move(link), {}});
}

void publish_login_failure(SignInStatus& status, const base::Error& error) {
  status.set(SignInFailed{error.chain_text()});
}

} // namespace quorvel::mesh
