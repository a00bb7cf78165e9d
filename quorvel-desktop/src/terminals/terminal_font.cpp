#include "quorvel/desktop/terminals/terminal_font.h"

#include "state_files/toml_file.h"

#include "quorvel/desktop/state_files/settings_file.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel::desktop {

float read_terminal_font_size(const std::filesystem::path& settings_folder) {
  const base::Result<std::string> text = read_settings_text(settings_folder / TERMINALS_FILE);
  if (!text) {
    return DEFAULT_TERMINAL_FONT_SIZE;
  }
  const base::Result<toml::table> document = parse_toml(*text);
  if (!document) {
    return DEFAULT_TERMINAL_FONT_SIZE;
  }
  const toml::node* size = document->get("font_size");
  if (size == nullptr || !(size->is_floating_point() || size->is_integer())) {
    return DEFAULT_TERMINAL_FONT_SIZE;
  }
  const double value = size->value<double>().value_or(DEFAULT_TERMINAL_FONT_SIZE);
  // Out of range is replaced, not clamped; a NaN fails both comparisons.
  if (!(value >= MIN_TERMINAL_FONT_SIZE && value <= MAX_TERMINAL_FONT_SIZE)) {
    return DEFAULT_TERMINAL_FONT_SIZE;
  }
  return static_cast<float>(value);
}

float stepped_terminal_font_size(float size, std::int8_t step) {
  const float stepped = step == 0 ? DEFAULT_TERMINAL_FONT_SIZE : size + static_cast<float>(step);
  return std::clamp(stepped, MIN_TERMINAL_FONT_SIZE, MAX_TERMINAL_FONT_SIZE);
}

base::Result<std::string> serialize_terminal_settings(float size) {
  if (!std::isfinite(size)) {
    return base::Error(fmt::format("the font size {} is no number to write", size));
  }
  std::string number = fmt::format("{}", size);
  // A TOML float: a whole number keeps a ".0".
  if (number.find_first_of(".e") == std::string::npos) {
    number += ".0";
  }
  return fmt::format("font_size = {}\n", number);
}

struct TerminalFontWriter::Shared {
  struct Wanted {
    std::filesystem::path folder;
    std::string text;
  };
  std::mutex mutex;
  // Guarded by mutex: the newest text not yet taken, and whether a write task runs.
  std::optional<Wanted> newest;
  bool writing = false;
};

TerminalFontWriter::TerminalFontWriter() : shared_(std::make_shared<Shared>()) {}

void TerminalFontWriter::write(const boost::asio::any_io_executor& runtime,
                               std::filesystem::path settings_folder, float size) {
  base::Result<std::string> text = serialize_terminal_settings(size);
  if (!text) {
    return;
  }
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->newest = Shared::Wanted{std::move(settings_folder), std::move(*text)};
    if (std::exchange(shared_->writing, true)) {
      return;
    }
  }
  boost::asio::post(runtime, [shared = shared_] {
    for (;;) {
      std::optional<Shared::Wanted> wanted;
      {
        const std::lock_guard lock(shared->mutex);
        wanted = std::exchange(shared->newest, std::nullopt);
        if (!wanted) {
          shared->writing = false;
          return;
        }
      }
      // The file holds nothing else to keep aside: whatever it held is replaced.
      (void)replace_settings_file(wanted->folder, TERMINALS_FILE, TERMINALS_FILE, wanted->text,
                                  [](const std::filesystem::path&) { return true; });
    }
  });
}

} // namespace quorvel::desktop
