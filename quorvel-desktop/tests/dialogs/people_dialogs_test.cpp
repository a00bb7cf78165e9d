/*
 * Drives the dialogs about people and machines with simulated mouse and keys, and checks both what
 * is painted and which flags the dialogs raise. Each test keeps the dialog's state outside the
 * lambda that DialogUi redraws, so the state lives on between frames and the test can change it
 * midway. The flags come in two kinds: some stay raised until their owner clears them, others are
 * written anew in each frame. For the second kind the checks run right after the click, or in a
 * callback handed to the input helper.
 */
#include "quorvel/desktop/dialogs/machine_dialogs.h"
#include "quorvel/desktop/dialogs/people_dialogs.h"

#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/palette.h"

#include "dialog_ui.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop::dialogs_test {
namespace {

// Whether something in `colour` (the spinner's arc) is painted right of `text`.
bool painted_right_of(const DialogUi& ui, const std::string& text, kit::Colour colour) {
  const auto drawn = ui.ui.find_text(text);
  // A text that is not on screen also gives false, so a true answer proves both that the text is
  // drawn and that the colour lies beyond its right edge.
  if (!drawn) {
    return false;
  }
  const std::vector<ImDrawVert> vertices = ui.ui.vertices_in(colour);
  return std::ranges::any_of(vertices,
                             [&](const ImDrawVert& each) { return each.pos.x > drawn->max.x; });
}

TEST(PeopleDialogs, AFreshInviteFormLastsSevenDaysAndCreateInviteSaysWhyItIsGreyed) {
  // Seven days of 24 * 60 * 60 = 86400 seconds make 604800.
  EXPECT_EQ(InviteDialog{}.lifetime_seconds, 604800u);
  struct Case {
    const char* what;
    bool enabled;
    bool busy;
    std::optional<std::string> reason;
    // The hover text, or none when the button takes the click.
    std::optional<std::string> hover;
  };
  const Case cases[] = {
      {"greyed without a reason", false, false, std::nullopt, "Creating the invite"},
      {"greyed with the form's reason", false, false, "Type an email address.",
       "Type an email address."},
      {"running", true, true, std::nullopt, "Creating the invite"},
      {"ready", true, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InviteDialog dialog{.enabled = c.enabled, .reason = c.reason, .busy = c.busy};
    bool open = true;
    DialogUi ui([&] {
      open = show_invite_dialog(dialog, "Invite another device of ada@example.com", [] {});
    });
    EXPECT_TRUE(ui.shows("Invite another device of ada@example.com"));
    EXPECT_NEAR(ui.dialog_width(), 500, 1);
    EXPECT_EQ(painted_right_of(ui, "Cancel", kit::ACCENT), c.busy) << "the spinner";
    ui.hover("Create invite");
    // The row without a hover text is the one where the button works, so only there nothing is
    // looked up.
    if (c.hover) {
      EXPECT_TRUE(ui.shows(*c.hover));
    }
    ui.click("Create invite");
    // The hover text doubles as the expected result: a row that has one explains why the button is
    // greyed, so the click must leave create false. Only the ready row, without a text, expects
    // true.
    EXPECT_EQ(dialog.create, !c.hover.has_value());
    EXPECT_FALSE(dialog.cancel);
    // Raised: it stays until the page takes it.
    ui.frame();
    EXPECT_EQ(dialog.create, !c.hover.has_value());
    ui.click("Cancel");
    EXPECT_TRUE(dialog.cancel);
    // The return value is assigned again by each drawn frame, so the check is handed to the helper
    // instead of being made once it has returned.
    ui.click_beside([&] { EXPECT_FALSE(open); });
  }
}

// Enter has to pass two conditions: no field holds the focus and the dialog is enabled. The second
// and third rows each break just one of them, so a failure points at the condition that was
// dropped.
TEST(PeopleDialogs, EnterCreatesTheInviteOnlyWhileNoFieldHasTheFocusAndItCan) {
  struct Case {
    const char* what;
    bool field_focused;
    bool enabled;
    bool creates;
  };
  const Case cases[] = {
      {"nothing focused", false, true, true},
      {"the email field focused", true, true, false},
      {"greyed", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InviteDialog dialog{.enabled = c.enabled};
    std::string email;
    bool focus = c.field_focused;
    DialogUi ui([&] {
      show_invite_dialog(dialog, "Invite a person", [&] {
        // SetKeyboardFocusHere acts on the next item, so it must come before the text field.
        // Clearing focus makes the request once; repeated in each frame, it would keep taking the
        // focus back.
        if (focus) {
          ImGui::SetKeyboardFocusHere();
          focus = false;
        }
        kit::add_text_field(email, "ann@example.com");
      });
    });
    ui.key(ImGuiKey_Enter);
    EXPECT_EQ(dialog.create, c.creates);
  }
}

// One dialog serves all three changes. confirm_person_dialog sets it up for the change, while the
// title is built separately from the change and the name, and is passed in when drawing.
TEST(PeopleDialogs, ARemovalAsksWithTheBinInRedAndARoleChangeWithThePrimaryButton) {
  struct Case {
    PersonChange change;
    const char* title;
    const char* label;
    bool bin;
  };
  // The name comes from the network: braces and percent signs in it are only text.
  const Case cases[] = {
      {PersonChange::Remove, "Remove ada {0} 100%?", "Remove person", true},
      {PersonChange::MakeAdmin, "Make ada {0} 100% an admin?", "Make admin", false},
      {PersonChange::MakeMember, "Make ada {0} 100% a member?", "Make member", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ConfirmPersonDialog dialog = confirm_person_dialog(c.change);
    const std::string title = confirm_person_title(c.change, "ada {0} 100%");
    EXPECT_EQ(title, c.title);
    bool open = true;
    DialogUi ui([&] { open = show_confirm_person_dialog(dialog, title, [] {}); });
    EXPECT_TRUE(ui.shows(c.title));
    EXPECT_NEAR(ui.dialog_width(), 460, 1);
    EXPECT_EQ(ui.colour_of(c.label), c.bin ? kit::RED : kit::ON_ACCENT);
    // The bin stands left of the label, in the label's red.
    const auto label = ui.ui.find_text(c.label);
    ASSERT_TRUE(label);
    const std::vector<ImDrawVert> red = ui.ui.vertices_in(kit::RED);
    // For a removal the label itself is red, so finding red is not enough. Only vertices more than
    // 4 pixels left of the label, and within 8 pixels above or below it, count as the bin.
    EXPECT_EQ(std::ranges::any_of(red,
                                  [&](const ImDrawVert& each) {
                                    return each.pos.x < label->min.x - 4 &&
                                           each.pos.y > label->min.y - 8 &&
                                           each.pos.y < label->max.y + 8;
                                  }),
              c.bin);
    // The click is read before another frame is drawn, since the next one sets confirm back to
    // false.
    ui.click(c.label);
    EXPECT_TRUE(dialog.confirm);
    ui.frame();
    EXPECT_FALSE(dialog.confirm) << "set each frame";
    ui.click("Cancel");
    EXPECT_TRUE(dialog.cancel);
    EXPECT_FALSE(dialog.confirm);
    // Enter counts as the same answer as the button. The flag lasts a single frame, so it is read
    // inside the callback.
    ui.key(ImGuiKey_Enter, [&] { EXPECT_TRUE(dialog.confirm); });

    // From here on the dialog is busy: neither the button nor Enter may confirm, yet a click
    // beside it still closes it. That closing shows in the return value alone and raises neither
    // flag.
    dialog.busy = true;
    ui.frame();
    EXPECT_TRUE(painted_right_of(ui, "Cancel", kit::ACCENT)) << "the spinner";
    ui.click(c.label);
    EXPECT_FALSE(dialog.confirm) << "greyed while busy";
    ui.key(ImGuiKey_Enter, [&] { EXPECT_FALSE(dialog.confirm); });
    ui.click_beside([&] { EXPECT_FALSE(open); });
    EXPECT_FALSE(dialog.confirm);
    EXPECT_FALSE(dialog.cancel);
  }
}

// The bytes count up from 0xa0, so they all differ and a shortened or reordered ID cannot pass for
// the whole one.
crypto::EndpointId own_id() {
  crypto::EndpointId::Array bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  return crypto::EndpointId(bytes);
}

TEST(MachineDialogs, AddByIdShowsBothCommandsAndTheSecondCopiesThisDevicesWholeId) {
  AddByIdDialog dialog{.own_id = own_id()};
  const std::string trust = "quorveld trust " + own_id().to_string();
  // Asserted first, because the clipboard check further down compares with this same text.
  ASSERT_EQ(trust_command(own_id()), trust);
  ASSERT_EQ(own_id().to_string().size(), 64u);
  bool open = true;
  DialogUi ui([&] { open = show_add_by_id_dialog(dialog); });
  EXPECT_TRUE(ui.shows("Add a machine by ID"));
  EXPECT_NEAR(ui.dialog_width(), 460, 1);
  EXPECT_TRUE(ui.shows("quorveld id"));
  EXPECT_TRUE(ui.shows("Name"));
  EXPECT_TRUE(ui.shows("web-1"));
  EXPECT_TRUE(ui.shows("Machine ID"));
  EXPECT_TRUE(ui.shows("64 characters"));
  EXPECT_FALSE(ui.shows("Cancel"));
  // The command boxes' fill with its outline, one box per command.
  EXPECT_TRUE(ui.ui.bounds_of(kit::BG));

  // The buttons at the boxes' right ends: the first copies the first command, the second the
  // whole second one, however it wraps.
  const float card_right = ui.ui.bounds_of(kit::MODAL_CARD_STROKE)->max.x;
  const float button_x = card_right - kit::MODAL_MARGIN - 10 - 14;
  const auto id_line = ui.ui.find_text("quorveld id");
  ASSERT_TRUE(id_line);
  const auto name = ui.ui.find_text("Name");
  ASSERT_TRUE(name);
  // Moving, pressing and releasing each get a frame of their own. ImGui works out what is hovered
  // from the position it sees in a frame, and a button normally reports its click on release.
  const auto click_at = [&](ImVec2 at) {
    ui.ui.move_mouse(at);
    ui.frame();
    ui.ui.press_mouse(true);
    ui.frame();
    ui.ui.press_mouse(false);
    ui.frame();
  };
  click_at(ImVec2(button_x, (id_line->min.y + id_line->max.y) / 2));
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), "quorveld id");
  // The second box sits between the first and the Name field.
  const float second_y = (id_line->max.y + name->min.y) / 2 + 4;
  click_at(ImVec2(button_x, second_y));
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), trust);
  EXPECT_TRUE(open);

  ui.click("Add");
  // The flag add belongs to the frame of the click: it is true right after it and false one frame
  // later.
  EXPECT_TRUE(dialog.add);
  ui.frame();
  EXPECT_FALSE(dialog.add);
  ui.click_beside([&] { EXPECT_FALSE(open); });
  EXPECT_FALSE(dialog.add);
  ui.key(ImGuiKey_Escape, [&] { EXPECT_FALSE(open); });
}

TEST(MachineDialogs, EnterAddsOnlyWhileNoFieldHasTheFocus) {
  for (const bool in_field : {false, true}) {
    SCOPED_TRACE(in_field ? "typing the machine's ID" : "nothing focused");
    AddByIdDialog dialog{.own_id = own_id()};
    DialogUi ui([&] { show_add_by_id_dialog(dialog); });
    if (in_field) {
      // The click lands on the field's placeholder text, which puts the focus into the machine ID
      // field.
      ui.click("64 characters");
    }
    bool added = false;
    // The value is copied out inside the callback, because a later frame would set add back to
    // false.
    ui.key(ImGuiKey_Enter, [&] { added = dialog.add; });
    EXPECT_EQ(added, !in_field);
  }
}

// Both pieces write into the same MachineSettingsChoices and never take anything back: show_logs
// stays true, and chosen_account keeps the last account clicked until another click replaces it.
// Clearing them is left to the caller. The account "%s {}" has to appear, in the hover text too,
// exactly as written.
TEST(MachineDialogs, ShowLogsRaisesItsFlagAndEachAccountButtonChoosesItsAccount) {
  MachineSettingsChoices choices{.machine = "nas", .accounts = {"root", "%s {}"}};
  DialogUi ui([&] {
    draw_show_logs_piece(choices);
    draw_terminal_as_piece(choices);
  });
  EXPECT_TRUE(ui.shows("What Quorvel's programs wrote there, to find out what went wrong."));
  EXPECT_EQ(ui.colour_of("What Quorvel's programs wrote there, to find out what went wrong."),
            kit::MUTED);
  EXPECT_EQ(ui.colour_of("Open a terminal as"), kit::MUTED);
  ui.click("Show logs");
  EXPECT_TRUE(choices.show_logs);
  ui.frame();
  EXPECT_TRUE(choices.show_logs) << "the row never clears it";

  ui.hover("%s {}");
  EXPECT_TRUE(ui.shows("A terminal on nas as %s {}, instead of what the machine chooses"));
  ui.click("%s {}");
  EXPECT_EQ(choices.chosen_account, std::optional<std::string>("%s {}"));
  ui.click("root");
  EXPECT_EQ(choices.chosen_account, std::optional<std::string>("root"));
  ui.frame();
  EXPECT_EQ(choices.chosen_account, std::optional<std::string>("root"));
}

// Here check is written anew in each frame, unlike show_logs. The piece only reads checking, so
// the test plays the part of the running check by setting and clearing it.
TEST(MachineDialogs, CheckTheConnectionIsGreyedAndSaysCheckingWhileACheckRuns) {
  MachineSettingsChoices choices{.machine = "nas"};
  DialogUi ui([&] { draw_connection_check_piece(choices); });
  EXPECT_FALSE(ui.shows("Checking…"));
  ui.click("Check the connection");
  EXPECT_TRUE(choices.check);
  ui.frame();
  EXPECT_FALSE(choices.check) << "set each frame";
  choices.checking = true;
  ui.frame();
  EXPECT_FALSE(ui.shows("Check the connection"));
  // The button is looked up by its changed label, and a click on it must not ask for a second
  // check.
  ui.click("Checking…");
  EXPECT_FALSE(choices.check);
  choices.checking = false;
  ui.frame();
  EXPECT_TRUE(ui.shows("Check the connection"));
}

} // namespace
} // namespace quorvel::desktop::dialogs_test
