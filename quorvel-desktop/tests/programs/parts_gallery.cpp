// The pieces that pages are built from, one at a time with sample data in a real GLFW window
// with OpenGL 3.3, as under Xvfb in the tests: `--piece header` (page headers with the help
// button and the Ports and People actions), `empty` (empty states with their actions), `rows`
// (setting rows and list rows, wide and too narrow), `lists` (help and release-note items) and
// `marks` (the invite's copy button and the remote screen's card), `cards` (section, page and
// plain cards, a row of cards, divided lists), `confirm` (the bodies that confirm a rule's
// change, with the company sign-in fields and a request's code) and `small` (a menu whose entries
// name their shortcuts, the install step, a cut value, the fleet choice and the states of a
// folder list), `ssh` (the SSH names section with a stand-in for the command-line tool that
// reports six usable machines, a new one and one without a rule), `port-form` (the
// open-a-port form with its notes) and `rule-allows` (what an access rule allows: permissions
// chosen, and ports typed) and `screen-widgets` (status lines, this computer's agent rows, the
// settings' choice lists and the small widgets of other pages). Draws `--frames N` frames (default
// 3), fails when OpenGL reports an error, and with `--screenshot FILE` saves the last frame as a
// PNG.

#include "quorvel/desktop/dialogs/confirmation_bodies.h"
#include "quorvel/desktop/dialogs/page_dialog_bodies.h"
#include "quorvel/desktop/help/release_notes.h"
#include "quorvel/desktop/kit/agent_rows.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/check_boxes.h"
#include "quorvel/desktop/kit/choice_lists.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/folder_list_states.h"
#include "quorvel/desktop/kit/invitation_steps.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/settings_rows.h"
#include "quorvel/desktop/kit/small_widgets.h"
#include "quorvel/desktop/kit/status_lines.h"
#include "quorvel/desktop/kit/value_label.h"
#include "quorvel/desktop/ports/open_port_form.h"
#include "quorvel/desktop/ports/rule_allows.h"
#include "quorvel/desktop/ssh/ssh_names_section.h"
#include "quorvel/desktop/testing/gallery_window.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop = quorvel::desktop;
namespace kit = quorvel::desktop::kit;

namespace {

// Fields of a port form as the header and empty-state actions take them. The struct exists in this
// file alone, so the kit can accept it only through templates: look at those before renaming or
// removing a member.
struct PortForm {
  std::string machine;
  std::string host;
  std::string port;
  std::string local;
};

// The invite that the People header's action edits. The default lifetime is a week: 7 days of
// 86,400 seconds make 604,800.
struct InviteForm {
  std::string email;
  std::uint64_t lasts_seconds = 604800;
};

// The clear-filters action receives `cleared_up_to` as a pointer to member, so it works on this
// local type. `machine` also serves as the text of the domain hint field in the confirm piece.
struct Filters {
  std::string machine;
  std::optional<std::uint64_t> cleared_up_to;
};

// The SSH names section with its stand-in tool in a folder of its own, removed at the end.
struct SshSample {
  std::filesystem::path folder;
  // Declared before `context`, whose initializer takes this object's executor; members are built
  // in the order of declaration, so moving it below `context` would use it before it exists.
  boost::asio::io_context io;
  desktop::SshNamesState state;
  // Surroundings that need no running app: toasts are dropped, reading names counts as switched
  // on, and the user may add rules, so the section can offer that for the names without one.
  desktop::SshNamesContext context{
      .runner = {io.get_executor(),
                 [] {
                 }},
      .clock = quorvel::base::SystemClock::instance(),
      .push_toast = [](std::string, kit::Colour, std::chrono::seconds) {},
      .read_names_on = [] { return true; },
      .may_add_rules = true,
  };

  // Everything happens in order: folder, script, execute bit, then the reset that needs the
  // finished tool. The 20 seconds at the end are an upper bound, since `run_for` returns as soon
  // as the context has no work left.
  SshSample() {
    // `mkdtemp` overwrites the six X characters in place, so the pattern has to be a mutable
    // string and not a literal. The unique name lets several galleries run at the same time.
    std::string pattern = (std::filesystem::temp_directory_path() / "ssh-gallery-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    const std::filesystem::path tool = folder / "qv";
    // The stream is a temporary, closed at the end of this statement. That matters because Linux
    // refuses to execute a file still open for writing. The doubled backslashes reach the script
    // as `\n` for its own `printf` to expand, and the script ignores its arguments, so it answers
    // every call with the same eight names.
    std::ofstream(tool) << "#!/bin/sh\n"
                           "printf '  web-1  allowed\\n  web-2  allowed\\n  db  allowed\\n"
                           "  build  allowed\\n  nas  allowed\\n  camera  allowed\\n"
                           "  printer  new\\n  router  no rule\\n'\n";
    // A newly written file has no execute bit; without this the tool could not be started.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    desktop::reset_ssh_names_section(state, context, tool);
    // The status run ends before the first frame, so that the list shows in every frame.
    io.run_for(std::chrono::seconds(20));
  }
  ~SshSample() {
    std::error_code ignored;
    // The overload with an error code does not throw on file system errors. A destructor is
    // noexcept by default, so an exception leaving it would end the program.
    std::filesystem::remove_all(folder, ignored);
  }
  // A copy would remove the folder while the other object still used it, and its context would
  // hold the executor of the first one's `io`. Deleting the copies also leaves the type without
  // moves, which is why the gallery holds it by pointer.
  SshSample(const SshSample&) = delete;
  SshSample& operator=(const SshSample&) = delete;
};

// What the rule-allows section edits, once with two permissions and once with ports.
struct RuleAllows {
  // One bit for each permission, as `Permissions::bit_of` gives it; 0 means that none is chosen.
  std::uint8_t allowed = 0;
  // Set while the rule is about ports, even if the text is empty. Clicking a permission card
  // resets it, so the rule goes back to permissions.
  std::optional<std::string> ports;
};

// What the screen widgets' samples read and change.
struct WidgetSamples {
  // Declared first and therefore destroyed last, after `withdrawal`, which may hold an action
  // started on this context's executor.
  boost::asio::io_context io;
  std::optional<desktop::StartedAction> withdrawal;
  // Shown in the agent's status row until that row returns true, which clears it for the frames
  // that follow.
  std::optional<std::string> agent_error = "The agent did not answer in time.";
  kit::UpdateChannel channel = kit::UpdateChannel::Stable;
  std::uint32_t keep_days = 7;
  kit::RunAsChoice run_as = kit::FollowWider{};
  std::uint64_t key_lifetime = kit::KEY_LIFETIME_DEFAULT_SECS;
  std::uint64_t invite_lifetime = kit::INVITE_LIFETIME_DEFAULT_SECS;
  std::string field;
};

// One object lives for the whole run and is handed to the chosen piece in each frame, so what a
// widget changes is still there in the next frame. Some fields serve several pieces; that causes
// no clash, as a run draws a single piece.
struct GalleryState {
  // Empty until the `ssh` piece first draws, so that the other pieces do not write a script and
  // wait for it.
  std::unique_ptr<SshSample> ssh;
  std::unique_ptr<WidgetSamples> widgets = std::make_unique<WidgetSamples>();
  // 0b101 has two bits set, hence two permissions, and no ports. The next field is the opposite
  // case: no permission bit, but port text with a single port and a range.
  RuleAllows permissions_chosen{0b101, std::nullopt};
  RuleAllows ports_chosen{0, "443, 8000-8100"};
  std::optional<PortForm> new_port;
  InviteForm invite;
  // Seven names, the number at which the sample's caption says the search comes in. Shortening the
  // list can take the search field out of the picture.
  std::vector<std::string> people = {"Ada", "Grace",    "Linus", "Barbara",
                                     "Ken", "Margaret", "Dennis"};
  std::string search;
  std::optional<PortForm> rule;
  std::vector<int> commands;
  Filters filters;
  bool show_all = false;
  // Starts as true so that the first frame already shows the button in its copied look, without a
  // click.
  bool copied = true;
  bool clicked = false;
  bool fleet = true;
};

// A bordered area of `size` for one sample, with its caption above it.
template <class Draw> void sample(const char* caption, ImVec2 size, Draw draw) {
  // The group makes caption and area one item for the layout, so a `SameLine` after a sample puts
  // the next one beside both, with the captions level.
  ImGui::BeginGroup();
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(kit::MUTED));
  ImGui::TextUnformatted(caption);
  // Popped before the area begins, so that the muted colour stays with the caption and the
  // sample's own text keeps the normal one.
  ImGui::PopStyleColor();
  // The caption is also the child window's ID, so two samples in one frame need different
  // captions. A 0 in `size` takes what is left on that axis. The result can be ignored because
  // `EndChild` is due whether or not the area is visible.
  ImGui::BeginChild(caption, size, true);
  draw();
  ImGui::EndChild();
  ImGui::EndGroup();
}

void help_button() {
  kit::add_icon_button(kit::IconKind::Help, "Help on this page");
}

void draw_headers(GalleryState& state) {
  sample("A page header, wide", ImVec2(0, 110), [&] {
    kit::show_page_header(
        "Ports", "Ports of machines opened on this computer",
        [&] { kit::show_ports_header_actions(state.new_port); }, help_button);
  });
  sample("Seven people: the search comes in", ImVec2(0, 110), [&] {
    kit::show_page_header(
        "People", "Who is in the network and what their devices may do",
        [&] { kit::show_people_header_actions(state.invite, state.people, state.search); },
        help_button);
  });
  // The fixed width of 560 brings the case about; at the full width of the window the title and
  // the button would have more room.
  sample("A long title moves the help button to the next line", ImVec2(560, 150), [&] {
    kit::show_page_header(
        "Machines reachable from this computer right now",
        "Every machine of the network that this computer can reach, with the ones that are "
        "offline now, sorted by name",
        [] { kit::add_filled_button(kit::IconKind::Plus, "Add machine", kit::PRIMARY_BUTTON); },
        help_button);
  });
}

// Two rows of two samples: the left one has a fixed width of 470, and the right one, with width 0,
// takes the rest of the line.
void draw_empty_states(GalleryState& state) {
  sample("Terminals, nothing open", ImVec2(470, 330), [&] {
    kit::show_empty_state(kit::IconKind::Terminal, "No terminals open",
                          "Pick a machine to open a shell on it.",
                          [&] { kit::show_machines_action(state.commands, 1); });
  });
  ImGui::SameLine();
  sample("Activity, filters match nothing", ImVec2(0, 330), [&] {
    kit::show_empty_state(kit::IconKind::Search, "Nothing matches these filters",
                          "Try a longer time or fewer filters.", [&] {
                            kit::show_clear_filters_action(state.filters, &Filters::cleared_up_to);
                          });
  });
  sample("Access, no rules, in a short area", ImVec2(470, 300), [&] {
    kit::show_empty_state(kit::IconKind::Shield, "No access rules",
                          "Nobody can use any machine until you add a rule.",
                          [&] { kit::show_empty_rules_action(state.rule); });
  });
  ImGui::SameLine();
  sample("A file that cannot be shown", ImVec2(0, 300), [&] {
    // Both locals start afresh in each frame, so clicking the sample's button leaves no trace and
    // the next frame looks the same.
    int pending = 0;
    bool retry = false;
    kit::show_empty_state(kit::IconKind::File, "This file is too large to show",
                          "It is 40 MB; download it to open it here.",
                          [&] { kit::show_file_problem_action(true, pending, 1, retry); });
  });
}

void draw_rows(GalleryState& state) {
  sample("Setting rows", ImVec2(0, 170), [&] {
    // The two rows differ in their third argument: nothing here, a button's text in the next one.
    kit::show_setting_row("Short names",
                          "Names of machines work without the network's domain when this is on.",
                          std::nullopt, state.clicked);
    kit::show_setting_row("Name servers",
                          "Names outside the network are asked of these servers, in order.",
                          std::string_view("Add server"), state.clicked);
  });
  sample("List rows: 80 points for the buttons, 196 with a badge", ImVec2(0, 200), [&] {
    kit::add_page_row(0, "ads.example.com", "Added to names without a dot",
                      kit::Badge{"Blocked", kit::AMBER});
    kit::add_page_row(1, "1.1.1.1", "");
    // The long name checks that the text gives way to the badge and the buttons instead of running
    // beneath them.
    kit::add_page_row(2,
                      "a-very-long-block-list.example.com/lists/advertising/and/trackers/and/"
                      "more/of/them/kept/up/to/date/every/day/by/the/people/who/look/after/"
                      "this/list/of/names",
                      "Updated every day", kit::Badge{"Ready", kit::GREEN});
  });
  // The padding of 16 on both sides leaves 118 of the 150 points. That is less than the 196 a row
  // with a badge keeps free, and a row without one has only 118 - 80 = 38 left for its text.
  sample("A line narrower than the buttons", ImVec2(150, 200), [&] {
    kit::add_page_row(0, "ads.example.com", "Blocked names", kit::Badge{"Blocked", kit::AMBER});
    kit::add_page_row(1, "9.9.9.9", "");
  });
}

void draw_lists() {
  sample("Help items", ImVec2(0, 210), [] {
    kit::add_list_item("1.", kit::ACCENT, "Pick the machine in the list.");
    kit::add_list_item("2.", kit::ACCENT, "Choose Open shell, or press Enter.");
    kit::add_list_item("10.", kit::ACCENT, "The tenth step starts where the others do.");
    kit::add_list_item("\u2022", kit::ACCENT, "A point worth knowing, in the same cell.");
  });
  sample("Release notes", ImVec2(0, 300), [] {
    desktop::show_release_notes({"Quorvel 2.4",
                                 {{"New", {"Ports open from the app", "A search for people"}},
                                  {"Fixed", {"Copying a file twice"}},
                                  {"Changed", {"Shorter menus", "The tray icon"}}}});
  });
}

void draw_marks(GalleryState& state) {
  sample("The invite, copied", ImVec2(0, 80), [&] {
    kit::show_copy_invite_button("Join the network home: install Quorvel, then open the invite",
                                 state.copied);
  });
  sample("The remote screen, not reached", ImVec2(520, 200), [] {
    // The two cards show both outcomes of the flag: false with a reason for the failure, and true
    // with no reason while the connection is still being made.
    kit::show_screen_connect_card(500, false, "build-server cannot be reached",
                                  std::string("It has been offline for a day."));
  });
  ImGui::SameLine();
  sample("The remote screen, reaching", ImVec2(0, 200), [] {
    kit::show_screen_connect_card(500, true, "Reaching build-server\u2026", std::nullopt);
  });
}

// On the page's own background, as the pages draw their cards.
template <class Draw> void on_page(const char* caption, ImVec2 size, Draw draw) {
  // Pushed before the sample because `BeginChild` reads the colour when the area begins.
  // `apply_style` makes child areas transparent, so without this the cards would lie on the
  // window's panel colour. Child areas that the sample opens itself get this background too,
  // unless they set another.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, kit::to_imgui(kit::BG));
  sample(caption, size, draw);
  ImGui::PopStyleColor();
}

void draw_cards(GalleryState& state) {
  on_page("Section cards, the last one too followed by 10", ImVec2(480, 330), [&] {
    kit::show_section_card("Join keys", "Who decides that a new device may use the network",
                           kit::SectionAction{"Make a key",
                                              [&] {
                                                state.clicked = true;
                                              }},
                           [] { ImGui::TextUnformatted("qvj-office, 3 uses left"); });
    kit::show_section_card("How long access lasts", std::nullopt, std::nullopt,
                           [] { ImGui::TextUnformatted("30 days"); });
    // Something has to follow the last card, or the gap beneath it could not be seen.
    kit::add_muted_text("The text after the cards");
  });
  ImGui::SameLine();
  on_page("A page card and plain cards of margin 6 and 8", ImVec2(0, 330), [] {
    kit::show_page_card([] { ImGui::TextUnformatted("Open the console in your browser"); });
    kit::show_plain_card(6, [] { ImGui::TextUnformatted("build-server"); });
    ImGui::SameLine();
    kit::show_plain_card(8, [] { ImGui::TextUnformatted("nas"); });
  });
  // The list is shared by the card row and the divided list. Both spans point into it, which holds
  // because each sample draws before this function returns.
  const std::vector<std::string> machines{"build-server", "nas", "desk", "laptop"};
  // Four cards of 200 need at least 800 points, while 480 less the padding of 32 leaves 448, so
  // this covers a row that cannot hold all its cards side by side.
  on_page("A row of cards 200 wide", ImVec2(480, 230), [&] {
    kit::show_card_row(std::span<const std::string>(machines), 200, [](const std::string& name) {
      ImGui::TextUnformatted(name.c_str());
      kit::add_muted_text("Online");
    });
  });
  ImGui::SameLine();
  on_page("Divided lists of rows 16 x 12 and rows drawn one by one", ImVec2(0, 230), [&] {
    kit::show_divided_list(std::span<const std::string>(machines), ImVec2(16, 12),
                           [](const std::string& name) { ImGui::TextUnformatted(name.c_str()); });
    for (std::size_t i = 0; i < 2; ++i) {
      // The divider belongs to the row after it, so it is called before that row's text and told
      // the row's index.
      kit::show_list_divider(i);
      ImGui::TextUnformatted(i == 0 ? "Everyone can open shells on all machines"
                                    : "Admins can do everything on all machines");
    }
  });
}

// The sample data is static: built in the first frame and reused later, and it outlives the spans
// handed to the dialog body.
void draw_confirmations(GalleryState& state) {
  static const std::vector<quorvel::proto::Device> network = [] {
    std::vector<quorvel::proto::Device> devices(3);
    const char* names[] = {"web-1", "db", "nas"};
    for (std::size_t i = 0; i < devices.size(); ++i) {
      devices[i].name = names[i];
      devices[i].kind = quorvel::proto::DeviceKind::Agent;
    }
    return devices;
  }();
  static const std::vector<quorvel::proto::Device> own = [] {
    quorvel::proto::Device laptop;
    laptop.name = "ann-laptop";
    laptop.kind = quorvel::proto::DeviceKind::Client;
    laptop.user = "ann@x.org";
    return std::vector{laptop};
  }();
  // Copies `own`, so it must stay below it.
  static const std::vector<desktop::PersonDevices> people{{"Ann", own}};
  using quorvel::proto::Selector;
  // A rule from Ann's account to the machines in `to`. `allow` is the raw permission mask, so 6
  // (0b110) holds two permissions and 2 (0b010) one of them.
  const auto rule = [](Selector to, std::uint8_t allow) {
    return quorvel::proto::RuleSpec{Selector{Selector::User{"ann@x.org"}}, std::move(to),
                                    quorvel::proto::Permissions{allow}};
  };
  static const std::vector<quorvel::proto::RuleSpec> only{rule(Selector{Selector::Any{}}, 2)};
  // Together with `left` this is a removal that does not take everything away: the rule for all
  // machines with mask 6 goes, the one for web-1 with mask 2 stays, so Ann keeps permission bit 2
  // on web-1 alone.
  static const std::vector<quorvel::proto::RuleSpec> two{
      rule(Selector{Selector::Any{}}, 6), rule(Selector{Selector::Device{"web-1"}}, 2)};
  static const std::vector<quorvel::proto::RuleSpec> left{
      rule(Selector{Selector::Device{"web-1"}}, 2)};
  const desktop::SentenceParts sentence{"Ann", "open shells", " on ", "all machines"};
  // Draws one dialog body from the rules before the change, the rules after it and an optional
  // failure. The sentence, devices and people are the same in all samples, so the differences
  // between them come from these three arguments.
  const auto body = [&](std::span<const quorvel::proto::RuleSpec> now,
                        std::span<const quorvel::proto::RuleSpec> after,
                        std::optional<std::string> error) {
    desktop::show_rule_change_body(
        desktop::RuleChange{sentence, now, after, network, own, people, std::move(error)}, [] {
          kit::add_filled_button(kit::NO_ICON, "Remove", kit::DANGER_BUTTON);
          ImGui::SameLine();
          kit::add_filled_button(kit::NO_ICON, "Cancel", kit::SECONDARY_BUTTON);
        });
  };
  on_page("Removing the only rule", ImVec2(480, 250), [&] { body(only, {}, std::nullopt); });
  ImGui::SameLine();
  on_page("Another rule still gives shells, and a failure", ImVec2(0, 250),
          [&] { body(two, left, "the control plane refused the change"); });
  // The same rules are passed as before and after, so this change takes nothing away from anyone.
  on_page("A rule nobody is matched by", ImVec2(480, 150), [&] { body(left, left, std::nullopt); });
  ImGui::SameLine();
  // The two fields borrow strings from the gallery state, as they need text that lasts from frame
  // to frame.
  on_page("Company sign-in fields and a request's code", ImVec2(0, 230), [&] {
    desktop::add_redirect_port_field(state.search);
    desktop::add_domain_hint_field(state.filters.machine);
    desktop::draw_request_code_line("A7F3-19C2");
  });
}

void draw_small_pieces(GalleryState& state) {
  sample("The install step", ImVec2(460, 60),
         [] { kit::show_install_step_with_link(kit::download_page_address()); });
  sample("A value longer than its row", ImVec2(460, 60), [] {
    kit::show_value_row(
        "https://dns.example.net/dns-query/for/the/whole/office/network/and/the/branch/offices",
        kit::IconKind::Copy, "Copy the server");
  });
  sample("The fleet choice, on and not offered", ImVec2(460, 90), [&] {
    kit::show_fleet_check_box(state.fleet, true);
    // The same check box is drawn twice in this area; without an ID of its own the second would
    // clash with the first in ImGui.
    ImGui::PushID("not offered");
    bool off = false;
    kit::show_fleet_check_box(off, false);
    ImGui::PopID();
  });
  sample("A folder without folders", ImVec2(220, 170),
         [] { kit::show_folder_list_state(kit::FolderListState::NoSubfolders); });
  ImGui::SameLine();
  sample("A folder list loading", ImVec2(220, 170),
         [] { kit::show_folder_list_state(kit::FolderListState::Loading); });
  // Asked for in each frame, so the menu is still open in the last one, which is the frame that
  // gets saved. It must be called at the same ID level as `BeginPopup`, or the two names would not
  // match.
  ImGui::OpenPopup("terminal menu");
  // Applies to the next window that begins, so it has to come right before `BeginPopup`; otherwise
  // the menu would open at the mouse, wherever that is.
  ImGui::SetNextWindowPos(ImVec2(560, 40));
  if (ImGui::BeginPopup("terminal menu")) {
    kit::menu_entry_with_shortcut(true, "Copy", "Ctrl+Shift+C");
    // The one entry passed false, so that both states of an entry can be compared.
    kit::menu_entry_with_shortcut(false, "Paste", "Ctrl+Shift+V");
    kit::menu_entry_with_shortcut(true, "Find\u2026", "Ctrl+Shift+F");
    kit::menu_entry_with_shortcut(true, "Split right", "Ctrl+Shift+D");
    kit::menu_entry_with_shortcut(true, "Close and stop the shell", "Ctrl+Shift+W");
    ImGui::EndPopup();
  }
}

void draw_ssh_names(GalleryState& state) {
  // Built in the first frame, which waits for the tool's answer; later frames keep the same object
  // and its list.
  if (!state.ssh) {
    state.ssh = std::make_unique<SshSample>();
  }
  sample("The SSH names section, the tool answering", ImVec2(560, 640),
         [&] { (void)desktop::show_ssh_names_section(state.ssh->state, state.ssh->context); });
}

void draw_port_form(GalleryState&) {
  namespace ports = desktop::ports;
  quorvel::proto::EndpointId::Array bytes{};
  // The array is filled again for the second machine, so `web` has to be built before that.
  bytes.fill(0x11);
  const quorvel::proto::EndpointId web(bytes);
  bytes.fill(0x22);
  const quorvel::proto::EndpointId bare(bytes);
  // Ports are ranges with both ends, so a single port is written twice. The second machine has
  // none, which is the case of a machine without rules.
  const std::vector<ports::PortChoice> choices = {
      {"web-1", web, {{22, 22}, {80, 80}, {8000, 8100}}}, {"bare", bare, {}}};
  // 5432 is neither 22 nor 80 and lies outside 8000 to 8100, so the check has a port to object to.
  // The form is rebuilt in each frame and so shows the same input each time.
  ports::OpenPortForm some_ports{web.to_string(), "", "5432", ""};
  sample("A machine with some ports, a port outside them", ImVec2(480, 420), [&] {
    (void)ports::show_open_port_form(
        460, some_ports, choices, ports::check_open_port_form(some_ports, choices), {true, true});
  });
  ImGui::SameLine();
  ports::OpenPortForm no_ports{bare.to_string(), "db.internal", "", ""};
  sample("A machine without rules, a host behind it", ImVec2(480, 420), [&] {
    (void)ports::show_open_port_form(460, no_ports, choices,
                                     ports::check_open_port_form(no_ports, choices), {true, true});
  });
}

// The add-rule form's permission cards: the title, icon and description of each permission.
struct PermissionCard {
  // Tells the reader whose row this is; the lookup goes by position and does not compare it.
  quorvel::proto::Permission permission;
  kit::IconKind icon;
  std::string_view title;
  std::string_view description;
};
// Indexed by the permission's numeric value, so the rows must follow the enum's order from 0
// without gaps. A permission added to the enum needs its row at the same position, or cards would
// show another permission's text or be read past the end.
constexpr PermissionCard PERMISSION_CARDS[] = {
    {quorvel::proto::Permission::Exec, kit::IconKind::Prompt, "Run commands",
     "One command at a time, with qv exec"},
    {quorvel::proto::Permission::Shell, kit::IconKind::Terminal, "Open shells",
     "Terminals, which can do anything"},
    {quorvel::proto::Permission::Read, kit::IconKind::Eye, "Read files",
     "List folders and download files"},
    {quorvel::proto::Permission::Write, kit::IconKind::Pencil, "Write files",
     "Upload and replace files"},
    {quorvel::proto::Permission::Screen, kit::IconKind::Screen, "Use the screen",
     "See the desktop, with mouse and keyboard"},
    {quorvel::proto::Permission::Device, kit::IconKind::Port, "Use serial devices",
     "Serial ports, such as a diagnostic scanner"},
    {quorvel::proto::Permission::Usb, kit::IconKind::Port, "Use USB devices",
     "Shared USB devices, as if plugged in here"},
};

// `choose_what_rule_allows` decides the layout and calls back with a row of permissions and a card
// width; the callback draws the cards and writes clicks straight into `rule`, which the next frame
// then shows.
void draw_rule_allows_section(RuleAllows& rule) {
  namespace ports = desktop::ports;
  ports::choose_what_rule_allows(
      rule.allowed, rule.ports,
      [&](std::span<const quorvel::proto::Permission> row, float card_width) {
        for (std::size_t i = 0; i < row.size(); ++i) {
          const PermissionCard& card = PERMISSION_CARDS[static_cast<std::size_t>(row[i])];
          const std::uint8_t bit = quorvel::proto::Permissions::bit_of(row[i]);
          // Only from the second card on: before the first, it would pull the card up beside
          // whatever was drawn last.
          if (i > 0) {
            ImGui::SameLine(0, 8);
          }
          if (kit::add_option_card(card.icon, card.title, card.description,
                                   (rule.allowed & bit) != 0, card_width)
                  .clicked) {
            // Flips this permission and leaves the others: with `allowed` at 0b101, a card whose
            // bit is 0b100 gives 0b001, and a second click brings 0b101 back.
            rule.allowed ^= bit;
            // A rule is about permissions or ports, so touching a permission drops the port text.
            rule.ports.reset();
          }
        }
      });
}

// As wide as the add-rule dialog gives its form: 540 points inside the sample's padding.
void draw_rule_allows(GalleryState& state) {
  // 572 is the form's 540 plus the padding of 16 on each side; a change to `WindowPadding` in
  // `apply_style` needs a change here as well.
  sample("Two permissions chosen", ImVec2(572, 312),
         [&] { draw_rule_allows_section(state.permissions_chosen); });
  sample("Open ports chosen, ports typed", ImVec2(572, 352),
         [&] { draw_rule_allows_section(state.ports_chosen); });
}

quorvel::proto::Subnet sample_subnet(const char* address, std::uint8_t length) {
  return {*quorvel::base::IpAddress::parse(address), length};
}

// Stands in for withdrawing an offered network: when awaited it succeeds at once, so the rows need
// no agent to talk to.
boost::asio::awaitable<quorvel::base::Result<void>> withdraw_nothing() {
  co_return quorvel::base::Result<void>{};
}

void draw_status_lines() {
  sample("Status lines", ImVec2(480, 330), [] {
    kit::add_status_line(kit::GREEN, "On, and working.", kit::LineLook::Muted);
    kit::add_status_line(kit::AMBER,
                         "It offers to be an exit, and waits for an answer. An admin decides "
                         "under Machines.",
                         kit::LineLook::SmallMutedWrapped);
    kit::add_network_behind_line({"office", std::nullopt, sample_subnet("192.168.10.0", 24)});
    kit::add_network_behind_line(
        {"lab", "Another route covers it", sample_subnet("10.20.0.0", 16)});
    const kit::ConnectionWay ways[] = {{0, 20'700'000, true, true}, {0, 3'000'000, false, true}};
    kit::add_reachability_line(true, {}, ways, "web-1");
    kit::add_reachability_line(false, {}, {}, "nas");
    // Both times are fixed, 3,600,000 apart, instead of coming from the clock, so the row looks
    // the same in every run.
    kit::add_presence_row({false, 1'798'759'800'000}, 1'798'763'400'000);
    for (const kit::PortsState state : {kit::PortsState::Reachable, kit::PortsState::NoRule}) {
      kit::add_ports_state_row(state);
    }
    // One name, to agree with the two of three machines in the line that it accompanies.
    const std::string unchecked[] = {"nas"};
    kit::add_signature_check_line("2 of 3 machines check signatures.", unchecked);
    kit::add_machine_name_cell("build-server-with-a-name-far-too-long-for-its-cell");
  });
}

void draw_agent_rows(WidgetSamples& widgets) {
  sample("Rows of this computer's agent", ImVec2(0, 330), [&] {
    kit::add_waiting_line("Turning it on. Your system may ask for your password.");
    // True is the row's request to drop the error, so the text is cleared and the row appears
    // without it from the next frame on.
    if (kit::add_agent_status_row(kit::AMBER, "The agent is installed, but not running.", true,
                                  widgets.agent_error)) {
      widgets.agent_error.reset();
    }
    kit::add_agent_status_row(kit::GREEN, "On. The agent is running.");
    const desktop::ActionRunner runner{widgets.io.get_executor(), [] {
                                       }};
    // Both offers share the single `withdrawal` slot, so an action started from one row is visible
    // to the other.
    for (const kit::OfferedNetwork& offer :
         {kit::OfferedNetwork{sample_subnet("192.168.1.0", 24), "approved"},
          kit::OfferedNetwork{sample_subnet("10.9.0.7", 32), "waiting for an admin"}}) {
      kit::add_offer_row(offer, widgets.withdrawal, runner,
                         [](quorvel::proto::Subnet) { return withdraw_nothing(); });
    }
    kit::show_run_as_row({std::nullopt, "root", "on every machine", std::nullopt});
    kit::show_run_as_row({"db-1", "postgres", "chosen here", "no such account"});
  });
}

void draw_choice_lists(WidgetSamples& widgets) {
  sample("Choice lists", ImVec2(480, 0), [&] {
    const auto channels = kit::update_channel_items();
    kit::show_update_channel_choice(true, widgets.channel, channels);
    ImGui::SameLine();
    // The items depend on the value now chosen, so they are made anew in each frame, before the
    // list that shows them.
    const auto keep = kit::activity_keep_items(widgets.keep_days);
    kit::show_activity_keep_choice(false, widgets.keep_days, keep);
    // Kept in a local that lives as long as `run_as`, in case the items refer to these names.
    const std::string accounts[] = {"deploy", "backup"};
    const auto run_as = kit::run_as_items(accounts);
    kit::show_run_as_choice(true, "web-1", widgets.run_as, run_as);
    const auto lifetimes = kit::key_lifetime_items();
    kit::show_key_lifetime_choice(widgets.key_lifetime, lifetimes);
    kit::show_invite_lifetime_choice(widgets.invite_lifetime);
  });
}

void draw_small_widgets(WidgetSamples& widgets) {
  sample("Small widgets", ImVec2(0, 0), [&] {
    kit::show_file_list_area([] {
      for (const char* name : {"notes.txt", "photos", "report.pdf"}) {
        ImGui::TextUnformatted(name);
      }
    });
    kit::add_sized_label("A label that takes the width the layout leaves it, in amber.",
                         kit::AMBER);
    kit::show_labeled_field_content("Machine name", widgets.field, "web-1");
  });
}

// A grid of two by two: fixed widths of 480 on the left, the rest of the line on the right. The
// upper samples share a height of 330, so the lower row starts level.
void draw_screen_widgets(GalleryState& state) {
  draw_status_lines();
  ImGui::SameLine();
  draw_agent_rows(*state.widgets);
  draw_choice_lists(*state.widgets);
  ImGui::SameLine();
  draw_small_widgets(*state.widgets);
}

// Handed to the gallery window as its style. The sizes of the samples count on the padding set
// here, so changing it alters how much room each sample has.
void apply_style(ImGuiStyle& style) {
  style.Colors[ImGuiCol_WindowBg] = kit::to_imgui_vec4(kit::PANEL);
  style.Colors[ImGuiCol_PopupBg] = kit::to_imgui_vec4(kit::SURFACE);
  style.Colors[ImGuiCol_ChildBg] = kit::to_imgui_vec4(kit::TRANSPARENT);
  style.Colors[ImGuiCol_FrameBg] = kit::to_imgui_vec4(kit::BG);
  style.Colors[ImGuiCol_Border] = kit::to_imgui_vec4(kit::BORDER);
  style.Colors[ImGuiCol_Text] = kit::to_imgui_vec4(kit::TEXT);
  style.FrameRounding = 7;
  style.FrameBorderSize = 1;
  style.WindowPadding = ImVec2(16, 12);
  style.ItemSpacing = ImVec2(8, 6);
}

} // namespace

int main(int argc, char** argv) {
  desktop::testing::GalleryWindow window{
      .title = "Parts gallery", .width = 1000, .height = 760, .style = apply_style};
  // Declared after the window and so destroyed before it; this is also when the SSH sample's
  // folder is removed.
  GalleryState state;
  using Draw = void (*)(GalleryState&);
  // The names are what `--piece` accepts, so they have to agree with the list at the top of the
  // file and with the tests. Each entry is a plain function pointer, which a lambda without
  // captures converts to; that is how `draw_lists`, which takes no state, fits in.
  const std::pair<std::string_view, Draw> pieces[] = {
      {"header", draw_headers},
      {"empty", draw_empty_states},
      {"rows", draw_rows},
      {"lists",
       [](GalleryState&) {
         draw_lists();
       }},
      {"marks", draw_marks},
      {"cards", draw_cards},
      {"confirm", draw_confirmations},
      {"small", draw_small_pieces},
      {"ssh", draw_ssh_names},
      {"port-form", draw_port_form},
      {"rule-allows", draw_rule_allows},
      {"screen-widgets", draw_screen_widgets},
  };
  return desktop::testing::run_gallery_piece(window, argc, argv, state, pieces);
}
