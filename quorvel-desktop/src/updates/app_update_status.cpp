/*
 * Keeps the app's update status in one shared cell. set replaces it whole, while ask_to_update
 * tests and changes it in one locked step. A failure text goes through clean_status_text before it
 * is stored.
 */
#include "quorvel/desktop/updates/app_update_status.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/overloaded.h"

#include <utility>

namespace quorvel::desktop {

std::string clean_status_text(std::string_view text, std::size_t limit) {
  std::string clean;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t code = base::next_code_point(text, at);
    if (base::is_control(code)) {
      continue;
    }
    std::string character;
    base::append_code_point(character, code);
    // The limit counts bytes, and a character that would pass it is dropped whole: with a limit of
    // 4, "abc" before a two-byte character stays "abc".
    if (clean.size() + character.size() > limit) {
      break;
    }
    clean += character;
  }
  return clean;
}

UpdateStatus AppUpdateStatus::get() const {
  return cell_.current().value;
}

void AppUpdateStatus::set(UpdateStatus status) {
  cell_.set(std::move(status));
}

bool AppUpdateStatus::ask_to_update() {
  // Looked at and changed under the cell's lock: two asks never both begin a look.
  return cell_.update([](UpdateStatus& status) {
    // Cannot and the states of a running update fall to the catch-all: the status stays as it is
    // and the asker gets false.
    const bool idle = std::visit(base::Overloaded{
                                     [](const UpdateStatus::Ready&) { return true; },
                                     [](const UpdateStatus::Newest&) { return true; },
                                     [](const UpdateStatus::Failed&) { return true; },
                                     [](const auto&) { return false; },
                                 },
                                 status.value);
    if (idle) {
      status.value = UpdateStatus::Looking{};
    }
    return idle;
  });
}

void AppUpdateStatus::fail(std::string_view text) {
  set(UpdateStatus{UpdateStatus::Failed{clean_status_text(text, STATUS_TEXT_LIMIT)}});
}

} // namespace quorvel::desktop
