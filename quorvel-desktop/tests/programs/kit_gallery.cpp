// The UI kit's gallery: every control, piece and icon with sample data in a real GLFW window
// with OpenGL 3.3, as under Xvfb in the tests. Draws `--frames N` frames (default 3) of page
// `--page N` (1, the controls, 2, the rows and pieces of pages, 3, the lines of devices, the
// map's selection panel and a waiting device's code, or 4, the Files page's small widgets and
// the rows, tiles and buttons other pages draw), fails when OpenGL reports an error, and
// with `--screenshot FILE` saves the last frame as a PNG.

#include "quorvel/desktop/access_lifetime/access_lifetime.h"
#include "quorvel/desktop/help/help_button.h"
#include "quorvel/desktop/help/release_notes.h"
#include "quorvel/desktop/help/settings_section.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/file_widgets.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/frame_passes.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/notices.h"
#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/page_rows.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/picker.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/settings_rows.h"
#include "quorvel/desktop/kit/short_texts.h"
#include "quorvel/desktop/machine_views/machine_rows.h"
#include "quorvel/desktop/machine_views/offer_buttons.h"
#include "quorvel/desktop/page_parts/device_lines.h"
#include "quorvel/desktop/page_parts/map_selection_panel.h"
#include "quorvel/desktop/page_parts/waiting_device_code.h"
#include "quorvel/desktop/ports/open_port_row.h"
#include "quorvel/desktop/rule_views/rule_list.h"
#include "quorvel/desktop/testing/gallery_window.h"

#include "quorvel/base/clock.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace desktop = quorvel::desktop;
namespace kit = quorvel::desktop::kit;

namespace {

// The fixed column widths of the pages are chosen against this width. On page four the padding,
// columns and gap add up to 24 + 600 + 8 + 620 + 24 = 1276, so widening a column or the spacing in
// apply_style pushes content off the right edge.
constexpr int WIDTH = 1280;
constexpr int HEIGHT = 1200;

// Made once in main and passed by reference to the page's draw function each frame. ImGui keeps no
// copy of these values, so a switch, a text or a choice that must survive the frame has to live
// here and not in a local.
struct GalleryState {
  std::string name = "build-server";
  std::string empty;
  bool exit_on = true;
  bool start_on = false;
  int card = 0;
  // Must be the id of one of the choices in draw_page; "m2" is "Build server".
  std::string machine = "m2";
  desktop::EditorSlots slots;
  std::optional<quorvel::desktop::StartedAction> decision;
  kit::TicketCreation ticket;
  desktop::AccessLifetimeSection lifetime{std::nullopt, "enter a number of days", false};
  // Empty until draw_port_rows first runs, which takes emptiness as the sign to fill it.
  std::vector<quorvel::desktop::ports::PortRow> ports;
  desktop::AppCommands map_commands;
  std::string typed_path = "/var/log/nginx";
  // The two rows cover both shapes: one with the label of an action, one with none.
  kit::HttpsSettingRow certificate{"Certificate", "Renewed 12 days ago; valid until 30 March",
                                   std::string("Renew"), false};
  kit::HttpsSettingRow domain{"Domain", "build-server.example.ts.quorvel.net", std::nullopt, false};
};

// Paints every icon at three sizes straight into the window's draw list, wrapping at the right
// edge. Painting this way does not move ImGui's cursor, so the function tracks x and y itself and
// reserves the space at the end.
void draw_icons() {
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float sizes[] = {16, 20, 32};
  float y = start.y;
  // The available width counts from the cursor, so adding it to the start gives the right edge in
  // screen coordinates.
  const float right = start.x + ImGui::GetContentRegionAvail().x;
  for (float size : sizes) {
    float x = start.x;
    for (std::size_t i = 0; i < kit::ICON_COUNT; ++i) {
      // Wraps before painting, so no icon crosses the edge. With 1232 pixels of room (1280 less 24
      // of padding on each side), the 32 pixel icons step by 40 and 31 fit in a row, the last
      // ending exactly at 30 * 40 + 32 = 1232.
      if (x + size > right) {
        x = start.x;
        y += size + 8;
      }
      // The cast needs the IconKind values to run from 0 to ICON_COUNT - 1 without gaps. The
      // middle size is tinted with the accent to show that the colour is applied.
      kit::paint_icon(painter, ImVec2(x, y), ImVec2(x + size, y + size),
                      static_cast<kit::IconKind>(i), size == 20 ? kit::ACCENT : kit::TEXT);
      x += size + 8;
    }
    // Leaves the last, perhaps partly filled, row of this size before the next size begins.
    y += size + 8;
  }
  // Reserves the painted height so that later items land below the icons. The width is that of one
  // unwrapped row at the largest step, 32 + 8 = 40 per icon.
  ImGui::Dummy(ImVec2(40 * kit::ICON_COUNT, y - start.y));
}

// Presses on most buttons here are ignored. Only the controls with a field in GalleryState change
// what the next frame shows.
void draw_page(GalleryState& state) {
  desktop::show_page_header_with_help("Machines", "3 machines, 2 online", [] {
    kit::add_filled_button(kit::IconKind::Plus, "Add machine", kit::PRIMARY_BUTTON);
    ImGui::SameLine();
    kit::add_filled_button(kit::IconKind::File, "Show logs", kit::SECONDARY_BUTTON);
  });

  kit::add_filled_button(kit::NO_ICON, "Copy", kit::SECONDARY_BUTTON);
  ImGui::SameLine();
  kit::add_filled_button(kit::IconKind::Trash, "Remove rule", kit::DANGER_BUTTON);
  ImGui::SameLine();
  // Everything up to EndDisabled is drawn greyed and takes no clicks. There is no SameLine between
  // the two buttons inside, so the second one starts a new line and the items after it continue
  // there.
  ImGui::BeginDisabled();
  kit::add_filled_button(kit::IconKind::Plus, "Add rule", kit::PRIMARY_BUTTON);
  kit::add_icon_button(kit::IconKind::Refresh, "Look again");
  ImGui::EndDisabled();
  ImGui::SameLine();
  kit::add_icon_button(kit::IconKind::Search, "Find in output (Ctrl+Shift+F)");
  ImGui::SameLine();
  kit::add_accent_text_button("Add one by ID instead");
  ImGui::SameLine();
  kit::add_pill_badge("Admin", kit::AMBER);
  ImGui::SameLine();
  kit::add_pill_badge("Online", kit::GREEN);
  ImGui::SameLine();
  kit::add_status_dot(kit::GREEN);
  ImGui::SameLine();
  kit::add_status_dot(kit::MUTED);
  ImGui::SameLine();
  kit::add_status_dot(kit::AMBER);
  ImGui::SameLine();
  kit::add_icon(kit::IconKind::Shield, 20, kit::ACCENT);
  ImGui::SameLine();
  kit::add_copy_button("100.64.0.7", "the address");
  ImGui::SameLine();
  kit::add_copyable_text("100.64.0.8", "100.64.0.8", "the address");

  ImGui::BeginChild("form", ImVec2(560, 330));
  kit::add_labeled_text_field("Name", state.name, "A name for the machine");
  kit::add_text_field(state.empty, "Search");
  // The row only reports the click and the caller flips the value, so the switch shows its new
  // position from the next frame.
  if (kit::add_switch_row("Use this computer as an exit",
                          "Other devices of the network can send their internet traffic here",
                          state.exit_on)
          .clicked) {
    state.exit_on = !state.exit_on;
  }
  ImGui::BeginDisabled();
  kit::add_switch_row("Start with the computer", "Turned off by your administrator",
                      state.start_on);
  ImGui::EndDisabled();
  const std::vector<kit::Choice<std::string>> machines = {
      {"m1", "Laptop"}, {"m2", "Build server"}, {"m3", "Printer"}};
  kit::pick_with_search("machine", 240, state.machine, "Choose a machine",
                        std::span<const kit::Choice<std::string>>(machines));
  // A fraction draws a measured bar; an empty one stands for work whose progress is not known.
  kit::add_progress_bar(300, 0.6f, "Updating");
  kit::add_progress_bar(300, std::nullopt, "Waiting");
  ImGui::EndChild();
  ImGui::SameLine();
  // A width of 0 takes what the form leaves free. The height repeats the form's 330 so that the
  // next row starts level under both.
  ImGui::BeginChild("cards", ImVec2(0, 330));
  // Both cards compare the same number, so at most one is chosen. A click sets the number after
  // its card was drawn, so the card shows as chosen from the next frame.
  if (kit::add_option_card(kit::IconKind::Shield, "The admins' devices decide",
                           "Rules are signed on the devices of admins", state.card == 0, 320)
          .clicked) {
    state.card = 0;
  }
  if (kit::add_option_card(kit::IconKind::Machine, "The network's server decides",
                           "Simpler, and the server can change what is allowed", state.card == 1,
                           320)
          .clicked) {
    state.card = 1;
  }
  kit::show_tinted_note("This machine has not been seen for 3 days.", kit::AMBER);
  kit::show_tinted_note("could not reach the control plane: connection refused", kit::RED);
  // Avatars are painted into the draw list, which takes no layout space. They are 32 wide and
  // start 40 apart, so the third ends at 112, and the Dummy of 120 by 36 holds the room for all
  // three.
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  kit::paint_avatar(painter, at, ImVec2(at.x + 32, at.y + 32), "ada.lovelace@example.org", "#1");
  kit::paint_avatar(painter, ImVec2(at.x + 40, at.y), ImVec2(at.x + 72, at.y + 32), "grace", "#2");
  // The name begins with a letter that takes two bytes in UTF-8, so an initial cut out by bytes
  // and not by characters would show up here.
  kit::paint_avatar(painter, ImVec2(at.x + 80, at.y), ImVec2(at.x + 112, at.y + 32), "ßara", "#4");
  ImGui::Dummy(ImVec2(120, 36));
  ImGui::EndChild();

  ImGui::BeginChild("pieces", ImVec2(620, 300));
  // A local that starts as false each frame, so a press on the notice's button leads to nothing.
  bool reload = false;
  kit::show_stale_notice("the list of people", {true, "connection refused"}, reload);
  kit::show_error_note(kit::ShownError{"could not save the rules", "the server did not answer"});
  kit::draw_two_line_item("build-server", "100.64.0.7 · Linux · ada");
  bool copied = false;
  kit::show_command_row("qv join tk_4f9a2c1e7b", copied);
  // The text and the fraction are given separately, so "40%" and 0.4 must be changed together. The
  // next line has no fraction, as for a step that cannot be measured.
  kit::show_update_progress_line({"laptop", "Downloading 40%", 0.4f}, 500);
  kit::show_update_progress_line({"printer", "Installing", std::nullopt}, 500);
  kit::show_version_wait_line();
  kit::add_page_row(0, "ads.example.com", "Added to names without a dot",
                    kit::Badge{"Blocked", kit::AMBER});
  kit::add_page_row(1, "tracker.example.net", "");
  kit::show_domain_line("office.quorvel.example");
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("more", ImVec2(0, 300));
  kit::show_empty_state(
      kit::IconKind::Terminal, "No terminals open", "Pick a machine to open a shell on it.",
      [] { kit::add_filled_button(kit::IconKind::Plus, "Open a terminal", kit::PRIMARY_BUTTON); });
  desktop::show_release_notes(
      {"Quorvel 2.4", {{"New", {"Ports open from the app"}}, {"Fixed", {"Copy buttons"}}}});
  ImGui::EndChild();

  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(kit::MUTED));
  const std::string ages = kit::format_time_ago(0) + " · " + kit::format_with_commas(1234567) +
                           " · " + kit::count_with_noun(2, "machine", "machines");
  ImGui::TextUnformatted(ages.c_str());
  ImGui::PopStyleColor();
  draw_icons();

  // Opened again on every frame, so the menu is still there after a click elsewhere closes it. It
  // must be called at the same level of the ID stack as BeginPopup, or the two would mean
  // different popups.
  ImGui::OpenPopup("menu");
  // A popup opens at the mouse by default; the fixed position makes screenshots the same each
  // time.
  ImGui::SetNextWindowPos(ImVec2(1060, 260));
  // Unlike EndChild, EndPopup may be called only when BeginPopup returned true.
  if (ImGui::BeginPopup("menu")) {
    kit::add_menu_item(kit::IconKind::Copy, "Copy name", kit::TEXT);
    kit::add_menu_item(kit::IconKind::Refresh, "Refresh", kit::TEXT);
    kit::add_menu_item(kit::IconKind::Trash, "Remove person", kit::RED);
    ImGui::EndPopup();
  }
}

// Builds the people, devices and networks that the rules of page two refer to by id, name and tag.
// The order matters: the placeholder entry reads people[1], and the approved network reads
// devices[2].
desktop::SentenceContext sample_network() {
  desktop::SentenceContext context;
  context.people = {{"#1", "Ada Lovelace", quorvel::proto::MemberRole::Admin},
                    {"#2", "Grace", quorvel::proto::MemberRole::Member}};
  quorvel::proto::Device laptop;
  laptop.name = "ada-laptop";
  laptop.kind = quorvel::proto::DeviceKind::Client;
  laptop.user = "#1";
  // Ada has a device and Grace has none, so Grace gets a placeholder entry made from her own
  // record.
  context.people_with_devices = {{"Ada Lovelace", {laptop}},
                                 {"Grace", {desktop::person_placeholder_entry(context.people[1])}}};
  for (const char* name : {"web", "db", "build-server"}) {
    quorvel::proto::Device machine;
    machine.name = name;
    // One side has to be a std::string: comparing two const char* values would compare addresses
    // and not text. The result is "prod" for web and db and "lab" for build-server.
    machine.tags = {name == std::string("build-server") ? "lab" : "prod"};
    // Sets the first byte and leaves the rest zero. The size is read before push_back, so the
    // three machines get 1, 2 and 3 and their ids stay distinct.
    machine.id = quorvel::proto::EndpointId(
        quorvel::proto::EndpointId::Array{static_cast<std::uint8_t>(context.devices.size() + 1)});
    context.devices.push_back(machine);
  }
  // devices[2] is build-server, the last name in the loop above; reordering the names would move
  // the network to another machine. The parsed address is used without a check, so the text has to
  // be a valid address.
  context.approved_networks = {
      {1, context.devices[2].id, {*quorvel::base::IpAddress::parse("10.20.0.0"), 16}}};
  return context;
}

// The rules are rebuilt every frame, while `slots` comes from GalleryState and lasts. Rule numbers
// run from 1 to 5 across the three groups without a repeat.
void draw_rules(const desktop::SentenceContext& context, desktop::EditorSlots& slots) {
  using quorvel::proto::Selector;
  desktop::RuleGroups rules;
  rules.access = {{1, {{Selector::Any{}}, {Selector::Any{}}, quorvel::proto::ALL_PERMISSIONS}},
                  {2, {{Selector::User{"#1"}}, {Selector::Tag{"prod"}}, {0x03}}}};
  // Ports are given as first and last: {22, 22} is a single port and {8000, 8100} a range.
  rules.ports = {{3,
                  {{Selector::Role{quorvel::proto::MemberRole::Member}},
                   {Selector::Device{"web"}},
                   {{22, 22}, {80, 80}, {8000, 8100}}}}};
  rules.networks = {
      {4, {{Selector::Any{}}, {*quorvel::base::IpAddress::parse("10.20.1.5"), 32}, {{443, 443}}}},
      {5, {{Selector::Any{}}, {*quorvel::base::IpAddress::parse("10.99.0.0"), 24}, {{1, 65535}}}}};
  desktop::show_rule_rows(rules, context, slots);
}

void draw_machine_pieces(GalleryState& state, const quorvel::desktop::ActionRunner& runner) {
  const desktop::OfferContext<desktop::SubnetOffer> offers{runner, std::nullopt};
  // The sentence is written by hand and not derived from the prefix beside it, so the two must be
  // kept in step.
  const desktop::SubnetOffer offer{
      {}, {*quorvel::base::IpAddress::parse("10.20.0.0"), 16}, "build-server offers 10.20.0.0/16"};
  ImGui::TextUnformatted(offer.text.c_str());
  desktop::show_subnet_offer_buttons(offer, state.decision, offers, false);
  kit::show_create_ticket_row(state.ticket, runner, std::nullopt);
  // The view stays empty and the private network is as constructed, which leaves the reported
  // address below as the only one given to the row.
  const std::optional<desktop::AddressView> view;
  const desktop::PrivateNetworkHere here;
  const std::vector<std::string> reported = {"93.184.216.34:41641"};
  const desktop::MachineAddresses addresses{
      view, here, [](const desktop::DeviceAddressTexts& texts) {
        ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(kit::MUTED));
        ImGui::TextUnformatted(texts.public_text->c_str());
        ImGui::PopStyleColor();
      }};
  desktop::show_machine_row_content([&] {
    desktop::show_machine_row_cell(200, [&] {
      // Starts as false on every frame, so a click on the name opens nothing.
      bool clicked = false;
      desktop::show_machine_name_column(
          {}, reported, clicked, [](bool&) { ImGui::TextUnformatted("build-server"); }, addresses);
    });
    // Spacing 0 puts the second cell directly at the end of the first, 200 pixels in, with no item
    // gap between the columns.
    ImGui::SameLine(0, 0);
    desktop::show_machine_row_cell(120, [] { ImGui::TextUnformatted("Linux · x86-64"); });
    ImGui::SameLine();
    desktop::show_waiting_device_actions(false, true);
  });
  bool copied = false;
  desktop::show_details_row("Device ID", "4f9a2c1e7b0d3a6c", true, "4f9a2c1e7b0d3a6c", copied);
  kit::show_log_view("build-server", 70, [] {
    for (const char* line : {"10:02:11 started", "10:02:12 listening on 41641",
                             "10:03:40 shell opened for ada", "10:05:02 shell closed"}) {
      ImGui::TextUnformatted(line);
    }
  });
}

// Draws the settings cards with callbacks that change nothing: the lifetime field is read-only and
// the change handler is empty.
void draw_settings_pieces(GalleryState& state) {
  // Returns a closure that holds the two pointers, not copies of the text. That works because the
  // callers pass string literals, which live as long as the program.
  auto header = [](const char* title, const char* description) {
    return [title, description] {
      ImGui::TextUnformatted(title);
      ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(kit::MUTED));
      ImGui::TextUnformatted(description);
      ImGui::PopStyleColor();
    };
  };
  desktop::show_access_lifetime_card_body(
      header("How long access lasts", "People's devices sign in again after this"), 2592000,
      state.lifetime,
      [](std::string& text, std::string_view, bool&) {
        ImGui::SetNextItemWidth(80);
        // The buffer size counts the terminating zero that std::string keeps after its text, hence
        // size() + 1. The read-only flag keeps ImGui from writing into the string, whose length
        // would otherwise no longer match its content.
        ImGui::InputText("days", text.data(), text.size() + 1, ImGuiInputTextFlags_ReadOnly);
      },
      [](const quorvel::proto::SettingsChange&) {});
  kit::show_update_channel_card_body(
      header("Update channel", "Which releases the devices take"),
      [] { kit::add_filled_button(kit::NO_ICON, "Stable", kit::SECONDARY_BUTTON); },
      std::string("the control plane does not answer"));
}

// Fills the rows on the first call and reuses them afterwards, so what a row changes in its own
// entry stays visible in later frames.
void draw_port_rows(GalleryState& state) {
  namespace ports = quorvel::desktop::ports;
  if (state.ports.empty()) {
    const ports::SavedPort opening{"db", "", std::nullopt, 5432, std::nullopt, 15432, true};
    // The second and third ports start as copies of the first, so they differ only in the fields
    // set here: another port for one, and another port, host and the off state for the other.
    ports::SavedPort failed = opening;
    failed.port = 8080;
    ports::SavedPort closed = opening;
    closed.on = false;
    closed.port = 22;
    closed.host = "printer.lan";
    state.ports = ports::rows_of({opening, failed, closed});
    // Relies on rows_of giving one row per saved port in the same order, so that index 1 is the
    // port 8080 named in the message.
    state.ports[1].message = "port 8080 on this computer is used by another program";
  }
  // Both results are made anew each frame and read by nobody here, so nothing is written to disk
  // and no row is opened.
  bool saved = false;
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < state.ports.size(); ++i) {
    ports::show_open_port_row(
        i, {}, state.ports[i], saved, chosen,
        [](const ports::StatusLine& line, const ports::PortRow& row) {
          ports::draw_port_row(
              line.colour,
              [&] {
                // Joins the target and the port with a colon, so the third row's text ends in
                // ":22".
                const std::string target =
                    ports::port_target(row.saved) + ":" + std::to_string(row.saved.port);
                ImGui::TextUnformatted(target.c_str());
                ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(line.colour));
                ImGui::TextUnformatted(line.text.c_str());
                ImGui::PopStyleColor();
              },
              [] {});
          // A default result tells the caller that none of the row's controls was used.
          return ports::PortRowUse{};
        });
  }
}

// Lays out four bordered panes, two above and two below. The upper pair share the height 560; the
// lower pair pass 0 and take the height that is left.
void draw_second_page(GalleryState& state) {
  // Built on the first draw and then reused, so both the rule list and the previews read the same
  // people and machines.
  static const desktop::SentenceContext context = sample_network();
  // Nothing here runs this context, so work handed to the runner stays undone. It is static
  // because the runner, made again each frame, only borrows its executor.
  static boost::asio::io_context io;
  const quorvel::desktop::ActionRunner runner{io.get_executor(), {}};
  ImGui::BeginChild("rules", ImVec2(620, 560), true);
  draw_rules(context, state.slots);
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("previews", ImVec2(0, 560), true);
  // Takes the place of the real calculation: it ignores the rules it is given and answers with
  // fixed sentences. They name web and db because those are the machines that sample_network tags
  // "prod".
  const desktop::NewGrants grants = [](std::span<const quorvel::proto::RuleSpec>) {
    return std::vector<std::string>{"Ada Lovelace can open shells on web",
                                    "Ada Lovelace can open shells on db"};
  };
  // Covers the other answer, a rule that gives nobody anything new.
  const desktop::NewGrants nothing = [](std::span<const quorvel::proto::RuleSpec>) {
    return std::vector<std::string>{};
  };
  using quorvel::proto::Selector;
  const std::vector<quorvel::proto::RuleSpec> saved = {
      {{Selector::Any{}}, {Selector::Tag{"prod"}}, {0x01}}};
  desktop::show_rule_preview(
      quorvel::proto::RuleSpec{{Selector::User{"#1"}}, {Selector::Tag{"prod"}}, {0x03}}, context,
      saved, grants);
  ImGui::Separator();
  // The same rule as the one in `saved`, so this preview shows a rule that repeats an existing
  // one.
  desktop::show_rule_preview(
      quorvel::proto::RuleSpec{{Selector::Any{}}, {Selector::Tag{"prod"}}, {0x01}}, context, saved,
      nothing);
  ImGui::Separator();
  // No machine in sample_network has the tag "gpu", so this is the preview of a rule that matches
  // nothing yet.
  desktop::show_rule_preview(
      quorvel::proto::PortRuleSpec{{Selector::Any{}}, {Selector::Tag{"gpu"}}, {{22, 22}}}, context,
      saved, nothing);
  ImGui::Separator();
  desktop::show_rule_preview(desktop::HostNameRule{{{443, 443}}, "intranet.office.example"},
                             context, saved, nothing);
  ImGui::Separator();
  // Carries a message in place of a rule, for a form that is not filled in far enough to preview.
  desktop::show_rule_preview(desktop::IncompleteRule{"Choose the machines the rule is for"},
                             context, saved, nothing);
  ImGui::EndChild();

  ImGui::BeginChild("machines", ImVec2(620, 0), true);
  draw_machine_pieces(state, runner);
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("settings", ImVec2(0, 0), true);
  draw_settings_pieces(state);
  ImGui::Separator();
  draw_port_rows(state);
  ImGui::EndChild();
}

// The id is left as a new Device has it, so these samples cannot be told apart by id;
// draw_device_lines uses the name for that. Name and hostname are separate because the samples
// include lines where they differ or the hostname is empty.
quorvel::proto::Device sample_device(std::string name, quorvel::proto::DeviceKind kind,
                                     std::string hostname, bool online,
                                     std::vector<std::string> tags) {
  quorvel::proto::Device device;
  device.name = std::move(name);
  device.kind = kind;
  device.info.hostname = std::move(hostname);
  device.online = online;
  device.tags = std::move(tags);
  return device;
}

// The same fill always gives the same id, which lets separate lists name one device by writing
// sample_id(2) in each. The cast keeps the low eight bits, so a sum of 261 becomes 5. As 37 is
// odd, the first byte alone already differs for every fill.
quorvel::crypto::EndpointId sample_id(std::uint8_t fill) {
  quorvel::crypto::EndpointId::Array bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(fill * 37 + i * 11);
  }
  return quorvel::crypto::EndpointId(bytes);
}

void draw_device_lines() {
  using K = quorvel::proto::DeviceKind;
  kit::add_heading("A person's devices");
  quorvel::proto::Device seen = sample_device("ada-desk", K::Client, "ada-desk", false, {"design"});
  // Counted back from the current time, 3 * 3,600,000 milliseconds, so the line shows the same age
  // whenever the gallery is run. A fixed time would change the screenshot from day to day.
  seen.last_seen_ms = quorvel::base::unix_time_ms() - 3 * 3'600'000;
  // The lines cover a name equal to the hostname, a name that differs from it, devices without
  // tags, one that is offline with a time last seen, and an agent among the clients.
  const quorvel::proto::Device people[] = {
      sample_device("ada-laptop", K::Client, "ada-laptop", true, {"travel", "design"}),
      sample_device("ada-laptop-network", K::Client, "ada-laptop-network", true, {}),
      sample_device("ada-shell", K::Client, "ada-laptop-cli", true, {"ops"}),
      seen,
      sample_device("ada-pi", K::Agent, "pi", false, {"home"}),
  };
  for (const quorvel::proto::Device& device : people) {
    // Gives the controls of each line their own IDs, so the names in the list must not repeat.
    ImGui::PushID(device.name.c_str());
    desktop::draw_person_device_line(device, 560);
    ImGui::PopID();
  }
  ImGui::Spacing();
  kit::add_heading("Title rows of the effective access view");
  // Kept narrow on purpose for the rows inside: the last one has a long name and four tags, which
  // compete for 240 pixels.
  ImGui::BeginChild("access column", ImVec2(240, 180), true);
  desktop::draw_device_title_row(sample_device("db", K::Agent, "db", true, {"prod", "eu"}));
  desktop::draw_device_title_row(sample_device("ada-laptop", K::Client, "", false, {}));
  desktop::draw_device_title_row(sample_device("a-machine-whose-name-is-long", K::Agent, "", true,
                                               {"gpu", "training", "shared", "nightly"}));
  ImGui::EndChild();
  ImGui::Spacing();
  kit::add_heading("A waiting device's code");
  desktop::draw_waiting_device_code_line(sample_id(1));
  // Draws the same code again in 220 pixels, to compare with the full-width line above.
  ImGui::BeginChild("narrow card", ImVec2(220, 90), true);
  desktop::draw_waiting_device_code_line(sample_id(1));
  ImGui::EndChild();
}

// Draws one panel for each kind of selection from the same lists. The lists are tied together by
// sample ids and by the relay's address, so a changed id or address must be changed in all of
// them.
void draw_map_panels(GalleryState& state) {
  const std::string own_relay = "https://relay.home.example";
  const std::vector<desktop::MapPanelDevice> machines = {
      {.id = sample_id(2),
       .name = "db",
       .os = "linux",
       .arch = "x86_64",
       .version = "0.5.0",
       .private_v4 = quorvel::proto::Ipv4Address{{100, 64, 0, 9}},
       .remapped = true,
       .home_relay = desktop::MapHomeRelay{own_relay, "home", true},
       .tags = {"prod", "eu"},
       .allowed_ports = "22, 5432",
       .rules = {{"web", "db", "5432"}}},
  };
  const std::vector<desktop::MapPanelDevice> devices = {
      {.id = sample_id(3),
       .name = "ada-laptop",
       .os = "macos",
       .arch = "arm64",
       .version = "0.5.0-beta",
       .person = "ada@example.com",
       .home_relay = desktop::MapHomeRelay{own_relay, "home", true}},
  };
  // The first connection has both ends and a relay; the second has only its own end and byte
  // counts, for a connection whose other side is not known. The counts range from 999 to
  // 3,100,000,000 to show different units.
  const std::vector<desktop::MapLiveConnection> connections = {
      {.a = sample_id(3),
       .a_name = "ada-laptop",
       .b = {sample_id(2), "db"},
       .relay = own_relay,
       .sent_bytes = 1'500'000,
       .received_bytes = 999,
       .sent_datagrams = 20,
       .received_datagrams = 10,
       .rtt_ms = 12},
      {.a = sample_id(2), .a_name = "db", .sent_bytes = 48'200, .received_bytes = 3'100'000'000},
  };
  const std::vector<desktop::MapRelay> relays = {{own_relay, "Home relay"}};
  // The position in this list matters: the loop below picks the panel size, the line breaks and
  // the page actions by index. The last relay is not in `relays`, so its panel has no name to
  // find.
  const desktop::MapSelection selections[] = {
      desktop::map_selection::Device{sample_id(2)},
      desktop::map_selection::ControlPlane{},
      desktop::map_selection::Relay{own_relay},
      desktop::map_selection::Relay{"https://elsewhere.example"},
  };
  int index = 0;
  for (const desktop::MapSelection& selection : selections) {
    // All four child windows are called "selection", so without the index on the ID stack ImGui
    // would take them for one window.
    ImGui::PushID(index);
    ImGui::BeginChild("selection", index == 0 ? ImVec2(600, 560) : ImVec2(400, 300), true);
    desktop::draw_map_selection_panel({.selection = selection,
                                       .machines = machines,
                                       .devices = devices,
                                       .connections = connections,
                                       .relays = relays,
                                       .page_actions = index != 3},
                                      state.map_commands);
    ImGui::EndChild();
    // Puts panels 1, 2 and 3 in one row, 3 * 400 + 2 * 8 = 1216 pixels wide. After panel 0 there
    // is no SameLine, so the row begins below it.
    if (index == 1 || index == 2) {
      ImGui::SameLine();
    }
    ImGui::PopID();
    ++index;
  }
}

void draw_third_page(GalleryState& state) {
  ImGui::BeginChild("lines", ImVec2(620, 560));
  draw_device_lines();
  ImGui::EndChild();
  // Places the first panel of draw_map_panels beside the device lines: 620 + 8 + 600 = 1228
  // pixels. The others start on the line below.
  ImGui::SameLine();
  draw_map_panels(state);
}

// The Files page's small widgets, its centred message, and the rows other pages draw.
void draw_files_widgets_page(GalleryState& state) {
  ImGui::BeginChild("widgets", ImVec2(600, 1120));
  kit::add_dropdown_button(kit::IconKind::Machine, "build-server", 200);
  ImGui::SameLine();
  // A label too long for its 120 pixels, followed by an empty one, shows how the button handles
  // both ends.
  kit::add_dropdown_button(kit::IconKind::Folder, "A machine with a very long name indeed", 120);
  ImGui::SameLine();
  kit::add_dropdown_button(kit::IconKind::Screen, "", 120);
  kit::path_field(state.typed_path);
  kit::two_line_label(4, "Upload to /home/ada", "3 files, 14.6 MB in all");
  kit::muted_note("Names that end in .qvpart are unfinished uploads and stay hidden.");
  kit::semibold_count_line(kit::byte_count_text(12'300'000), kit::byte_count_text(45'600'000),
                           "1.2 MB/s");
  // The values sit at the edges of the rounding: nothing, the last count below a thousand, a
  // thousand, just under one and a half million, and 10^18, which still fits in 64 bits. SameLine
  // comes first so that they continue the line above.
  for (std::uint64_t bytes : {0ULL, 999ULL, 1000ULL, 1'499'999ULL, 1'000'000'000'000'000'000ULL}) {
    ImGui::SameLine();
    ImGui::TextUnformatted(kit::byte_count_text(bytes).c_str());
  }
  ImGui::BeginChild("folders", ImVec2(280, 190), true);
  kit::folder_row(true, "Documents");
  kit::folder_row(true, "A folder whose name is far too long for this narrow list");
  kit::folder_row(false, "Locked");
  kit::icon_name_row("projects");
  ImGui::EndChild();
  kit::machine_details_row("build-server", true);
  kit::machine_details_row("laptop-ada", false);
  ImGui::BeginChild("panel", ImVec2(560, 330), true);
  // The panel hands its icon, title and detail to the callback, which draws them and adds the
  // button.
  kit::show_centred_panel(
      kit::IconKind::File, "Could not open notes.md", "The file is larger than the editor opens.",
      [](kit::IconKind icon, std::string_view title, std::string_view detail) {
        // Has to come right before the item it centres, and with that item's width: 48 is the size
        // of the icon on the next line.
        kit::centre_next_in_panel(48);
        kit::add_icon(icon, 48, kit::ACCENT);
        kit::add_centred_label(title, kit::TEXT, kit::HEADING_FONT);
        kit::add_centred_label(detail, kit::MUTED, kit::BODY_FONT);
        // The button's width is its label's width plus 48 for the icon and padding. The text and
        // the font must match those of the button, or it ends up off centre.
        kit::centre_next_in_panel(kit::measure_text("Download\u2026", kit::BUTTON_FONT).x + 48);
        kit::add_filled_button(kit::IconKind::Download, "Download\u2026", kit::PRIMARY_BUTTON);
      });
  ImGui::EndChild();
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("rows", ImVec2(620, 1120));
  desktop::show_titled_section("Network", [&] {
    kit::https_setting_row(state.certificate);
    kit::https_setting_row(state.domain);
  });
  ImGui::Dummy(ImVec2(0, 8));
  // One set of callbacks serves all three rows, so badge and button are the same in each and only
  // the person differs.
  const kit::PersonRowParts parts{[] { kit::add_pill_badge("Admin", kit::ACCENT); },
                                  [] {
                                    kit::add_icon_button(kit::IconKind::More,
                                                         "More for this person");
                                  }};
  kit::add_person_row({"ada@example.com", "Ada Lovelace", true}, parts);
  // The name is made of spaces only, which is not empty but has nothing to show. The row after it
  // has a name too long for its place.
  kit::add_person_row({"grace@example.com", "   ", false}, parts);
  kit::add_person_row({"katherine.johnson@example.com",
                       "Katherine Coleman Goble Johnson of the flight research division", false},
                      parts);
  ImGui::Dummy(ImVec2(0, 8));
  // Worked out once and given to both cells, so that their contents line up.
  const float cell = kit::access_person_cell_width(ImGui::GetContentRegionAvail().x);
  kit::access_person_cell(cell, {"Ada Lovelace", "Owner", "ada@example.com", true});
  kit::access_person_cell(cell, {"Build machines", "Tag", std::nullopt, false});
  ImGui::Dummy(ImVec2(0, 8));
  kit::add_card_files_button(true, false);
  ImGui::SameLine();
  kit::add_card_terminal_button(true, false);
  ImGui::SameLine();
  kit::add_card_files_button(false, false);
  ImGui::SameLine();
  kit::add_card_files_button(true, true);
  ImGui::SameLine();
  kit::add_card_terminal_button(false, true);
  // Both rows hold a button with the same label; the index is all that sets them apart.
  for (std::size_t index = 0; index < 2; ++index) {
    kit::device_row_scope(
        index, [] { kit::add_filled_button(kit::NO_ICON, "ttyUSB0", kit::SECONDARY_BUTTON); });
  }
  // The spaces between the parts belong to the muted sections, since the parts are joined as they
  // are. Dropping one would run two words together.
  const kit::TextSection sentence[] = {
      {"Everyone", kit::BODY_SEMIBOLD_FONT, kit::TEXT},
      {" may reach ", kit::BODY_FONT, kit::MUTED},
      {"build machines", kit::BODY_SEMIBOLD_FONT, kit::TEXT},
      {" on port 22", kit::BODY_FONT, kit::MUTED},
  };
  for (const bool muted : {true, false}) {
    kit::RuleSummary summary;
    summary.width = 360;
    // Laid out for the same 360 pixels as summary.width. If only one of them changed, the lines
    // would break at a different width from the one the row is drawn in.
    summary.sentence = kit::layout_sections(sentence, 360);
    summary.number = muted ? 3 : 4;
    // The muted summary gets a short text and the other a long one, which has to share the row
    // with the sentence.
    summary.short_text = muted ? "in use" : "not signed yet; the change waits for an administrator";
    summary.muted = muted;
    kit::draw_rule_summary(summary);
  }
  ImGui::EndChild();
}

// Writes to the style of the current ImGui context, so the context must exist by the time the
// window calls it. Colours not set here keep the values they had.
void apply_style() {
  ImGuiStyle& style = ImGui::GetStyle();
  style.Colors[ImGuiCol_WindowBg] = kit::to_imgui_vec4(kit::PANEL);
  style.Colors[ImGuiCol_PopupBg] = kit::to_imgui_vec4(kit::SURFACE);
  style.Colors[ImGuiCol_ChildBg] = kit::to_imgui_vec4(kit::TRANSPARENT);
  style.Colors[ImGuiCol_FrameBg] = kit::to_imgui_vec4(kit::BG);
  style.Colors[ImGuiCol_FrameBgHovered] = kit::to_imgui_vec4(kit::HOVER_FILL);
  style.Colors[ImGuiCol_FrameBgActive] = kit::to_imgui_vec4(kit::ACTIVE_FILL);
  style.Colors[ImGuiCol_Border] = kit::to_imgui_vec4(kit::BORDER);
  style.Colors[ImGuiCol_Text] = kit::to_imgui_vec4(kit::TEXT);
  style.Colors[ImGuiCol_Header] = kit::to_imgui_vec4(kit::shade(kit::ACCENT, kit::SELECTION));
  style.Colors[ImGuiCol_HeaderHovered] = kit::to_imgui_vec4(kit::HOVER_FILL);
  style.Colors[ImGuiCol_Button] = kit::to_imgui_vec4(kit::SURFACE);
  style.FrameRounding = 7;
  style.PopupRounding = 7;
  style.FrameBorderSize = 1;
  // The page widths count on these two values: 24 of padding on each side and 8 between
  // neighbouring items.
  style.WindowPadding = ImVec2(24, 20);
  style.ItemSpacing = ImVec2(8, 10);
}

} // namespace

int main(int argc, char** argv) {
  desktop::testing::GalleryWindow window{
      .title = "Kit gallery", .width = WIDTH, .height = HEIGHT, .style = [](ImGuiStyle&) {
        apply_style();
      }};
  // Reads the shared options; the loop below goes through the same arguments again for --page
  // alone.
  desktop::testing::read_gallery_arguments(window, argc, argv);
  int page = 1;
  // Arguments are taken as pairs of name and value, and i + 1 < argc makes sure the value is
  // there. With --page given twice, the last one wins.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--page") == 0) {
      // atoi gives 0 for text that is not a number, and the chain below draws page one for 0 as
      // for every number other than 2, 3 and 4.
      page = std::atoi(argv[i + 1]);
    }
  }
  // Declared outside the lambda, which captures it by reference, so the state lasts through all
  // frames.
  GalleryState state;
  return desktop::testing::run_gallery_window(window, [&] {
    // Position and size must be set before Begin, as they apply to the next window. Set on every
    // frame, they keep the page filling the whole display.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("gallery", nullptr, ImGuiWindowFlags_NoDecoration);
    if (page == 2) {
      draw_second_page(state);
    } else if (page == 3) {
      draw_third_page(state);
    } else if (page == 4) {
      draw_files_widgets_page(state);
    } else {
      draw_page(state);
    }
    ImGui::End();
  });
}
