#pragma once
// A settings file of the app's state folder, written whole after each change. A file there that
// does not read is kept under another name before the first write replaces it, so that nothing
// it still holds is lost without a trace.

#include "quorvel/base/error.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

// The text of the file at `path`. Refused with the read's own error, or (kind InvalidData) with
// "the file is not UTF-8 text", both in the context "reading <path>".
base::Result<std::string> read_settings_text(const std::filesystem::path& path);

// The settings file at `path` as `parse` reads its text: refused as `read_settings_text` refuses,
// or with `parse`'s refusal in the context "parsing <path>".
template <class T>
base::Result<T>
read_settings_file(const std::filesystem::path& path,
                   const std::function<base::Result<T>(std::string_view text)>& parse) {
  auto text = read_settings_text(path);
  if (!text) {
    return std::move(text.error());
  }
  return parse(*text).context("parsing {}", path.string());
}

// Replaces `folder`/`name` with `text`, making the folder when it is missing. A file there that
// `reads` refuses is first renamed to `folder`/`damaged_name`. A failure leaves the previous
// file in place.
base::Result<void>
replace_settings_file(const std::filesystem::path& folder, std::string_view name,
                      std::string_view damaged_name, std::string_view text,
                      const std::function<bool(const std::filesystem::path&)>& reads);

} // namespace quorvel::desktop
