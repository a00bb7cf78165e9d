#include "quorvel/mesh/sign_in/sign_in.h"

#include "quorvel/base/hex.h"
#include "quorvel/sys/web_browser.h"

#include "rules/refusal.h"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url.hpp>

#include <cstddef>
#include <utility>

namespace quorvel::mesh {
namespace {

constexpr std::string_view UPPER_HEX = "0123456789ABCDEF";

bool stays_in_form(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

// The application/x-www-form-urlencoded byte serializer of the URL standard.
std::string form_encode(std::string_view text) {
  std::string encoded;
  encoded.reserve(text.size());
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (stays_in_form(c)) {
      encoded += byte;
    } else if (c == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += UPPER_HEX[c >> 4];
      encoded += UPPER_HEX[c & 0x0f];
    }
  }
  return encoded;
}

// A name or value of a form: "+" is a space, and a "%" with two hex digits the byte they
// give; a "%" without them stays as it is.
std::string form_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      decoded += ' ';
      continue;
    }
    if (c == '%' && i + 2 < text.size()) {
      const int high = base::hex_digit_value(text[i + 1]);
      const int low = base::hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    decoded += c;
  }
  return decoded;
}

} // namespace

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
  result += form_encode(return_address);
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
    if (form_decode(pair.substr(0, equals)) != "state") {
      continue;
    }
    return equals == std::string_view::npos ? std::string{} : form_decode(pair.substr(equals + 1));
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
