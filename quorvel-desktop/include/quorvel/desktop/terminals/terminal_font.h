#pragma once
// The terminals' font size and terminals.toml, the one setting of the Terminals page that
// outlives the app: read once at start, stepped with Ctrl and +, - or 0, written whole after
// every step by one writer off the window thread.

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr float DEFAULT_TERMINAL_FONT_SIZE = 13.5f;
inline constexpr float MIN_TERMINAL_FONT_SIZE = 8.0f;
inline constexpr float MAX_TERMINAL_FONT_SIZE = 28.0f;
inline constexpr std::string_view TERMINALS_FILE = "terminals.toml";

// The `font_size` of terminals.toml in `settings_folder` when it is a number from 8 to 28; else
// (no file, not TOML, no such number, out of range) the default. Nothing is reported.
float read_terminal_font_size(const std::filesystem::path& settings_folder);

// The size after a step: back to the default for 0, else one point larger or smaller, held to
// 8..28.
float stepped_terminal_font_size(float size, std::int8_t step);

// terminals.toml's text: "font_size = 14.5" or "font_size = 28.0" and a line feed; refused for
// a size that is no finite number.
base::Result<std::string> serialize_terminal_settings(float size);

// Writes terminals.toml off the window thread. Sizes asked for while a write runs replace one
// another, and the newest is written whole once that write ends: an older size never lands
// after a newer one and no two writes meet in the file. The file keeps its old text when a
// write fails; nothing is reported.
class TerminalFontWriter {
public:
  TerminalFontWriter();
  // Asks for `size` to be written into `settings_folder` on `runtime`; never waits.
  void write(const boost::asio::any_io_executor& runtime, std::filesystem::path settings_folder,
             float size);

private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

} // namespace quorvel::desktop
