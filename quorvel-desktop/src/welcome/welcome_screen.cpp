/*
 * Draws the welcome screen and collects what the person asks for on it. The session phase picks
 * both the content of the card and the links in the footer, while `WelcomeState` keeps typed text,
 * the chosen form and the focused field from frame to frame. Drawing carries out nothing itself:
 * clicks fill a `WelcomeAsked`, which `apply_welcome_asked` afterwards turns into app commands, a
 * copied text or an opened page.
 */
#include "quorvel/desktop/welcome/welcome_screen.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/tray/tray_icon_picture.h"

#include "quorvel/mesh/rules/check_code.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/base/overloaded.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace quorvel::desktop {
namespace {

constexpr float COLUMN_WIDTH = 460;
constexpr float CARD_MARGIN = 16;
constexpr float SPINNER_SIZE = 16;
// These numbers are compared with `welcome.focus` to notice a change of form, so they must differ
// from each other and from `NO_WELCOME_FIELD`.
constexpr std::uint8_t EMAIL_FIELD = 0;
constexpr std::uint8_t CODE_FIELD = 1;
constexpr std::uint8_t TICKET_FIELD = 2;
constexpr kit::Colour AMBER = kit::opaque(240, 191, 108);

void space(float points) {
  ImGui::Dummy(ImVec2(0, points));
}

// A frame in the notice's colour, faint, with the text in full colour.
void draw_notice(std::string_view text, kit::Colour colour) {
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  // The height of the frame is known only after the text has wrapped, so the text is drawn first
  // on channel 1 and the frame later on channel 0, which the merge puts underneath.
  ImDrawListSplitter layers;
  layers.Split(&painter, 2);
  layers.SetCurrentChannel(&painter, 1);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(top.x + 12, top.y + 8));
  // The cursor already stands 12 in from the left, so taking off 24 leaves 12 free on the right as
  // well: a notice 400 wide wraps its text at 376.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 24);
  kit::add_colored_label(text, colour);
  ImGui::PopTextWrapPos();
  const ImVec2 bottom(top.x + width, ImGui::GetItemRectMax().y + 8);
  layers.SetCurrentChannel(&painter, 0);
  kit::Colour faint = colour;
  faint.a = 36;
  painter.AddRectFilled(top, bottom, kit::to_imgui(faint), 7);
  layers.Merge(&painter);
  ImGui::SetCursorScreenPos(ImVec2(top.x, bottom.y));
  // Moving the cursor alone does not enlarge the surrounding layout; an item, even one of no
  // height, has to follow it.
  ImGui::Dummy(ImVec2(width, 0));
}

void waiting_row(std::string_view text) {
  kit::add_spinner(SPINNER_SIZE, kit::ACCENT);
  ImGui::SameLine();
  kit::add_muted_text(text);
}

// Gives the field the keyboard focus the first time its form is drawn after another one.
void focus_once(WelcomeState& welcome, std::uint8_t field) {
  if (welcome.focus != field) {
    // Acts on the next item, so the call must stand directly before the field. Repeating it in
    // each frame would pull the focus back whenever the person left the field.
    ImGui::SetKeyboardFocusHere();
    welcome.focus = field;
  }
}

// The field just drawn was left with Enter, or the keypad's Enter, in this frame.
bool submitted_with_enter() {
  // Looks at the last item, so it must be called before anything else is drawn after the field.
  // Both tests are needed: a field can also be left by a click, and Enter can be pressed while it
  // is not in use.
  return kit::page_takes_keys() && ImGui::IsItemDeactivated() &&
         (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
          ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false));
}

void draw_email_form(WelcomeState& welcome, std::string_view heading, WelcomeAsked& asked) {
  kit::add_heading(heading);
  focus_once(welcome, EMAIL_FIELD);
  kit::add_labeled_text_field("Email address", welcome.email, "ann@example.com");
  // Read before the spacing below, whose dummy would become the last item.
  const bool enter = submitted_with_enter();
  space(4);
  const std::string_view trimmed = proto::trim_white_space(welcome.email);
  const bool valid = trimmed.find('@') != std::string_view::npos;
  const bool clicked =
      kit::add_enabled_button(valid, kit::NO_ICON, "Email me a code", kit::PRIMARY_BUTTON).clicked;
  if (valid && (clicked || enter)) {
    // A code typed for an earlier email must not be waiting in the field when the code form opens.
    welcome.code.clear();
    asked.commands.push_back(command::EmailSignIn{std::string(trimmed)});
  }
  space(2);
  kit::add_muted_text("No password. We send you a code, and this computer is added to your "
                      "account.");
}

void draw_ticket_form(WelcomeState& welcome, WelcomeAsked& asked) {
  focus_once(welcome, TICKET_FIELD);
  kit::add_labeled_text_field("Invite or sign-in ticket", welcome.ticket, "qvj\u2026");
  const bool enter = submitted_with_enter();
  space(4);
  // Trimming serves only to tell whether anything was typed; the command carries the ticket as it
  // stands in the field.
  const bool filled = !proto::trim_white_space(welcome.ticket).empty();
  const bool clicked =
      kit::add_enabled_button(filled, kit::NO_ICON, "Join network", kit::PRIMARY_BUTTON).clicked;
  if (filled && (clicked || enter)) {
    // The ticket stays in the field: after a failure the person corrects it or tries again.
    asked.commands.push_back(command::JoinWithTicket{welcome.ticket});
  }
  space(2);
  kit::add_muted_text(welcome.email_sign_in
                          ? "Someone who administers a network can make you an invite."
                          : "Ask an admin for an invite, or create your own network with "
                            "quorvel-control.");
}

void draw_sign_in_prompt(const SessionPhase::SignInPrompt& prompt, WelcomeAsked& asked) {
  // The code decides between two ways to sign in: with one, the person opens the page and types it
  // there; without one, the page only needs opening again if it was lost.
  if (!prompt.code.empty()) {
    kit::add_heading("Sign in to join");
    kit::add_muted_text("Open the sign-in page in your browser and enter this code.");
    space(6);
    const kit::LaidOutText code = kit::layout_elided_text(
        prompt.code, {kit::FontFamily::Monospace, 26.0f}, kit::ACCENT, FLT_MAX);
    kit::paint_text(*ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(), code);
    // Painting to the draw list does not move the cursor, so the dummy reserves the space of the
    // code and lets the copy button sit beside it. The width limit of FLT_MAX above keeps the code
    // from being cut short.
    ImGui::Dummy(code.size);
    ImGui::SameLine();
    if (kit::add_icon_button(kit::IconKind::Copy, "Copy the code").clicked) {
      asked.copy_text = prompt.code;
    }
    space(6);
    if (kit::add_filled_button(kit::NO_ICON, "Open the sign-in page", kit::PRIMARY_BUTTON)
            .clicked) {
      asked.open_address = prompt.address;
    }
  } else {
    kit::add_heading("Sign in in your browser");
    kit::add_muted_text("Quorvel opened your organisation's sign-in page in your browser. On a "
                        "work computer it may sign you in by itself. This screen continues once "
                        "you are signed in.");
    space(6);
    if (kit::add_filled_button(kit::NO_ICON, "Open the page again", kit::SECONDARY_BUTTON)
            .clicked) {
      asked.open_address = prompt.address;
    }
  }
  ImGui::SameLine();
  waiting_row("Waiting for you");
}

void draw_email_code(WelcomeState& welcome, const SessionPhase::EmailCode& sent,
                     WelcomeAsked& asked) {
  kit::add_heading("Check your email");
  kit::add_muted_text("We sent a code to " + sent.email +
                      ". It works for 10 minutes. Look in the spam folder too.");
  if (sent.error) {
    draw_notice(kit::make_sentence(*sent.error), kit::RED);
  }
  focus_once(welcome, CODE_FIELD);
  kit::add_labeled_text_field("Code", welcome.code, "1234 5678");
  const bool enter = submitted_with_enter();
  space(4);
  const bool ready = is_whole_sign_in_code(welcome.code);
  const bool clicked =
      kit::add_enabled_button(ready, kit::NO_ICON, "Sign in", kit::PRIMARY_BUTTON).clicked;
  if (ready && (clicked || enter)) {
    // Taking the code out empties the field, which disables the button, so the same code is not
    // sent again in the next frame.
    asked.commands.push_back(command::EmailCode{std::exchange(welcome.code, {})});
  }
  ImGui::SameLine();
  if (kit::add_filled_button(kit::NO_ICON, "Send a new code", kit::SECONDARY_BUTTON).clicked) {
    welcome.code.clear();
    // The new code goes to the address of the current phase, not to whatever the email field
    // holds.
    asked.commands.push_back(command::EmailSignIn{sent.email});
  }
}

// The check code is worked out from this device's own id, so it can be compared with the one shown
// on the approving computer. `reconnecting` changes only the waiting line.
void draw_approval(const WelcomeView& view, bool reconnecting) {
  kit::add_heading("Approve this computer");
  kit::add_muted_text("You are signed in. To keep your machines safe, open Quorvel on a computer "
                      "you already use, go to Machines and approve " +
                      view.session.device_name.value_or("") + ".");
  kit::add_muted_text("It must show this code there:");
  ImGui::SameLine(0, 6);
  const kit::LaidOutText code = kit::layout_elided_text(
      mesh::format_check_code(view.own_id.bytes()), kit::MONOSPACE_FONT, kit::ACCENT, FLT_MAX);
  kit::paint_text(*ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(), code);
  ImGui::Dummy(code.size);
  space(6);
  waiting_row(reconnecting ? "Trying to reach the network\u2026"
                           : "Waiting for your approval. This screen continues by itself.");
}

bool device_expired(const SessionState& session) {
  return session.this_device && session.this_device->status == proto::DeviceStatus::Expired;
}

void draw_welcome_phase(WelcomeState& welcome, const WelcomeView& view, WelcomeAsked& asked) {
  using Phase = SessionPhase;
  // The member phases differ only in the waiting line. An expired device gets a form to sign in
  // again; any other status is shown as waiting for approval.
  const auto draw_member = [&](bool reconnecting) {
    if (device_expired(view.session)) {
      draw_notice("This device was last signed in too long ago, so it has no access any more.",
                  AMBER);
      if (welcome.email_sign_in) {
        draw_email_form(welcome, "Sign in again", asked);
      } else {
        draw_ticket_form(welcome, asked);
      }
    } else {
      draw_approval(view, reconnecting);
    }
  };
  // The email form needs both the option to sign in by email and no choice for an invite; in all
  // other cases the ticket form is drawn.
  const auto draw_forms = [&] {
    if (welcome.email_sign_in && !welcome.invite_chosen) {
      draw_email_form(welcome,
                      welcome.set_up_here ? "Your email address" : "Create an account or sign in",
                      asked);
    } else {
      draw_ticket_form(welcome, asked);
    }
  };
  // There is no catch-all case, so a phase added to the variant does not compile until it is
  // handled here. The footer's visit works the same way.
  std::visit(base::Overloaded{
                 [&](const Phase::Joining&) {
                   // No field is drawn while joining. Forgetting the last one lets `focus_once`
                   // focus the field again, even when the same form comes back after a failure.
                   welcome.focus = NO_WELCOME_FIELD;
                   waiting_row("One moment\u2026");
                 },
                 [&](const Phase::SignInPrompt& prompt) { draw_sign_in_prompt(prompt, asked); },
                 [&](const Phase::EmailCode& sent) { draw_email_code(welcome, sent, asked); },
                 [&](const Phase::Connecting&) { draw_member(false); },
                 [&](const Phase::Connected&) { draw_member(false); },
                 [&](const Phase::Reconnecting&) { draw_member(true); },
                 [&](const Phase::MembershipEnded&) {
                   draw_notice("This device was removed from its network.", AMBER);
                   draw_forms();
                 },
                 [&](const Phase::JoinFailed& failed) {
                   draw_notice(kit::make_sentence(failed.failure), kit::RED);
                   draw_forms();
                 },
                 [&](const Phase::NotInNetwork&) {
                   if (welcome.set_up_here) {
                     kit::add_heading("Sign in to Quorvel as yourself");
                     kit::add_muted_text(
                         "Quorvel is already set up on this computer, but that gives you no "
                         "access. Sign in with your own account, or ask an admin for an invite.");
                     space(6);
                   }
                   draw_forms();
                 },
             },
             view.session.phase.value);
}

// A footer link, centred on its own line.
bool footer_link(std::string_view text, const char* tooltip = nullptr) {
  const float width = kit::measure_text(text, kit::ACCENT_TEXT_FONT).x;
  // A link 200 wide in a column of 460 moves right by 130. For a text wider than the column the
  // shift would be negative, and the max keeps the link at the left edge.
  ImGui::SetCursorPosX(
      std::max(ImGui::GetCursorPosX(),
               ImGui::GetCursorPosX() + (ImGui::GetContentRegionAvail().x - width) / 2));
  const bool clicked = kit::add_accent_text_button(text).clicked;
  if (tooltip != nullptr && ImGui::IsItemHovered()) {
    // The tooltip goes in as an argument, so a percent sign in it is not read as a format.
    ImGui::SetTooltip("%s", tooltip);
  }
  return clicked;
}

void draw_welcome_footer(WelcomeState& welcome, const WelcomeView& view, WelcomeAsked& asked) {
  using Phase = SessionPhase;
  // The typed code is cleared along with the command, so a later sign-in does not begin with an
  // old one.
  const auto start_over = [&] {
    if (footer_link("Start over")) {
      welcome.code.clear();
      asked.commands.push_back(command::StartOver{});
    }
  };
  const auto member_links = [&] {
    if (footer_link("All admins\u2019 devices are lost")) {
      asked.commands.push_back(command::AdminsLost{});
    }
    if (footer_link("Leave this network")) {
      asked.commands.push_back(command::LeaveNetwork{});
    }
  };
  const auto outside_links = [&] {
    // `footer_link` draws the link as well as reporting the click, so the condition has to stand
    // before it: the short circuit is what keeps the link off the screen.
    if (view.session.rules_file_present &&
        footer_link("Leave my old network for good",
                    "This computer still remembers who may change that network, so that nobody "
                    "can pretend to be it. Leave it to join another one.")) {
      asked.commands.push_back(command::LeaveNetwork{});
    }
    if (welcome.email_sign_in &&
        footer_link(welcome.invite_chosen ? "Sign in with my email address" : "I have an invite")) {
      // Flips between the email and the ticket form; the label above is chosen from the same flag,
      // so it names the form the click leads to.
      welcome.invite_chosen = !welcome.invite_chosen;
      asked.commands.push_back(command::StartOver{});
    }
    if ((!welcome.email_sign_in || welcome.invite_chosen) &&
        footer_link("Continue without a network")) {
      asked.commands.push_back(command::ShowPage{Page::Machines});
    }
  };
  std::visit(base::Overloaded{
                 [](const Phase::Joining&) {},
                 [&](const Phase::SignInPrompt&) { start_over(); },
                 [&](const Phase::EmailCode&) { start_over(); },
                 [&](const Phase::Connecting&) { member_links(); },
                 [&](const Phase::Connected&) { member_links(); },
                 [&](const Phase::Reconnecting&) { member_links(); },
                 [&](const Phase::NotInNetwork&) { outside_links(); },
                 [&](const Phase::JoinFailed&) { outside_links(); },
                 [&](const Phase::MembershipEnded&) { outside_links(); },
             },
             view.session.phase.value);
}

} // namespace

// Commands are queued first, in the order they were asked for, so a page that fails to open does
// not hold them up and only adds a toast. An empty `copy` is skipped, but `open` must be callable
// whenever an address was asked for.
void apply_welcome_asked(WelcomeAsked asked, AppCommands& commands, Toasts& toasts,
                         const std::function<void(const std::string&)>& copy,
                         const OpenInBrowser& open) {
  for (AppCommand& each : asked.commands) {
    commands.push_back(std::move(each));
  }
  if (asked.copy_text && copy) {
    copy(*asked.copy_text);
  }
  if (asked.open_address) {
    if (auto opened = open(*asked.open_address); !opened) {
      toasts.push_failure(
          std::move(opened).context("{}", SIGN_IN_PAGE_NOT_OPENED).error().chain_text());
    }
  }
}

bool is_whole_sign_in_code(std::string_view code) {
  // Only digits count and everything else is ignored: "1234 5678" has 8 and is whole, "1234-567"
  // has 7 and is not. Comparing with '0' and '9' also works for negative char values, which
  // std::isdigit does not allow.
  return std::count_if(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) == 8;
}

WelcomeAsked draw_welcome_screen(WelcomeState& welcome, const WelcomeView& view) {
  WelcomeAsked asked;
  const float top = std::max(10.0f, ImGui::GetContentRegionAvail().y * 0.16f);
  // The gap is 16 percent of the free height, at least 10, rounded to 1/32 of a point: a height of
  // 777 gives 124.32 and then 124.3125. Heights under 62.5 get the minimum.
  space(std::round(top * 32) / 32);
  const float width = std::min(ImGui::GetContentRegionAvail().x, COLUMN_WIDTH);
  // With 1000 points free, the column is 460 wide and starts 270 in from the cursor.
  const float left = ImGui::GetCursorPosX() + (ImGui::GetContentRegionAvail().x - width) / 2;
  ImGui::SetCursorPosX(left);
  // The group makes each new line begin at `left`; without it, lines after the first would fall
  // back to the window's edge.
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(left + width);
  // The logo, the tagline and the line under it, centred in the column.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  paint_logo(*ImGui::GetWindowDrawList(), ImVec2(at.x + (width - 56) / 2, at.y), 56);
  // The logo is only painted, so this dummy takes up its height and makes the group as wide as the
  // column.
  ImGui::Dummy(ImVec2(width, 56));
  space(14);
  const std::string tagline = "Your machines, a click away";
  const kit::LaidOutText line =
      kit::layout_elided_text(tagline, {kit::FontFamily::Semibold, 23.0f}, kit::TEXT, width);
  const ImVec2 line_at = ImGui::GetCursorScreenPos();
  kit::paint_text(*ImGui::GetWindowDrawList(),
                  ImVec2(line_at.x + (width - line.size.x) / 2, line_at.y), line);
  ImGui::Dummy(ImVec2(width, line.size.y));
  const std::string_view promise =
      "Shells, files and screens, encrypted end to end. No open ports.";
  ImGui::SetCursorPosX(left +
                       std::max(0.0f, (width - kit::measure_text(promise, kit::BODY_FONT).x) / 2));
  kit::add_muted_text(promise);
  space(18);

  // The card, as wide as the column, its body left-aligned.
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  // Same layering as in `draw_notice`: the height of the card follows from its content, so the
  // content is drawn first and the panel is put beneath it.
  ImDrawListSplitter layers;
  layers.Split(&painter, 2);
  layers.SetCurrentChannel(&painter, 1);
  const ImVec2 card = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(card.x + CARD_MARGIN, card.y + CARD_MARGIN));
  const float inner = width - 2 * CARD_MARGIN;
  // With cell padding the body would be narrower than `inner`, which is 428 for a full column: 460
  // less two margins of 16.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(0, 0));
  // The one-column table gives the body its own left edge and width, so new lines and centred or
  // full-width items inside keep to the card's margins.
  if (ImGui::BeginTable("welcome-card", 1, ImGuiTableFlags_None, ImVec2(inner, 0))) {
    ImGui::TableSetupColumn("body", ImGuiTableColumnFlags_WidthFixed, inner);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    // The wrap position set for the column lies at the card's outer edge, so the body needs its
    // own to keep the right margin free.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
    draw_welcome_phase(welcome, view, asked);
    ImGui::PopTextWrapPos();
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  // Reads the bottom of the table just ended, so no other item may be drawn in between.
  const ImVec2 card_end(card.x + width, ImGui::GetItemRectMax().y + CARD_MARGIN);
  layers.SetCurrentChannel(&painter, 0);
  painter.AddRectFilled(card, card_end, kit::to_imgui(kit::PANEL), 10);
  painter.AddRect(card, card_end, kit::to_imgui(kit::BORDER), 10);
  layers.Merge(&painter);
  ImGui::SetCursorScreenPos(ImVec2(card.x, card_end.y));
  ImGui::Dummy(ImVec2(width, 0));
  space(8);
  // Drawn after the merge, so the links lie below the card but still inside the column's group.
  draw_welcome_footer(welcome, view, asked);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  return asked;
}

} // namespace quorvel::desktop
