#pragma once
// Bodies that pages hand to the dialog frame: the Access page's dialog for a new rule, around
// the page's own rule editor and button row, and the line of a website request's code. The
// frame draws the title and the 6 points under it.

#include "quorvel/desktop/dialogs/access_dialogs.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view ADD_RULE_DIALOG_ID = "add-rule";
// The editor scrolls once it is higher than the screen area less this, but is never given less
// than the least height.
inline constexpr float ADD_RULE_SCREEN_MARGIN = 180;
inline constexpr float ADD_RULE_LEAST_HEIGHT = 240;

inline constexpr std::string_view ITS_CODE = "Its code:";

// What the add-rule body hands its button row in this frame.
struct AddRuleRowState {
  // Enter answers the dialog: pressed with nothing focused while the save neither carries a
  // text nor runs.
  bool enter = false;
  // No save runs and the save carries no text.
  bool idle = false;
  // How many saves run.
  std::size_t busy = 0;
};

// The greatest height of the editor's area on a screen area `screen_height` high.
float add_rule_editor_height(float screen_height);

// The page's `editor` in a vertical scroll area as high as it needs up to
// add_rule_editor_height, 6 points, then the page's `row`. `save_text` is the text the page's
// save state carries, if any.
void draw_add_rule_body(float screen_height, const std::function<void()>& editor,
                        const std::optional<std::string>& save_text, std::size_t busy,
                        const std::function<void(const AddRuleRowState&)>& row);

// The body in the dialog "add-rule"; false once the person closed it.
bool show_add_rule_dialog(float screen_height, const std::function<void()>& editor,
                          const std::optional<std::string>& save_text, std::size_t busy,
                          const std::function<void(const AddRuleRowState&)>& row);

// "Its code:" in MUTED and under it `code` in bold monospace, drawn as it is (it comes from the
// website); an empty code still takes its line.
void draw_request_code_line(std::string_view code);

} // namespace quorvel::desktop
