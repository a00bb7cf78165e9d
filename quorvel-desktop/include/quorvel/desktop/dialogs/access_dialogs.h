#pragma once
// The button rows of the dialogs that add and remove access rules, remove port rules and open a
// forwarded port. The Access and Ports pages draw the bodies (the form, the rule in words) and
// act on the requests the rows write into the records, right after the dialog was drawn.
//
// Each function returns false when the person closed the dialog (Escape, a click beside it);
// the page then drops the record. Such a close raises no request.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view ADD_RULE_ID = "add-rule";
inline constexpr std::string_view ADD_RULE_TITLE = "Add an access rule";
inline constexpr float ADD_RULE_WIDTH = 540;
inline constexpr std::string_view SAVE_RULE = "Save rule";

inline constexpr std::string_view REMOVE_RULE_ID = "remove-rule";
inline constexpr std::string_view REMOVE_PORT_RULE_ID = "remove-port-rule";
inline constexpr std::string_view REMOVE_RULE_TITLE = "Remove this rule?";
inline constexpr float REMOVE_RULE_WIDTH = 500;
inline constexpr std::string_view REMOVE_RULE = "Remove rule";

inline constexpr std::string_view OPEN_PORT_ID = "open-port";
inline constexpr std::string_view OPEN_PORT_TITLE = "Open a port";
inline constexpr float OPEN_PORT_WIDTH = 460;
inline constexpr std::string_view OPEN = "Open";

struct AddRuleDialog {
  // Whether the form makes a rule that may be saved now.
  bool enabled = false;
  // What is wrong with the form, such as "Choose what the rule allows".
  std::optional<std::string> problem;
  bool busy = false;
  // Raised: a body that raised it keeps it.
  bool save = false;
  bool cancel = false;
};

// "Save rule", enabled by the record; while greyed its hover tells the problem, or "Saving"
// without one. Its click raises save; "Cancel" sets cancel; a spinner follows while busy.
bool show_add_rule_dialog(AddRuleDialog& dialog, const std::function<void()>& body);

struct RemoveRuleDialog {
  bool busy = false;
  bool remove = false;
  bool cancel = false;
};

// "Remove rule" (danger, the bin), enabled unless busy, sets remove; "Cancel" sets cancel; a
// spinner follows while busy. The two dialogs differ only in their id: an access rule and a
// port rule are removed alike.
bool show_remove_rule_dialog(RemoveRuleDialog& dialog, const std::function<void()>& body);
bool show_remove_port_rule_dialog(RemoveRuleDialog& dialog, const std::function<void()>& body);

struct OpenPortDialog {
  // What is wrong with the form; none: the port may be opened.
  std::optional<std::string> problem;
  // The form's "Port" field as typed.
  std::string port;
  // Raised: a body that raised it keeps it.
  bool open = false;
  bool cancel = false;
};

// "Open", enabled while the form has no problem (greyed, its hover tells the problem); its
// click, or Enter while nothing is focused and the form has no problem, raises open. "Cancel"
// sets cancel. Under the row the problem shows in AMBER once the port field holds more than
// white space: a form not yet typed into is not scolded.
bool show_open_port_dialog(OpenPortDialog& dialog, const std::function<void()>& body);

} // namespace quorvel::desktop
