/*
 * Builds a plain-text mail message as one string: it rejects control characters, writes the
 * headers, then copies the body line by line with CRLF endings. A bad character or an overlong
 * line yields an InvalidInput error and no partial text.
 */
#include "sign_in/email/mail_message.h"

#include "quorvel/base/code_points.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace quorvel::control::detail {
namespace {

// RFC 5322's date in UTC; the names are English whatever the locale says.
std::string mail_date(std::chrono::system_clock::time_point date) {
  // Indexed straight from std::tm, where Sunday and January are both 0; years count from 1900, so
  // 124 prints as 2024.
  static constexpr std::array<std::string_view, 7> DAYS = {"Sun", "Mon", "Tue", "Wed",
                                                           "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> MONTHS = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", DAYS.at(utc.tm_wday), utc.tm_mday,
                     MONTHS.at(utc.tm_mon), utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                     utc.tm_sec);
}

bool has_ascii_only(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

base::Result<std::string> write_mail_message(const MailMessage& message,
                                             std::chrono::system_clock::time_point date,
                                             std::string_view id) {
  // The body may hold newlines and tabs, but the subject may hold neither, since a line break
  // there would start a new header.
  const bool bad_body = base::any_code_point(
      message.body, [](char32_t c) { return base::is_control(c) && c != U'\n' && c != U'\t'; });
  if (bad_body || base::any_code_point(message.subject, base::is_control)) {
    return base::Error(std::string(MAIL_CONTROL_CHARACTER), base::ErrorKind::InvalidInput);
  }
  // Without an "@", rfind gives npos, and adding 1 wraps to 0, so the whole address is used.
  const std::string_view domain =
      std::string_view(message.from.address).substr(message.from.address.rfind('@') + 1);
  std::string text;
  text += "From: " + header_form(message.from) + "\r\n";
  text += "To: " + header_form(message.to) + "\r\n";
  text += "Subject: " + message.subject + "\r\n";
  text += "Date: " + mail_date(date) + "\r\n";
  text += fmt::format("Message-ID: <{}@{}>\r\n", id, domain);
  text += "MIME-Version: 1.0\r\n";
  text += "Content-Type: text/plain; charset=utf-8\r\n";
  text += fmt::format("Content-Transfer-Encoding: {}\r\n",
                      has_ascii_only(message.body) ? "7bit" : "8bit");
  text += "\r\n";
  std::string_view body = message.body;
  while (!body.empty()) {
    // The last line may lack a newline, hence the cap at the body's size. The body "a\n\nb"
    // becomes "a\r\n\r\nb\r\n", and the limit counts bytes without the CRLF.
    const std::size_t end = std::min(body.find('\n'), body.size());
    if (end > MAX_MAIL_LINE_BYTES) {
      return base::Error::of_kind(base::ErrorKind::InvalidInput, fmt::runtime(MAIL_LINE_TOO_LONG),
                                  MAX_MAIL_LINE_BYTES);
    }
    text += body.substr(0, end);
    text += "\r\n";
    // Skips the newline too; the cap matters on an unterminated last line, where end + 1 would
    // pass the end of the view.
    body.remove_prefix(std::min(end + 1, body.size()));
  }
  return text;
}

} // namespace quorvel::control::detail
