/*
 * Drives the rule, port and activity dialogs through DialogUi, which redraws a dialog from a
 * lambda and acts on its buttons by their labels. The dialog structs carry state in, such as busy
 * or a problem, and carry requests out, such as save, open, remove or cancel. Since the lambdas
 * hold the structs by reference, a test can change one between frames and see the next frame
 * follow. Remove and cancel requests last for one frame, so several tests copy them in a callback
 * passed to the click.
 */
#include "quorvel/desktop/dialogs/access_dialogs.h"
#include "quorvel/desktop/dialogs/activity_dialogs.h"

#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/palette.h"

#include "dialog_ui.h"

#include <gtest/gtest.h>

#include <imgui.h>

namespace quorvel::desktop::dialogs_test {
namespace {

// The spinner turns in ACCENT right of the last button; a primary button's fill lies left of it.
bool spinner_after(const DialogUi& ui, const std::string& last_button) {
  const auto accent = ui.ui.bounds_of(kit::ACCENT);
  const auto button = ui.ui.find_text(last_button);
  // False also when the button's text or anything in ACCENT is not found, so a false result alone
  // does not prove that the button was drawn. With a label ending at x 200, something in ACCENT
  // must reach past 216.
  return accent && button && accent->max.x > button->max.x + 16;
}

// The bin stands in the label's colour left of the label.
bool bin_before(const DialogUi& ui, const std::string& label) {
  const auto red = ui.ui.bounds_of(kit::RED);
  const auto text = ui.ui.find_text(label);
  // The label itself is red, so red starting at the text's own edge proves nothing. It has to
  // start more than 8 pixels further left to count as the bin.
  return red && text && red->min.x < text->min.x - 8;
}

TEST(AccessDialogs, SaveRuleTellsWhyItIsGreyedAndItsClickIsRaised) {
  struct Case {
    const char* what;
    std::optional<std::string> problem;
    bool busy;
    const char* hover;
  };
  // The reason shown on hover is the problem when there is one. While busy without a problem it is
  // "Saving".
  const Case cases[] = {
      {"nothing allowed", "Choose what the rule allows", false, "Choose what the rule allows"},
      {"a rule already there", "This rule already exists", false, "This rule already exists"},
      {"saving", std::nullopt, true, "Saving"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddRuleDialog dialog{.enabled = false, .problem = c.problem, .busy = c.busy};
    DialogUi ui([&] { show_add_rule_dialog(dialog, [] {}); });
    EXPECT_TRUE(ui.shows("Add an access rule"));
    EXPECT_NEAR(ui.dialog_width(), 540, 1);
    EXPECT_EQ(spinner_after(ui, "Cancel"), c.busy);
    // Checked before the hover, so that the text found afterwards must come from hovering the
    // greyed button.
    EXPECT_FALSE(ui.shows(c.hover));
    ui.hover("Save rule");
    EXPECT_TRUE(ui.shows(c.hover));
    ui.click("Save rule");
    EXPECT_FALSE(dialog.save);
    ui.click("Cancel");
    EXPECT_TRUE(dialog.cancel);
  }
  // Raised: the body's request stays, a click raises it, and Cancel is set afresh each frame.
  AddRuleDialog dialog{.enabled = true, .save = true};
  DialogUi ui([&] { show_add_rule_dialog(dialog, [] {}); });
  EXPECT_TRUE(dialog.save);
  // Cleared by hand because drawing leaves save alone; only then does a true value below prove
  // that the click raised it.
  dialog.save = false;
  ui.click("Save rule");
  EXPECT_TRUE(dialog.save);
  ui.frame();
  EXPECT_TRUE(dialog.save);
  EXPECT_FALSE(dialog.cancel);
}

TEST(AccessDialogs, AnAccessRuleAndAPortRuleAreRemovedAlike) {
  using Show = bool (*)(RemoveRuleDialog&, const std::function<void()>&);
  struct Case {
    const char* what;
    Show show;
  };
  const Case cases[] = {{"access rule", &show_remove_rule_dialog},
                        {"port rule", &show_remove_port_rule_dialog}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveRuleDialog dialog;
    DialogUi ui([&] { c.show(dialog, [] {}); });
    EXPECT_TRUE(ui.shows("Remove this rule?"));
    EXPECT_NEAR(ui.dialog_width(), 500, 1);
    EXPECT_EQ(ui.colour_of("Remove rule"), kit::RED);
    EXPECT_TRUE(bin_before(ui, "Remove rule"));
    EXPECT_FALSE(spinner_after(ui, "Cancel"));
    bool removed = false;
    ui.click("Remove rule", [&] { removed = dialog.remove; });
    EXPECT_TRUE(removed);
    ui.frame();
    EXPECT_FALSE(dialog.remove) << "set afresh on the next frame";
    EXPECT_FALSE(dialog.cancel);

    dialog.busy = true;
    ui.frame();
    EXPECT_TRUE(spinner_after(ui, "Cancel"));
    // The variable is still true from the first click, so false here also shows that the callback
    // ran and read the flag.
    ui.click("Remove rule", [&] { removed = dialog.remove; });
    EXPECT_FALSE(removed) << "greyed while busy";
    bool cancelled = false;
    ui.click("Cancel", [&] { cancelled = dialog.cancel; });
    EXPECT_TRUE(cancelled) << "Cancel stays usable while busy";
  }
}

TEST(AccessDialogs, OpenWarnsUnderTheRowOnlyOnceThePortHoldsSomething) {
  struct Case {
    const char* port;
    std::optional<std::string> problem;
    bool warns;
  };
  // The test supplies the problem; the dialog decides whether to show it. A port of only spaces or
  // tabs counts as not yet filled in, so its problem stays hidden, while " 0 " holds a character
  // and warns.
  const Case cases[] = {
      {"", "Enter the port", false},
      {"   ", "Enter the port", false},
      {" \t", "Enter the port", false},
      {"99999", "A port is a number from 1 to 65535", true},
      {" 0 ", "A port is a number from 1 to 65535", true},
      {"8080", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "'" << c.port << "'");
    OpenPortDialog dialog{.problem = c.problem, .port = c.port};
    DialogUi ui([&] { show_open_port_dialog(dialog, [] {}); });
    EXPECT_TRUE(ui.shows("Open a port"));
    EXPECT_NEAR(ui.dialog_width(), 460, 1);
    if (c.problem) {
      // Asked before anything points at Open, whose hover text would show the same words.
      EXPECT_EQ(ui.shows(*c.problem), c.warns);
      if (c.warns) {
        EXPECT_EQ(ui.colour_of(*c.problem), kit::AMBER);
        EXPECT_GT(ui.centre_of(*c.problem).y, ui.centre_of("Open").y + 16) << "under the row";
      }
    }
    ui.click("Open");
    // Open is refused for every problem, including those not shown under the row.
    EXPECT_EQ(dialog.open, !c.problem);
  }
}

TEST(AccessDialogs, OpenIsGreyedWithTheProblemAndEnterOpensOnlyAFormWithoutOne) {
  struct Case {
    const char* what;
    std::optional<std::string> problem;
    bool field_focused;
    bool opens;
  };
  const Case cases[] = {
      {"a good form", std::nullopt, false, true},
      {"a field keeps Enter", std::nullopt, true, false},
      {"a form with a problem", "Enter the port", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenPortDialog dialog{.problem = c.problem};
    // Lets the body ask for focus in one frame only. SetKeyboardFocusHere applies to the next
    // widget, so it has to come just before the text field.
    bool focus = c.field_focused;
    DialogUi ui([&] {
      show_open_port_dialog(dialog, [&] {
        if (focus) {
          ImGui::SetKeyboardFocusHere();
          focus = false;
        }
        kit::add_labeled_text_field("Port", dialog.port, "8080");
      });
    });
    ui.key(ImGuiKey_Enter);
    EXPECT_EQ(dialog.open, c.opens);
    if (c.problem) {
      ui.hover("Open");
      EXPECT_TRUE(ui.shows(*c.problem)) << "the greyed button tells why";
    }
  }
}

TEST(AccessDialogs, KeepingActivityShorterAsksWithTheNewTimeAndNoSpinner) {
  ConfirmKeepDialog dialog;
  DialogUi ui([&] { show_confirm_keep_dialog(dialog, "30 days", [] {}); });
  EXPECT_TRUE(ui.shows("Keep activity for 30 days?"));
  EXPECT_NEAR(ui.dialog_width(), 460, 1);
  EXPECT_EQ(ui.colour_of("Remove older activity"), kit::RED);
  EXPECT_TRUE(bin_before(ui, "Remove older activity"));
  // Stricter than spinner_after: nothing in ACCENT may be drawn anywhere in this dialog.
  EXPECT_FALSE(ui.ui.bounds_of(kit::ACCENT));
  bool removed = false;
  ui.click("Remove older activity", [&] { removed = dialog.remove; });
  EXPECT_TRUE(removed);
  bool cancelled = false;
  ui.click("Cancel", [&] {
    cancelled = dialog.cancel;
    // Still true from the click before, so reading it again shows that the remove request did not
    // carry over into Cancel.
    removed = dialog.remove;
  });
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(removed);
}

TEST(AccessDialogs, AClickBesideClosesEachDialogWithoutARequest) {
  // Enabled, so that a save could be raised at all and its absence means something.
  AddRuleDialog add{.enabled = true};
  RemoveRuleDialog rule;
  RemoveRuleDialog port_rule;
  OpenPortDialog open_port;
  ConfirmKeepDialog keep;
  // Reads the requests of all five dialogs, which live outside the loop, so a flag left set by an
  // earlier case fails the later ones too.
  const auto raised = [&] {
    return add.save || add.cancel || rule.remove || rule.cancel || port_rule.remove ||
           port_rule.cancel || open_port.open || open_port.cancel || keep.remove || keep.cancel;
  };
  struct Case {
    const char* what;
    std::function<bool()> show;
  };
  const Case cases[] = {
      {"add-rule",
       [&] {
         return show_add_rule_dialog(add, [] {});
       }},
      {"remove-rule",
       [&] {
         return show_remove_rule_dialog(rule, [] {});
       }},
      {"remove-port-rule",
       [&] {
         return show_remove_port_rule_dialog(port_rule, [] {});
       }},
      {"open-port",
       [&] {
         return show_open_port_dialog(open_port, [] {});
       }},
      {"confirm-keep",
       [&] {
         return show_confirm_keep_dialog(keep, "7 days", [] {});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool open = true;
    // The show functions return whether the dialog is still open, and the click beside must turn
    // that false.
    DialogUi ui([&] { open = c.show(); });
    ui.click_beside([&] {
      EXPECT_FALSE(open);
      EXPECT_FALSE(raised());
    });
    // Asked again once the click is over, in case a request was raised after the callback ran.
    EXPECT_FALSE(raised());
  }
}

} // namespace
} // namespace quorvel::desktop::dialogs_test
