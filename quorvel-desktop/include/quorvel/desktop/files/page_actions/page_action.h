#pragma once
// What the person asked for on the Files page during one frame. Whatever notices a click, a
// menu entry, a double click or a key appends a `PageAction` to the frame's list instead of
// acting on the spot; after the frame the page applies the list in order, so every way of
// asking for one thing goes through the same checks and drawing has no other effects.

#include "quorvel/desktop/files/paths/entry_order.h"

#include "quorvel/crypto/endpoint_id.h"

#include <string>
#include <variant>
#include <vector>

namespace quorvel::desktop::files {

namespace page_action {
// The machine picker chose a machine.
struct ChooseMachine {
  std::string name;
  // Carried with the choice; the page does not use it.
  std::string second_text;
  crypto::EndpointId endpoint_id;
  friend bool operator==(const ChooseMachine&, const ChooseMachine&) = default;
};
// A folder of the trail.
struct GoTo {
  std::string path;
  friend bool operator==(const GoTo&, const GoTo&) = default;
};
// What was typed into the path field, not yet resolved.
struct GoToTyped {
  std::string typed;
  friend bool operator==(const GoToTyped&, const GoToTyped&) = default;
};
struct Back {
  friend bool operator==(const Back&, const Back&) = default;
};
struct Forward {
  friend bool operator==(const Forward&, const Forward&) = default;
};
struct Up {
  friend bool operator==(const Up&, const Up&) = default;
};
struct Refresh {
  friend bool operator==(const Refresh&, const Refresh&) = default;
};
struct OpenSelected {
  friend bool operator==(const OpenSelected&, const OpenSelected&) = default;
};
struct OpenAsText {
  friend bool operator==(const OpenAsText&, const OpenAsText&) = default;
};
struct Download {
  friend bool operator==(const Download&, const Download&) = default;
};
struct Upload {
  friend bool operator==(const Upload&, const Upload&) = default;
};
// A new folder, or else a new text file.
struct Create {
  bool folder = false;
  friend bool operator==(const Create&, const Create&) = default;
};
struct Rename {
  friend bool operator==(const Rename&, const Rename&) = default;
};
struct Move {
  friend bool operator==(const Move&, const Move&) = default;
};
struct Delete {
  friend bool operator==(const Delete&, const Delete&) = default;
};
struct SortBy {
  SortColumn column = SortColumn::Name;
  friend bool operator==(const SortBy&, const SortBy&) = default;
};
struct ToggleHidden {
  friend bool operator==(const ToggleHidden&, const ToggleHidden&) = default;
};
// Build the visible order again, after the filter changed.
struct Reapply {
  friend bool operator==(const Reapply&, const Reapply&) = default;
};
struct AdminMode {
  bool on = false;
  friend bool operator==(const AdminMode&, const AdminMode&) = default;
};
} // namespace page_action

using PageAction =
    std::variant<page_action::ChooseMachine, page_action::GoTo, page_action::GoToTyped,
                 page_action::Back, page_action::Forward, page_action::Up, page_action::Refresh,
                 page_action::OpenSelected, page_action::OpenAsText, page_action::Download,
                 page_action::Upload, page_action::Create, page_action::Rename, page_action::Move,
                 page_action::Delete, page_action::SortBy, page_action::ToggleHidden,
                 page_action::Reapply, page_action::AdminMode>;

// The actions of one frame, in the order they were asked for: parts append, nothing removes or
// reorders them before the page applies the list and empties it.
using PageActions = std::vector<PageAction>;

} // namespace quorvel::desktop::files
