/*
 * Shows the page of forwarded ports and carries out what is clicked on it. Drawing gathers most
 * wishes in PortsAsked, and apply_ports_asked acts on them afterwards, so no row is added or
 * removed while the list is drawn. The form and a row's switch are the exceptions, as they change
 * during the drawing. The rows come from the ports file, settle_page moves them on to listening,
 * and changes to the list are written back.
 */
#include "quorvel/desktop/ports/ports_page.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/ports/well_known_services.h"

#include "quorvel/sys/web_browser.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

using ports::PortRow;

// Where a row of a forwarded port is used from here, while its forward listens.
std::string local_address_text(const ports::Listening& listening) {
  return fmt::format("localhost:{}", listening.local.port());
}

// Has to agree with the switch in show_open_port_row: a row that is off opens, one that is on and
// failed tries again, and one that is on without an error closes.
std::string_view row_button_label(const ports::SavedPort& saved, bool failed) {
  if (!saved.on) {
    return PORT_OPEN_BUTTON;
  }
  return failed ? PORT_TRY_AGAIN_BUTTON : PORT_CLOSE_BUTTON;
}

void label_in_font(std::string_view text, kit::FontKey font, kit::Colour colour) {
  ImGui::PushFont(kit::kit_context().fonts().find(font).font);
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void draw_row_description(const PortRow& row, const ports::StatusLine& status) {
  // Tightens just the gap between the two lines, as the description has a fixed height and does
  // not scroll.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
  label_in_font(ports::port_row_title(row.saved.port, ports::port_target(row.saved)),
                kit::BODY_SEMIBOLD_FONT, kit::TEXT);
  // Green belongs to the dot; the words of an open port are muted.
  label_in_font(status.text, kit::BODY_FONT,
                status.colour == kit::GREEN ? kit::MUTED : status.colour);
  // Refers to the status line, the last item drawn. Its child window cuts off long text, so the
  // tooltip gives the whole sentence.
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("%s", status.text.c_str());
  }
  ImGui::PopStyleVar();
}

// The row's actions from the right edge leftwards: remove, the button, and while it listens
// the browser (for ports that serve web pages), copy and the address.
ports::PortRowUse draw_row_actions(const PortRow& row, PortsAsked& asked) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const std::string_view button = row_button_label(row.saved, row.message.has_value());
  // The width is added up before anything is drawn, because the group ends at the right edge while
  // ImGui lays items out from the left. An item added to the group below needs its share here too,
  // or the row runs past the edge.
  float width = kit::ICON_BUTTON_SIDE + style.ItemSpacing.x +
                kit::measure_text(button, kit::BUTTON_FONT).x + 26;
  std::string address;
  const bool browser = row.listening && ports::opens_in_browser(row.saved.port);
  if (row.listening) {
    address = local_address_text(*row.listening);
    // Two gaps: one between the address and the copy button, one between that button and whatever
    // follows it.
    width += 2 * style.ItemSpacing.x + kit::ICON_BUTTON_SIDE +
             kit::measure_text(address, kit::ACCENT_TEXT_FONT).x;
    if (browser) {
      width += style.ItemSpacing.x + kit::ICON_BUTTON_SIDE;
    }
  }
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float right = at.x + std::max(ImGui::GetContentRegionAvail().x, 0.0f);
  const float middle = at.y + ports::PORT_ROW_DESCRIPTION_HEIGHT / 2;
  // In a narrow window right - width falls left of the starting point. The group then begins at
  // that point and runs over on the right instead of covering the description.
  ImGui::SetCursorScreenPos(ImVec2(std::max(right - width, at.x), middle - kit::BUTTON_HEIGHT / 2));
  ImGui::BeginGroup();
  ports::PortRowUse use;
  if (row.listening) {
    // Text, icons and button differ in height, so each is shifted from this top to share one
    // middle line. If the button were 28 high and the text 16, the text would start (28 - 16) / 2
    // = 6 lower.
    const ImVec2 label_at = ImGui::GetCursorScreenPos();
    const float label_height = kit::measure_text(address, kit::ACCENT_TEXT_FONT).y;
    ImGui::SetCursorScreenPos(
        ImVec2(label_at.x, label_at.y + (kit::BUTTON_HEIGHT - label_height) / 2));
    label_in_font(address, kit::ACCENT_TEXT_FONT, kit::TEXT);
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x,
               label_at.y + (kit::BUTTON_HEIGHT - kit::ICON_BUTTON_SIDE) / 2));
    if (kit::add_icon_button(kit::IconKind::Copy, COPY_THE_ADDRESS).clicked) {
      asked.copied = address;
    }
    if (browser) {
      ImGui::SameLine();
      if (kit::add_icon_button(kit::IconKind::OpenOut, OPEN_IN_BROWSER).clicked) {
        // The address is just host and port, so the browser needs a scheme in front; the copied
        // text goes without one.
        asked.browse = fmt::format("{}://{}", ports::browser_scheme(row.saved.port), address);
      }
    }
    ImGui::SameLine();
    // The icons were drawn at a shifted height, so the cursor returns to the button's own top.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, label_at.y));
  }
  use.switch_used = kit::add_filled_button(kit::NO_ICON, button, kit::SECONDARY_BUTTON).clicked;
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(
      ImVec2(ImGui::GetCursorScreenPos().x, middle - kit::ICON_BUTTON_SIDE / 2));
  use.remove_used = kit::add_icon_button(kit::IconKind::Trash, kit::REMOVE_FROM_LIST).clicked;
  ImGui::EndGroup();
  return use;
}

void draw_port_list(PortsPage& page, const PortsView& view, PortsAsked& asked) {
  kit::show_plain_card(0, [&] {
    kit::show_divided_list(page.rows.size(), ImVec2(16, 12), [&](std::size_t index) {
      ports::show_open_port_row(index, view.machines, page.rows[index], asked.changed, asked.remove,
                                [&](const ports::StatusLine& status, const PortRow& row) {
                                  // The painting callbacks return nothing, so the clicks come out
                                  // through this captured variable.
                                  ports::PortRowUse use;
                                  ports::draw_port_row(
                                      status.colour, [&] { draw_row_description(row, status); },
                                      [&] { use = draw_row_actions(row, asked); });
                                  return use;
                                });
    });
  });
}

void draw_open_port_dialog(PortsPage& page, const PortsView& view, PortsAsked& asked) {
  // Made once per frame, before the dialog is drawn. The same result enables the button and
  // supplies the port to open, so what is opened is exactly what the dialog judged to be complete.
  const ports::OpenPortCheck check = ports::check_open_port_form(*page.form, view.choices);
  const ports::OpenPortDialogOutcome outcome =
      ports::show_open_port_dialog(*page.form, view.choices, check, view.rights);
  if (outcome.flags.open) {
    if (const auto* saved = std::get_if<ports::SavedPort>(&check)) {
      asked.open = *saved;
    }
  }
  asked.go_to_access = outcome.flags.go_to_access;
  // Each of these ways out drops the form with its typed text, and with it the dialog, which is
  // drawn only while the form is set.
  if (outcome.flags.open || outcome.flags.go_to_access || outcome.flags.cancel ||
      outcome.dismissed) {
    page.form.reset();
  }
}

} // namespace

// Counts the rows whose forward reports itself open, leaving out those that still connect or have
// trouble. Zero gives an empty text instead of "0".
std::string count_active_ports(const PortsPage& page) {
  const auto active = std::count_if(page.rows.begin(), page.rows.end(), [](const PortRow& row) {
    return row.listening &&
           std::holds_alternative<ports::ForwarderStatus::Open>(row.listening->latest().value);
  });
  return active == 0 ? std::string() : std::to_string(active);
}

void preset_port_form(PortsPage& page, const crypto::EndpointId& machine) {
  // Setting the form is what makes the dialog appear; a form that was already being filled in is
  // replaced.
  page.form = ports::OpenPortForm{machine.to_string(), "", "", ""};
}

// Filters devices just as open_port_choices does, so the two have to change together.
std::vector<MachineRecord> port_machines(std::span<const proto::Device> devices) {
  std::vector<MachineRecord> machines;
  for (const proto::Device& device : devices) {
    if (device.kind == proto::DeviceKind::Agent && device.status != proto::DeviceStatus::Pending) {
      machines.push_back({device.id, device.name});
    }
  }
  return machines;
}

PortsAsked draw_ports(PortsPage& page, const PortsView& view) {
  PortsAsked asked;
  kit::show_page_header(PORTS_TITLE, PORTS_SUBTITLE,
                        [&] { kit::show_ports_header_actions(page.form); });
  if (page.rows.empty()) {
    kit::show_empty_state(kit::IconKind::Port, NO_OPEN_PORTS, NO_OPEN_PORTS_TEXT, [] {});
  } else {
    draw_port_list(page, view, asked);
    ImGui::Dummy(ImVec2(0, 8));
    label_in_font(PORTS_FOR_EVERYONE_HERE, kit::BODY_FONT, kit::MUTED);
  }
  // Stands outside the branches above because the dialog is needed for an empty list too, when the
  // first port is added.
  if (page.form) {
    draw_open_port_dialog(page, view, asked);
  }
  return asked;
}

// The removal comes first, as its index counts the rows as they were drawn; an addition or
// replacement could otherwise act on a row about to go. One save at the end covers all changes to
// the list.
void apply_ports_asked(PortsPage& page, const PortsAsked& asked, PageContext& context) {
  bool changed = asked.changed;
  if (asked.remove && *asked.remove < page.rows.size()) {
    // A start under way would otherwise still listen once for a row that is gone.
    ports::stop_port_row(page.rows[*asked.remove]);
    page.rows.erase(page.rows.begin() + static_cast<std::ptrdiff_t>(*asked.remove));
    changed = true;
  }
  if (asked.open) {
    // Endpoint, host and port together identify a forward, and the local port does not. Asking for
    // the same target with another local port therefore changes the existing row instead of adding
    // a second one.
    const auto same = std::find_if(page.rows.begin(), page.rows.end(), [&](const PortRow& row) {
      return row.saved.endpoint == asked.open->endpoint && row.saved.host == asked.open->host &&
             row.saved.port == asked.open->port;
    });
    if (same != page.rows.end()) {
      // Stopped first, so the forward with the old values ends and the row is idle; the next
      // update then starts it with the new ones.
      ports::stop_port_row(*same);
      same->saved = *asked.open;
    } else {
      page.rows.push_back(PortRow{*asked.open, std::nullopt, std::nullopt, std::nullopt});
    }
    changed = true;
  }
  if (changed) {
    ports::save_port_rows(context.state.folders.settings, page.rows, context.state.toasts);
    if (context.state.repaint) {
      context.state.repaint();
    }
  }
  if (asked.copied) {
    ImGui::SetClipboardText(asked.copied->c_str());
    context.state.toasts.push(fmt::format(fmt::runtime(ADDRESS_COPIED), *asked.copied), kit::GREEN,
                              SUCCESS_TOAST_TIME);
  }
  if (asked.browse) {
    // A browser that cannot be started is reported in a toast and does not hold up the remaining
    // wishes.
    if (base::Result<void> opened = sys::open_in_web_browser(*asked.browse); !opened) {
      context.state.toasts.push_failure(opened.error().chain_text());
    }
  }
  if (asked.go_to_access) {
    context.state.commands.push_back(AppCommand{command::ShowPage{Page::Access}});
  }
}

void show_page(PortsPage& page, PageContext& context) {
  const SessionState& session = context.state.session;
  const std::vector<MachineRecord> machines = port_machines(session.devices.items());
  std::vector<ports::PortChoice> choices;
  // The choices serve only the dialog, so they are not built while no form is set.
  if (page.form) {
    std::vector<MachineRecord> saved;
    for (const auto& [id, name] : collect_valid_endpoint_ids(context.saved_machines)) {
      saved.push_back({id, name});
    }
    std::optional<std::span<const proto::PortGrant>> allowed;
    // Stays unset while the grants are unknown, which differs from grants that are known and
    // empty: the form then says that the ports have not been told yet.
    if (session.allowed_ports) {
      allowed = std::span<const proto::PortGrant>(*session.allowed_ports);
    }
    choices = ports::open_port_choices(session.devices.items(), allowed, saved);
  }
  // Without a record of this device may_add_rules is false, so the form suggests asking an admin
  // and does not offer the way to the access page.
  const ports::PortFormRights rights{
      .allowed_ports_known = session.allowed_ports != nullptr,
      .may_add_rules =
          session.this_device && session.this_device->role != proto::MemberRole::Member,
  };
  const PortsAsked asked = draw_ports(page, PortsView{machines, choices, rights});
  apply_ports_asked(page, asked, context);
}

// Replaces the rows with those of the file and starts none of them; the next settle_page does that
// for the ones that are on. An unreadable file leaves an empty list and one toast.
void read_page_files(PortsPage& page, PageContext& context) {
  ports::PortsRead read = ports::read_ports_file(context.state.folders.settings);
  page.rows = ports::rows_of(std::move(read.ports));
  if (read.problem) {
    context.state.toasts.push_failure(std::move(*read.problem));
  }
}

void settle_page(PortsPage& page, PageContext& context) {
  ports::update_port_rows(page, context.state);
}

// Fills in the machine and turns to this page, so the dialog is there with the machine chosen when
// the page is next drawn.
void take_command(PortsPage& page, command::AddPortFor& command, PageContext& context) {
  preset_port_form(page, command.machine);
  context.shown.current = PortsPage::PAGE;
}

// Keeps the rows whose endpoint belongs to a saved machine, since those do not depend on the
// network that was left. Other rows are stopped, which also aborts a start under way, and dropped,
// and the remaining list is saved.
void network_left(PortsPage& page, PageContext& context) {
  const auto kept = collect_valid_endpoint_ids(context.saved_machines);
  std::erase_if(page.rows, [&](PortRow& row) {
    const bool dropped = std::none_of(kept.begin(), kept.end(), [&](const auto& saved) {
      return saved.first.to_string() == row.saved.endpoint;
    });
    if (dropped) {
      ports::stop_port_row(row);
    }
    return dropped;
  });
  ports::save_port_rows(context.state.folders.settings, page.rows, context.state.toasts);
}

} // namespace quorvel::desktop
