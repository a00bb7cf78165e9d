#pragma once
// A sentence as the window shows it, wrapped onto several painted lines: the painted texts in
// order, joined by the spaces at which they were broken.

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::who_decides_test {

// The colour of the first line of `sentence` when the frame painted it whole, else none.
inline std::optional<kit::Colour> wrapped_colour(const testing::HeadlessUi& ui,
                                                 const std::string& sentence) {
  const std::vector<testing::DrawnText> texts = ui.texts();
  for (std::size_t first = 0; first < texts.size(); ++first) {
    std::string joined;
    for (std::size_t last = first; last < texts.size(); ++last) {
      joined += last == first ? texts[last].text : " " + texts[last].text;
      if (joined == sentence) {
        return texts[first].colour;
      }
      if (joined.size() >= sentence.size() || !sentence.starts_with(joined)) {
        break;
      }
    }
  }
  return std::nullopt;
}

inline bool shows_wrapped(const testing::HeadlessUi& ui, const std::string& sentence) {
  return wrapped_colour(ui, sentence).has_value();
}

} // namespace quorvel::desktop::who_decides_test
