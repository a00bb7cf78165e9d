// The administration pieces that other pages host, one at a time with sample data in a real
// GLFW window with OpenGL 3.3, as under Xvfb in the tests: `--piece this-device` (the Settings
// page's This device section, inside and outside a network), `access-cell` (rule rights in
// words with the Show and Hide of reached machines), `signed-rules` (the five status lines),
// `admin-rows` (the devices that will sign the rules, and list rows' text columns), `pickers`
// (the Screens page's machine list, long enough to search), `join-key` (the join key dialog's
// form and its made key), `update-row` (Updates rows: versions, note and progress),
// `machine-networks-behind` (a machine's networks in each state with their buttons) and
// `add-network` (the dialog that offers a network from a machine). Draws
// `--frames N` frames (default 3), fails when OpenGL reports an error, and with
// `--screenshot FILE` saves the last frame as a PNG.

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/kit/app_style.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/settings_rows.h"
#include "quorvel/desktop/machines/join_key_dialog.h"
#include "quorvel/desktop/machines/machine_pickers.h"
#include "quorvel/desktop/machines/update_row.h"
#include "quorvel/desktop/people/access_cell.h"
#include "quorvel/desktop/people/admin_device_rows.h"
#include "quorvel/desktop/people/signed_rules_lines.h"
#include "quorvel/desktop/run_as/run_as_section.h"
#include "quorvel/desktop/settings_page/this_device_card.h"
#include "quorvel/desktop/subnets/networks_behind.h"
#include "quorvel/desktop/testing/gallery_window.h"

#include "quorvel/mesh/node/device_key.h"

#include <boost/asio/io_context.hpp>
#include <imgui.h>

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace desktop = quorvel::desktop;
namespace kit = quorvel::desktop::kit;
namespace mesh = quorvel::mesh;
namespace proto = quorvel::proto;

namespace {

// Allocated once and not deleted, so it outlives the static samples: `PickerSample` holds an
// executor of it and is destroyed at exit. Nothing runs the context, so work posted to it stays
// queued.
asio::io_context& idle_loop() {
  static asio::io_context* const loop = new asio::io_context; // NOLINT
  return *loop;
}

// The id comes from a newly generated key, so two samples with the same name are still different
// devices. It also differs on each call, which is why the pieces build their devices once, in
// statics, and not on each frame. `user` stays unset; a sample that belongs to a person sets it
// afterwards.
proto::Device sample_device(std::string name, proto::DeviceKind kind, proto::MemberRole role,
                            proto::DeviceStatus status = proto::DeviceStatus::Active) {
  proto::Device device;
  device.id = mesh::DeviceKey::generate()->id();
  device.name = std::move(name);
  device.kind = kind;
  device.role = role;
  device.status = status;
  device.online = true;
  device.access = "screen";
  device.info.os = "linux";
  return device;
}

// A section heading between the samples of one piece.
void caption(std::string_view text) {
  ImGui::Dummy(ImVec2(0, 10));
  kit::add_muted_label(text);
  ImGui::Separator();
}

// Shows the same card for three views: a device with an owner, one whose `user` is unset, and one
// with neither a name nor a device of its own.
void draw_this_device() {
  static const desktop::ThisDeviceView inside{
      .name = "ada-laptop",
      .own =
          [] {
            proto::Device own =
                sample_device("ada-laptop", proto::DeviceKind::Client, proto::MemberRole::Admin);
            own.user = "ada@example.org";
            return own;
          }(),
      .id = mesh::DeviceKey::generate()->id()};
  // `outside` and `no_owner` borrow the id of `inside`. Statics in a function are initialised in
  // the order they are reached, so `inside` has to stay first.
  static const desktop::ThisDeviceView outside{std::nullopt, std::nullopt, inside.id};
  static const desktop::ThisDeviceView no_owner{
      "kiosk", sample_device("kiosk", proto::DeviceKind::Client, proto::MemberRole::Member),
      inside.id};
  ImGui::PushItemWidth(-1);
  const auto card = [](const char* id, std::string_view title,
                       const desktop::ThisDeviceView& view) {
    caption(title);
    // Each card gets a child window under its own id, so the three don't merge into one. ImGui
    // wants `EndChild` whatever `BeginChild` returned, hence no test of the result.
    ImGui::BeginChild(id, ImVec2(620, 170));
    desktop::show_this_device_card(view);
    ImGui::EndChild();
  };
  card("inside", "A person's admin device", inside);
  card("no-owner", "Joined with a key made for no person", no_owner);
  card("outside", "Outside a network", outside);
  ImGui::PopItemWidth();
}

void draw_access_cells() {
  // Kept between frames so that Show and Hide have a lasting effect. It runs parallel to `samples`
  // by index: the second sample starts with its list open, and a sample added below needs an entry
  // here too.
  static std::array<bool, 4> shown{false, true, false, false};
  struct Sample {
    std::string_view title;
    proto::Permissions allow;
    proto::PortRanges ports;
    bool can_list;
    std::size_t reached;
  };
  // `reached` is read against the fixed five machines of the cell: the first sample reaches 5 of 5
  // and the third 1 of 5. The mask 0b1100 sets bits 2 and 3 and nothing else. The third sample is
  // also the one that cannot list its machines.
  const Sample samples[] = {
      {"Every permission, reaching every machine", proto::ALL_PERMISSIONS, {}, true, 5},
      {"Every permission and a port, list shown", proto::ALL_PERMISSIONS, {{22, 22}}, true, 3},
      {"Read and write only, one machine", proto::Permissions{0b1100}, {}, false, 1},
      {"No permission, two port ranges", proto::Permissions{}, {{80, 80}, {8000, 8100}}, true, 2},
  };
  for (std::size_t i = 0; i < std::size(samples); ++i) {
    const Sample& sample = samples[i];
    caption(sample.title);
    // The cells draw the same widgets, so without an id per sample ImGui would take their buttons
    // for one and the same.
    ImGui::PushID(static_cast<int>(i));
    desktop::AccessCell cell{.ports = sample.ports,
                             .allow = sample.allow,
                             .can_list = sample.can_list,
                             .reached = sample.reached,
                             .machines = 5,
                             .hide_one = false,
                             .singular = "machine",
                             .plural = "machines",
                             .list_shown = shown[i]};
    // The cell is a local built anew in each frame and cannot remember a click. The result asks
    // for the switch, which is stored in `shown` and appears in the next frame.
    if (desktop::show_access_cell(cell)) {
      shown[i] = !shown[i];
    }
    ImGui::PopID();
  }
}

// These lines take no data; a state is made up by which of them are called together. The last two
// states share the line about admins and differ in the lines about signatures, and the recovery
// code line belongs to the middle one.
void draw_signed_rules_lines() {
  caption("Without signed rules");
  desktop::show_server_decides_line();
  caption("Signed, not post-quantum yet");
  desktop::show_admins_decide_line();
  desktop::show_signatures_classic_line();
  desktop::show_recovery_code_classic_line();
  caption("Signed and post-quantum");
  desktop::show_admins_decide_line();
  desktop::show_signatures_pq_line();
}

// Draws two unrelated samples below each other: the device rows inside a frame like that of their
// dialog, then the text columns of list rows with an outline around the room each one has.
void draw_admin_rows() {
  static const std::vector<proto::Device> devices = [] {
    std::vector<proto::Device> made = {
        sample_device("ada-laptop", proto::DeviceKind::Client, proto::MemberRole::Admin),
        sample_device("build-box", proto::DeviceKind::Agent, proto::MemberRole::Admin),
        sample_device("bob-laptop", proto::DeviceKind::Client, proto::MemberRole::Member),
        sample_device("ada-phone", proto::DeviceKind::Client, proto::MemberRole::Admin,
                      proto::DeviceStatus::Pending),
        sample_device("ada-laptop", proto::DeviceKind::Client, proto::MemberRole::Admin),
        sample_device("grace-workstation in the accounting office on the second floor, by the "
                      "north window that looks over the yard",
                      proto::DeviceKind::Client, proto::MemberRole::Admin),
    };
    return made;
  }();
  // The numbers are keyed by id and picked by position: the first "ada-laptop" gets 3 and the
  // device with the very long name gets 12. The second "ada-laptop", at index 4, has another id
  // and so no number. Reordering `devices` would move the numbers to other rows.
  static const desktop::DeviceNumbers numbers = {{devices[0].id, 3}, {devices[5].id, 12}};
  caption("Turn on signed rules? (480 wide)");
  ImGui::BeginChild("trust-on", ImVec2(480, 200), true);
  kit::add_colored_label("From now on only these devices can change who may do what:", kit::TEXT);
  ImGui::BeginChild("admins", ImVec2(0, 110));
  desktop::show_admin_device_rows(devices, numbers);
  ImGui::EndChild();
  kit::add_colored_label("This cannot be turned off again.", kit::AMBER);
  ImGui::EndChild();

  caption("List rows' text columns: with a description, cut, an empty title, title alone");
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"example.org", "Search domain"},
      {"A very long entry title that does not fit in the text column of its row, not at all",
       "and a description that is just as long, so that both of the lines end in an ellipsis"},
      {"", "A description under an empty title"},
      {"A title alone", ""},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    ImGui::PushID(static_cast<int>(i));
    // The text gets what the controls of a row leave over, from at most 560 pixels. Rows 0 and 2
    // leave room for the plain controls, rows 1 and 3 for controls with a badge, so both widths
    // are seen.
    const float width = std::min(ImGui::GetContentRegionAvail().x, 560.0f) -
                        (i % 2 == 0 ? kit::LIST_ROW_CONTROLS : kit::LIST_ROW_CONTROLS_WITH_BADGE);
    // The corner is taken before the text moves the cursor. `AddRect` goes straight to the draw
    // list and takes no space in the layout.
    const ImVec2 top = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddRect(
        top, ImVec2(top.x + width, top.y + kit::LIST_ROW_MIN_HEIGHT), kit::to_imgui(kit::BORDER));
    kit::show_page_row_text(width, rows[i].first, rows[i].second);
    // The next row starts at a fixed distance from the corner, however tall the text turned out,
    // so text that needs more than the minimum height shows as running over its outline.
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + kit::LIST_ROW_MIN_HEIGHT + 6));
    ImGui::PopID();
  }
}

// The state and machine list behind the picker piece. The repaint callback does nothing and the
// executor is that of the idle loop, so the picker can be drawn without an application around it.
struct PickerSample {
  desktop::AppState state{.runtime = idle_loop().get_executor(),
                          .repaint = [] {},
                          .here = desktop::HereCache({"here", "linux", "x86_64", ""},
                                                     [] { return desktop::HerePlaces{}; })};
  std::vector<proto::Device> machines;
  std::string search = "web";

  PickerSample() {
    const char* names[] = {"web-1",   "web-2",  "db",      "build",  "nas",   "camera",
                           "printer", "router", "web-old", "backup", "kiosk", "lab"};
    // The two remainders mix the properties over twelve machines: indices 2, 5, 8 and 11 are
    // offline, and 0, 4 and 8 run Windows. The three names that contain the search text "web"
    // therefore differ: web-1 is online with Windows, web-2 online with Linux, and web-old offline
    // with Windows.
    for (std::size_t i = 0; i < std::size(names); ++i) {
      proto::Device machine =
          sample_device(names[i], proto::DeviceKind::Agent, proto::MemberRole::Member);
      machine.online = i % 3 != 2;
      machine.info.os = i % 4 == 0 ? "windows" : "linux";
      machines.push_back(std::move(machine));
    }
    // The session gets the same devices, with the same ids, as the list handed to the picker.
    // `machines` is copied and not moved from, because `draw_pickers` still passes it on.
    state.session.devices = desktop::SharedList<proto::Device>(machines);
  }
};

void draw_pickers() {
  // Built on the first frame and then kept, so the machines keep their generated ids from one
  // frame to the next. The callback given to the picker is empty.
  static PickerSample sample;
  desktop::show_screen_machine_picker(sample.state, sample.search, sample.machines, [] {});
}

// Draws the same dialog body twice. The first draft has no `made` text and comes with an error
// message; the second has `made` set and comes without an error.
void draw_join_key() {
  static desktop::JoinKeyDraft form = [] {
    desktop::JoinKeyDraft draft;
    draft.for_machines = true;
    draft.reusable = true;
    return draft;
  }();
  caption("The form, for machines");
  ImGui::BeginChild("form", ImVec2(520, 330), true);
  desktop::show_join_key_body(form, std::string("the control plane is not known yet; try again "
                                                "in a moment"));
  ImGui::EndChild();
  static desktop::JoinKeyDraft made = [] {
    desktop::JoinKeyDraft draft;
    draft.made = "quorveld join --ticket qv1-3f9a7c2e-5b1d-4e8f-9a6b-0c2d4e6f8a1b";
    draft.for_machines = true;
    return draft;
  }();
  caption("The made key");
  ImGui::BeginChild("made", ImVec2(520, 200), true);
  desktop::show_join_key_body(made, std::nullopt);
  ImGui::EndChild();
}

void draw_update_rows() {
  // Takes what varies between the rows and fixes the rest, such as the installed version 0.5.0.
  // `restart_expected` follows from the status, so it is true just for the row with
  // `UPDATE_RESTARTING`.
  const auto row = [](std::string name, bool is_app, std::string os,
                      std::optional<std::string> newest, std::uint8_t status,
                      std::uint8_t percent) {
    return desktop::UpdateRowInfo{.name = std::move(name),
                                  .this_app = false,
                                  .is_app = is_app,
                                  .os = std::move(os),
                                  .third = std::nullopt,
                                  .version = "0.5.0",
                                  .newest = std::move(newest),
                                  .status = status,
                                  .percent = percent,
                                  .restart_expected = status == desktop::UPDATE_RESTARTING};
  };
  // `this_app` and `third` are not parameters of `row`, so the two rows that need them are made
  // first and changed before they go into the array.
  desktop::UpdateRowInfo self = row("ada-laptop", true, "linux", "0.6.1", 0, 0);
  self.this_app = true;
  desktop::UpdateRowInfo mac = row("studio", true, "macos", "0.6.1", desktop::UPDATE_LOOKING, 0);
  mac.third = "arm64";
  const desktop::UpdateRowInfo rows[] = {
      self,
      row("build-box", false, "windows", std::nullopt, 0, 0),
      row("db", false, "linux", "0.6.1", desktop::UPDATE_DOWNLOADING, 40),
      mac,
      row("nas", false, "linux", "0.6.1", desktop::UPDATE_INSTALLING, 0),
      row("camera", false, "linux", "0.6.1", desktop::UPDATE_RESTARTING, 0),
      row("a-machine-with-a-name-much-longer-than-its-row-has-room-for", false, "", std::nullopt, 0,
          0),
  };
  // Matches by name the "camera" row, the one that is restarting; renaming that row means changing
  // this too.
  const std::set<std::string> asked = {"camera"};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    ImGui::PushID(static_cast<int>(i));
    // Two rows are picked by position: index 1, "build-box", gets the note about the restart, and
    // the last one gets 240 pixels in place of 520, so that its long name has to deal with too
    // little room. Adding or moving rows shifts both.
    desktop::show_update_row_text(
        rows[i], i + 1 == std::size(rows) ? 240 : 520,
        i == 1 ? "This machine restarts after the update; shells on it end." : "", asked);
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::Separator();
    ImGui::PopID();
  }
}

// For literals known to be valid: the parsed address is dereferenced at once, with no branch for
// text that does not parse.
proto::Subnet sample_network(std::string_view address, std::uint8_t length) {
  return proto::Subnet{*quorvel::base::IpAddress::parse(address), length};
}

// The app's state the networks' pieces draw from, and a machine with its networks behind it.
struct NetworksSample {
  desktop::AppState state{.here = desktop::HereCache({"ada-laptop", "linux", "x86_64", ""},
                                                     [] { return desktop::HerePlaces{}; })};
  desktop::NetworksBehind behind;
  proto::Device machine =
      sample_device("office-gateway", proto::DeviceKind::Agent, proto::MemberRole::Member);
  NetworksSample() {
    machine.access = "exec, shell, read";
    machine.addrs.direct = {"172.17.0.1:41641", "192.168.10.20:41641"};
    const proto::EndpointId other = mesh::DeviceKey::generate()->id();
    behind.view.set_value(
        mesh::SubnetsOverview{.approved = {{3, other, sample_network("10.1.0.0", 16)},
                                           {4, machine.id, sample_network("10.1.0.0", 16)},
                                           {5, machine.id, sample_network("10.2.0.0", 16)},
                                           {6, machine.id, sample_network("10.3.0.9", 32)}},
                              .rules = {{9,
                                         {proto::Selector{proto::Selector::Any{}},
                                          sample_network("10.1.0.0", 16),
                                          {{80, 80}}}}},
                              .offers = {{machine.id, sample_network("10.1.0.0", 16), 1, false},
                                         {machine.id, sample_network("10.2.0.0", 16), 1, false},
                                         {machine.id, sample_network("192.168.5.0", 24), 1, false},
                                         {machine.id, sample_network("192.168.6.0", 24), 1, true},
                                         {other, sample_network("10.1.0.0", 16), 1, false}},
                              .signed_rules = true});
  }
  desktop::NetworksBehindView view() { return {state, nullptr, std::nullopt}; }
};

// One sample serves both network pieces, which treat `behind.dialog` in opposite ways: the section
// piece clears it when the section reports an opening, the dialog piece fills it when it is
// absent.
NetworksSample& networks_sample() {
  static NetworksSample* const sample = new NetworksSample; // NOLINT
  return *sample;
}

void draw_machine_networks_behind() {
  NetworksSample& sample = networks_sample();
  // A height of 0 lets the child take the rest of the window, so the section has room for its
  // networks.
  ImGui::BeginChild("panel", ImVec2(520, 0));
  ImGui::PushItemWidth(-1);
  if (desktop::show_networks_behind_section(sample.behind, sample.machine, sample.view())) {
    // The dialog the section opened stays out of this piece.
    sample.behind.dialog.reset();
  }
  ImGui::PopItemWidth();
  ImGui::EndChild();
}

void draw_add_network() {
  NetworksSample& sample = networks_sample();
  // Filled only while there is no dialog, so what is in an open one is not overwritten on each
  // frame. If the dialog is gone by the next frame, it is set up again with the same values.
  if (!sample.behind.dialog) {
    sample.behind.dialog = desktop::AddNetworkDialog{
        .machine = {sample.machine.name, sample.machine.id, sample.machine.info.os}};
    sample.behind.dialog->admins_use_all = true;
    // The typed network lives in `behind` and not in the dialog, so making a new dialog does not
    // reset it and it is set here separately.
    sample.behind.network_text = "192.168.10.0/24";
    sample.behind.dialog->error = "Quorvel on that machine is too old for this: update it first.";
  }
  desktop::show_network_behind_dialog(sample.behind, &sample.machine, sample.view());
}

// The accounts for commands with an account of each kind, two machines waiting for a password,
// the password dialog open, and a refusal under the form.
void draw_run_as_accounts() {
  static desktop::RunAsPageState state;
  // "build-box" runs Linux and has no tag; "sql-1" and "sql-2" run Windows and carry "db", the tag
  // that one of the uses below is scoped to.
  static const std::vector<proto::Device> devices = [] {
    std::vector<proto::Device> made;
    const char* names[] = {"build-box", "sql-1", "sql-2"};
    for (std::uint8_t i = 0; i < 3; ++i) {
      proto::Device machine =
          sample_device(names[i], proto::DeviceKind::Agent, proto::MemberRole::Member);
      machine.info.os = i == 0 ? "linux" : "windows";
      if (i > 0) {
        machine.tags = {"db"};
      }
      made.push_back(std::move(machine));
    }
    return made;
  }();
  // Has to come after `devices`, whose first id goes into a use. The uses refer to accounts by
  // name, so "backup" and "sql" must be spelled as in the list of accounts.
  static const mesh::RunAsAccounts accounts = [] {
    mesh::RunAsAccounts made;
    using proto::AccountSetting;
    // The doubled backslashes are C++ escapes for one. In Windows notation `.\` before a name
    // means an account of the machine itself, and `CORP\` one of a domain. "sql" is the one
    // account here with a password, and the password dialog below opens for it.
    made.policy.accounts = {
        {"backup", {AccountSetting::NoPassword{".\\backup"}}, 0},
        {"gmsa", {AccountSetting::NoPassword{"CORP\\gmsa$"}}, 0},
        {"sql", {AccountSetting::Password{"CORP\\sql-svc"}}, 2},
    };
    // One use for each kind of scope: everything, a tag and a single machine. The last names
    // "build-box" by id, with neither programs nor an account; "gmsa" appears in no use.
    made.policy.uses = {
        {proto::RunAsScope{proto::RunAsScope::All{}}, {"rsync"}, std::string("backup")},
        {proto::RunAsScope{proto::RunAsScope::Tag{"db"}}, {"sqlcmd", "ssms"}, std::string("sql")},
        {proto::RunAsScope{proto::RunAsScope::Machine{devices[0].id}}, {}, std::nullopt},
    };
    return made;
  }();
  // The initialiser of a static runs once, so the dialog, the scope and the error are put into
  // `state` on the first frame and later changes to them stay. This differs from
  // `draw_add_network`, which fills its dialog again when it is gone. The lambda needs no capture,
  // since `state` is static.
  static const bool opened = [] {
    state.dialog = desktop::PasswordDialog{"sql", desktop::PasswordDialogMode::Change};
    state.use_scope = "tag:web";
    state.error = "There is no machine web-9.";
    return true;
  }();
  (void)opened;
  ImGui::BeginChild("run-as", ImVec2(960, 760), true);
  (void)desktop::show_run_as_section(state, devices, accounts);
  ImGui::EndChild();
}

} // namespace

int main(int argc, char** argv) {
  desktop::testing::GalleryWindow window{
      .title = "Admin gallery", .width = 1000, .height = 820, .style = [](ImGuiStyle& style) {
        kit::apply_app_style(style);
      }};
  // The table ties the name given on the command line to the function that draws the piece; a new
  // draw function is reached only once it has a row here. The functions take no arguments, so what
  // a piece must remember between frames sits in its statics.
  const desktop::testing::GalleryPiece pieces[] = {
      {"this-device", draw_this_device},
      {"access-cell", draw_access_cells},
      {"signed-rules", draw_signed_rules_lines},
      {"admin-rows", draw_admin_rows},
      {"pickers", draw_pickers},
      {"join-key", draw_join_key},
      {"update-row", draw_update_rows},
      {"machine-networks-behind", draw_machine_networks_behind},
      {"add-network", draw_add_network},
      {"run-as-accounts", draw_run_as_accounts},
  };
  // The result becomes the exit status of the program, which is how a failed run reaches whoever
  // started it.
  return desktop::testing::run_gallery_piece(window, argc, argv, pieces);
}
