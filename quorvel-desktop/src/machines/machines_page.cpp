/*
 * Runs the machines page frame by frame: show_page gathers a view, polls background work, draws,
 * and then applies what the drawing asked for. Requests such as forgetting a host, answering a
 * join request or opening logs are noted in MachinesAsked and carried out by apply_machines_asked
 * after the widgets, so the saved hosts do not change under the loop that shows them. Other clicks
 * act at once, by pushing a command or starting a decision. What outlives a frame, such as open
 * dialogs and running tasks, is held in MachinesPage, and network_left ends the part of it that
 * belongs to a network.
 */
#include "quorvel/desktop/machines/machines_page.h"

#include "quorvel/desktop/admin_actions/machine_changes.h"
#include "quorvel/desktop/admin_actions/waiting_list.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/short_texts.h"
#include "quorvel/desktop/machine_actions/machine_actions.h"
#include "quorvel/desktop/machines/join_request_card.h"
#include "quorvel/desktop/machines/machine_summary.h"
#include "quorvel/desktop/page_parts/machine_list_rows.h"
#include "quorvel/desktop/rail/page_rail.h"

#include "quorvel/mesh/network_view/device_access.h"
#include "quorvel/mesh/rules/check_code.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace quorvel::desktop {

namespace {

constexpr float BODY_SPACE = 14;
constexpr float GRID_ROW_SPACE = 6;
constexpr float NOTE_SPACE = 8;
constexpr float FRAME_MARGIN = 16;
constexpr float FRAME_ROUNDING = 10;
// One row of the compact list; every row is as high, so the list draws only the rows in view.
constexpr float COMPACT_ROW_HEIGHT = 52;

// A framed box across `width` around `body`: painted behind it once its height is known.
template <class Body> void show_framed_box(float width, const Body& body) {
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  ImDrawListSplitter layers;
  // Channel 1 takes the body and channel 0 the frame. Merge orders them by channel number and not
  // by time of drawing, so the frame, drawn last, ends up underneath.
  layers.Split(&painter, 2);
  layers.SetCurrentChannel(&painter, 1);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  // At width 300 the body gets 268. Below 32 the margins alone would make this negative, hence the
  // clamp.
  const float inner = std::max(width - 2 * FRAME_MARGIN, 0.0f);
  ImGui::SetCursorScreenPos(ImVec2(top.x + FRAME_MARGIN, top.y + FRAME_MARGIN));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(inner);
  body(inner);
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  const ImVec2 bottom(top.x + width, ImGui::GetItemRectMax().y + FRAME_MARGIN);
  layers.SetCurrentChannel(&painter, 0);
  painter.AddRectFilled(top, bottom, kit::to_imgui(kit::PANEL), FRAME_ROUNDING);
  painter.AddRect(top, bottom, kit::to_imgui(kit::BORDER), FRAME_ROUNDING, ImDrawFlags_None, 1);
  layers.Merge(&painter);
  // One dummy claims the whole box, so that later items are placed after the frame and not after
  // the body. If the body ends 100 below the top, the box is 116 high.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(width, bottom.y - top.y));
}

void vertical_space(float points) {
  ImGui::Dummy(ImVec2(0, points));
}

// The pointer looks into the list's own rows. Null means that the machine is not listed, and
// callers have to deal with it: the offer cards skip the offer, the network dialog is given a null
// device.
const MachineRow* row_with_id(const MachineListCache& list, const proto::EndpointId& id) {
  for (const MachineRow& row : list.rows()) {
    if (row.id == id) {
      return &row;
    }
  }
  return nullptr;
}

// One id per offer: the machine's id and the network.
std::string title_id(const SubnetRow& item) {
  // One machine may offer several networks, so the machine's id alone would give the buttons of
  // two cards the same ImGui ids.
  return item.machine.to_string() + proto::to_string(item.network);
}

void show_offer_cards(MachinesPage& page, const MachinesView& view, float width) {
  const MachineOffers& offers = page.offers;
  for (const SubnetRow& item :
       list_behind_networks(offers.approved_networks, offers.offered_networks)) {
    if (item.state != SubnetRowState::Offered) {
      continue;
    }
    // The card takes its title from the machine's name, so an offer from a machine that is not in
    // the list gets no card.
    const MachineRow* row = row_with_id(page.list, item.machine);
    if (row == nullptr) {
      continue;
    }
    ImGui::PushID(title_id(item).c_str());
    show_framed_box(width, [&](float) {
      const std::string title = network_offer_title(row->device->name, item.network);
      kit::add_heading(title);
      ImGui::TextWrapped("%s", NETWORK_OFFER_DETAIL.data());
      // The return leaves just the lambda: the frame is still painted and the ID popped. Without
      // signed rules the card explains what is needed in place of its buttons.
      if (!offers.rules_signed) {
        kit::add_colored_label(NEEDS_SIGNED_RULES, kit::AMBER);
        return;
      }
      // The running decision is shared by the page, so while it lasts the buttons on every network
      // card are disabled, not just those of the card that started it.
      const bool busy = subnet_decision_running(page.networks_behind);
      for (const SubnetRowButton& button : subnet_row_buttons(item, true)) {
        if (kit::add_enabled_button(!busy, kit::NO_ICON, button.label, kit::SECONDARY_BUTTON)
                .clicked) {
          start_subnet_decision(
              page.networks_behind,
              SubnetDecisionJob{button.decision, 0, row->device->name, item.machine, item.network},
              NetworksBehindView{view.state, view.key, view.rules_asker});
        }
        ImGui::SameLine();
      }
      // The last button left SameLine pending; this ends the row, so that nothing is placed beside
      // it.
      ImGui::NewLine();
    });
    ImGui::PopID();
    vertical_space(BODY_SPACE);
  }
  for (const proto::ExitOffer& offer : offers.exit_offers) {
    // Approval is kept in a list apart from the offers, so an approved exit may still be among
    // them and has to be filtered out here. Refusal is marked on the offer itself.
    const bool approved = std::find(offers.approved_exits.begin(), offers.approved_exits.end(),
                                    offer.machine) != offers.approved_exits.end();
    const MachineRow* row = row_with_id(page.list, offer.machine);
    if (approved || offer.refused || row == nullptr) {
      continue;
    }
    show_framed_box(width, [&](float) {
      kit::add_heading(fmt::format(fmt::runtime(EXIT_OFFER_TITLE), row->device->name));
      ImGui::TextWrapped("%s", EXIT_OFFER_DETAIL.data());
      if (!offers.rules_signed) {
        kit::add_colored_label(NEEDS_SIGNED_RULES, kit::AMBER);
        return;
      }
      show_exit_buttons(page.exits, view.state, *row->device, view.rules_asker);
    });
    vertical_space(BODY_SPACE);
  }
}

void show_empty_machines(MachinesPage& page, const MachinesView& view) {
  // The admin view is tested first, so an admin gets the same sentence in or out of a network.
  // Membership decides between the other two.
  const std::string_view sentence = view.admin_view ? START_WITH_THIS_COMPUTER
                                    : !view.state.session.phase.is_member() ? JOIN_OR_ADD_BY_ID
                                                                            : ADMIN_GIVES_ACCESS;
  kit::show_empty_state(kit::IconKind::Machine, MACHINES_EMPTY_TITLE, sentence, [&] {
    if (!view.admin_view) {
      return;
    }
    if (kit::add_filled_button(kit::IconKind::Plus, ADD_THIS_COMPUTER, kit::PRIMARY_BUTTON)
            .clicked) {
      view.state.commands.push_back(command::AddMachine{});
    }
    ImGui::SameLine();
    if (kit::add_accent_text_button(ADD_ANOTHER_MACHINE).clicked) {
      open_add_machine(page);
    }
  });
}

MachineListPage list_page(MachinesPage& page, const MachinesView& view) {
  // The callback holds a reference to `page`, so the result must not outlive it; both callers use
  // it within a single draw.
  return MachineListPage{
      .state = view.state,
      .open_details =
          [&page](const proto::Device& machine, const crypto::EndpointId&) {
            // Replaces a dialog that is already open. The page draws the dialog after the list, so
            // it appears in the same frame as the click.
            page.edit_machine = EditMachineDialog{machine.name, machine_details_of(machine)};
          },
      .actions = {},
      .card_details = {},
  };
}

// The private addresses the session's network overview gives.
std::optional<AddressView> address_view_of(const SessionState& session) {
  if (!session.peer_map) {
    return std::nullopt;
  }
  return address_view_of_names(*session.peer_map);
}

void show_machine_grid(MachinesPage& page, const MachinesView& view, MachinesAsked& asked,
                       float width) {
  const MachineGrid grid = machine_grid(width);
  const std::optional<AddressView> addresses = address_view_of(view.state.session);
  const MachineListPage rows_page = list_page(page, view);
  // These are positions in rows(), not rows. The ImGui id below uses that position too, so a
  // card's id does not depend on its place among the machines shown.
  const std::span<const std::size_t> shown = page.list.shown();
  for (std::size_t index = 0; index < shown.size(); ++index) {
    const MachineRow& row = page.list.rows()[shown[index]];
    // With three columns, cards 1 and 2 continue the line, card 3 starts a new one after the row
    // gap, and card 0 needs neither.
    if (index % grid.columns != 0) {
      ImGui::SameLine(0, MACHINE_CARD_SPACING);
    } else if (index != 0) {
      vertical_space(GRID_ROW_SPACE);
    }
    ImGui::PushID(static_cast<int>(shown[index]));
    ImGui::BeginGroup();
    show_framed_box(grid.card_width, [&](float inner) {
      if (std::optional<MachineLogsAsked> logs = show_machine_card_body(
              view.state, *row.device, inner, row.id,
              device_address_texts(addresses, view.state.private_network_here, row.id,
                                   row.device->addrs.direct),
              rows_page, false, view.now_ms)) {
        // Assigned only when a card asks, so the cards drawn after it do not wipe the request with
        // an empty result.
        asked.machine_logs = std::move(logs);
      }
    });
    ImGui::EndGroup();
    ImGui::PopID();
  }
}

void show_compact_list(MachinesPage& page, const MachinesView& view, float width) {
  const std::span<const std::size_t> shown = page.list.shown();
  const MachineListPage rows_page = list_page(page, view);
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const ImVec2 top = ImGui::GetCursorScreenPos();
  // The fixed row height gives the full height before a row is drawn: 20 rows need 20 * 52 + 32 =
  // 1072. The frame can thus be painted first, without the layers that show_framed_box uses.
  const float height = static_cast<float>(shown.size()) * COMPACT_ROW_HEIGHT + 2 * FRAME_MARGIN;
  const ImVec2 bottom(top.x + width, top.y + height);
  painter.AddRectFilled(top, bottom, kit::to_imgui(kit::PANEL), FRAME_ROUNDING);
  painter.AddRect(top, bottom, kit::to_imgui(kit::BORDER), FRAME_ROUNDING, ImDrawFlags_None, 1);
  ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + FRAME_MARGIN));
  ImGui::Indent(FRAME_MARGIN);
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(shown.size()), COMPACT_ROW_HEIGHT);
  // Just the rows in view are drawn, so the cost of a frame does not grow with the number of
  // machines.
  while (clipper.Step()) {
    for (int index = clipper.DisplayStart; index < clipper.DisplayEnd; ++index) {
      const std::size_t at = shown[static_cast<std::size_t>(index)];
      // The place comes from the index and not from the cursor, so a row whose content is taller
      // or shorter cannot shift the next ones. Row 3 starts 16 + 3 * 52 = 172 below the top.
      const float row_top = top.y + FRAME_MARGIN + static_cast<float>(index) * COMPACT_ROW_HEIGHT;
      ImGui::SetCursorScreenPos(ImVec2(top.x + FRAME_MARGIN, row_top));
      ImGui::PushID(static_cast<int>(at));
      draw_machine_row(*page.list.rows()[at].device, rows_page);
      ImGui::PopID();
      ImGui::SetCursorScreenPos(ImVec2(top.x + FRAME_MARGIN, row_top + COMPACT_ROW_HEIGHT));
    }
  }
  clipper.End();
  ImGui::Unindent(FRAME_MARGIN);
  // Rows out of view were skipped, so the layout is told the full size here; the scroll range then
  // covers the whole list.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(width, height));
}

void show_saved_machines(const MachinesView& view, MachinesAsked& asked) {
  vertical_space(BODY_SPACE);
  kit::add_heading(OUTSIDE_YOUR_NETWORK);
  kit::add_muted_text(OUTSIDE_YOUR_NETWORK_DETAIL);
  // The position is what `asked.forget` brings back, and apply_machines_asked erases by it. It
  // must therefore stay an index into the full saved list, even if some rows were to be left out
  // here.
  for (std::size_t position = 0; position < view.saved.size(); ++position) {
    const Host& host = view.saved[position];
    std::optional<crypto::EndpointId> id;
    // An endpoint that does not parse leaves `id` empty, and the host still gets its row.
    if (base::Result<crypto::EndpointId> parsed = crypto::EndpointId::parse(host.endpoint)) {
      id = *parsed;
    }
    show_saved_machine_row(host, id, position, view.state.commands, asked.forget);
  }
}

void show_join_requests(MachinesPage& page, const MachinesView& view, MachinesAsked& asked,
                        float width) {
  const SessionState& session = view.state.session;
  const JoinRequestViewer viewer{
      .is_admin = view.admin_view,
      .email = session.this_device ? session.this_device->user : std::nullopt,
  };
  for (const WaitingDevice& device : view.waiting) {
    // Marks just the card whose device is being answered. An answer given on another card aborts
    // the one that runs, as the page holds a single answer.
    const bool answering = page.answering && page.answering->device == device.id;
    ImGui::PushID(device.id.to_string().c_str());
    show_framed_box(width, [&](float) {
      const WaitingChoice choice =
          show_join_request_card(join_request_of(device), viewer, answering);
      if (choice != WaitingChoice::None) {
        // The device is copied, since `view` lasts for this frame while the answer goes on as a
        // coroutine of its own.
        asked.answer = {device, choice == WaitingChoice::Approve};
      }
    });
    ImGui::PopID();
    vertical_space(BODY_SPACE);
  }
}

// The section shows once the setting it words has been fetched.
void show_run_as(MachinesPage& page, const MachinesView& view, MachinesAsked& asked) {
  const std::optional<mesh::RunAsAccounts>& accounts = page.run_as.overview.value();
  if (!view.admin_view || !accounts) {
    return;
  }
  vertical_space(BODY_SPACE);
  if (ImGui::CollapsingHeader(std::string(RUN_AS_SECTION_TITLE).c_str())) {
    // Written while the header is open. The edit dialog is drawn later in the frame, and a change
    // made there replaces this one.
    asked.run_as = show_run_as_section(page.run_as, view.state.session.devices.items(), *accounts);
  }
}

void show_page_body(MachinesPage& page, const MachinesView& view, MachinesAsked& asked) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
  show_join_requests(page, view, asked, width);
  show_offer_cards(page, view, width);
  // Join requests and offers are drawn before this test, so they show even when there are no
  // machines. The return also leaves out the run-as section.
  if (page.list.rows().empty() && view.saved.empty()) {
    show_empty_machines(page, view);
    return;
  }
  if (view.this_computer_addable && !page.this_computer_not_now) {
    show_framed_box(width, [&](float) {
      kit::add_heading(NOT_IN_LIST_YET);
      kit::add_muted_text(NOT_IN_LIST_YET_DETAIL);
      draw_add_this_computer_buttons(view.state.commands, page.this_computer_not_now);
    });
    vertical_space(BODY_SPACE);
  }
  // This tells a search without matches from a list without machines. The second happens when
  // there are just saved hosts, and the message would be wrong there.
  if (!page.list.rows().empty() && page.list.shown().empty()) {
    kit::add_muted_text(
        fmt::format(fmt::runtime(NO_MACHINE_MATCHES), base::trim_white_space(page.search)));
  } else if (!page.list.many()) {
    show_machine_grid(page, view, asked, width);
  } else {
    show_compact_list(page, view, width);
  }
  if (!view.saved.empty()) {
    show_saved_machines(view, asked);
  }
  show_run_as(page, view, asked);
}

void show_edit_machine(MachinesPage& page, const MachinesView& view, MachinesAsked& asked) {
  if (!page.edit_machine) {
    return;
  }
  MachineDetails& details = page.edit_machine->details;
  // The dialog keeps a name and not a row, and looks the machine up on every frame. It so draws
  // the device as the list now has it, and notices when it is gone.
  const auto row =
      std::find_if(page.list.rows().begin(), page.list.rows().end(),
                   [&](const MachineRow& each) { return each.device->name == details.name; });
  // The machine left the list: its details have nothing left to show.
  if (row == page.list.rows().end()) {
    page.edit_machine.reset();
    return;
  }
  const proto::Device& device = *row->device;
  const bool is_here = view.state.here.is_here(row->id, &device);
  // The dialog is given pointers to the page's own states, not copies, so a network decision that
  // runs for a card is visible here too.
  const MachineDetailsView details_view{
      view.state,  view.key,    view.rules_asker, view.admin_view, &page.networks_behind,
      &page.exits, &page.run_as};
  bool close = false;
  const bool open =
      kit::show_modal_dialog(EDIT_MACHINE_ID, page.edit_machine->title, EDIT_MACHINE_WIDTH, [&] {
        draw_machine_summary(device.name, std::span(&device, 1), device, is_here, view.now_ms);
        close = show_machine_details(details, device, details_view);
      });
  // The change is moved out and then cleared, as the dialog may stay open and would otherwise ask
  // for it again on the next frame.
  if (details.account_change) {
    asked.run_as = std::move(details.account_change);
    details.account_change.reset();
  }
  if (details.show_logs) {
    const bool can_write =
        mesh::device_access_set(device.access).contains(proto::Permission::Write);
    asked.machine_logs = MachineLogsAsked{device.name, row->id, can_write};
  }
  // The reset destroys `details`, so it has to follow the reads above. A request made in the frame
  // that closes the dialog still goes through.
  if (!open || close) {
    page.edit_machine.reset();
  }
}

void show_add_machine(MachinesPage& page, const MachinesView& view) {
  if (!page.add_machine) {
    return;
  }
  AddMachineDraft& draft = *page.add_machine;
  take_add_machine_outcome(draft);
  const AddMachineAsked asked = show_add_machine_dialog(
      draft, ActionRunner{view.state.runtime, view.state.repaint}, view.create_ticket);
  if (asked.add_this_computer) {
    view.state.commands.push_back(command::AddMachine{});
  }
  if (asked.add_by_id) {
    page.add_by_id = AddByIdDialog{};
  }
  // Adding by ID takes the place of this dialog. The page draws the ID dialog before this one, so
  // it appears on the next frame.
  if (asked.close || asked.add_by_id) {
    // The draft holds the task, so the abort has to come before the reset.
    if (draft.task) {
      draft.task->task.abort();
    }
    page.add_machine.reset();
  }
}

void show_log_viewer(MachinesPage& page, Toasts& toasts) {
  // A false result from the panel means that it is done, and dropping the viewer ends its reading.
  if (page.log_viewer && !show_machine_logs_panel(*page.log_viewer, toasts)) {
    page.log_viewer.reset();
  }
}

// What a log viewer of this page reads through; none without a node or this device's key.
std::optional<LogsReach> logs_reach(const PageContext& context) {
  if (!context.state.node || !context.device_key) {
    return std::nullopt;
  }
  return LogsReach{context.state.runtime, context.state.node->get().runtime.blocking,
                   context.state.repaint, context.state.node, context.device_key};
}

std::optional<kit::CreateTicket>
machine_ticket_maker(const std::optional<mesh::CreateInvite>& create_invite) {
  if (!create_invite) {
    return std::nullopt;
  }
  // The invite function is copied into the closure, so the maker does not depend on the optional
  // it was made from.
  return [create = *create_invite](bool reusable) {
    return create_machine_ticket(create, reusable);
  };
}

// The outcome of the answer that ended, as a toast.
void take_answer_outcome(MachinesPage& page, Toasts& toasts) {
  if (!page.answering) {
    return;
  }
  // Asked once per frame. Done and Failed drop the answer after their toast, so the toast comes
  // once; in another state the function returns and the answer stays.
  const ActionSlot::Outcome outcome = page.answering->action.slot->outcome();
  if (const auto* done = std::get_if<ActionSlot::Done>(&outcome)) {
    toasts.push_success(done->text);
  } else if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
    toasts.push_failure(failed->text);
  } else {
    return;
  }
  page.answering.reset();
}

} // namespace

// Parameters are taken by value because the coroutine runs on after the call that made it, when
// the frame's request is gone. Each step that fails ends it with that step's error, before the
// device is answered.
boost::asio::awaitable<base::Result<std::string>>
answer_waiting_device(RulesAskerMaker make_asker, WaitingDevice device, bool approve) {
  base::Result<mesh::RulesAsker> asker = co_await make_asker();
  if (!asker) {
    co_return std::move(asker.error());
  }
  // A device that waits in signed rules is answered there, with its entry as the control plane
  // lists it beside the current rules.
  base::Result<std::shared_ptr<const mesh::Known>> rules =
      co_await mesh::ensure_rules_current(*asker, WAITING_DEVICE_LIMIT);
  if (!rules) {
    co_return std::move(rules.error());
  }
  // With no rules, or an asker without a keeper, the lookup is skipped and the device goes on as
  // it came.
  if (*rules && asker->keeper) {
    // Holding the shared pointer keeps the vector alive while `entry` points into it.
    const std::shared_ptr<const std::vector<proto::Waiting>> waiting =
        asker->keeper->state()->waiting;
    const auto entry =
        std::find_if(waiting->begin(), waiting->end(),
                     [&](const proto::Waiting& each) { return each.id == device.id; });
    // A device missing from the list is no error: `in_rules` keeps the value it arrived with.
    if (entry != waiting->end()) {
      device.in_rules = *entry;
    }
  }
  co_return co_await admit_or_refuse_waiting_device(std::move(*asker), std::move(device), approve);
}

// The code is worked out from the bytes of the device's id, the same id that an answer is given
// for.
JoinRequest join_request_of(const WaitingDevice& device) {
  return JoinRequest{.name = device.name,
                     .email = device.email,
                     .code = mesh::format_check_code(device.id.bytes()),
                     .comes_back = device.again,
                     .becomes_admin = device.admin};
}

// Parsing only tests the ID; the host stores the trimmed text. A name of nothing but spaces counts
// as empty and gives way to the shortened ID, while " nas " becomes nas.
base::Result<Host> host_from_add_by_id(std::string_view machine_id, std::string_view name) {
  const std::string_view id_text = base::trim_white_space(machine_id);
  base::Result<crypto::EndpointId> parsed = crypto::EndpointId::parse(id_text);
  if (!parsed) {
    return std::move(parsed.error());
  }
  const std::string_view trimmed_name = base::trim_white_space(name);
  return Host{trimmed_name.empty() ? kit::shorten_id_text(id_text) : std::string(trimmed_name),
              std::string(id_text)};
}

// Keeps one host per endpoint text. Adding A again to A, B gives B, A: the old entry goes, and the
// new one, with its new name, stands last.
void replace_saved_machine(std::vector<Host>& saved, Host host) {
  std::erase_if(saved, [&](const Host& each) { return each.endpoint == host.endpoint; });
  saved.push_back(std::move(host));
}

// Callers change the list in memory first. A failed write is reported by a toast and not rolled
// back, so the page goes on showing the change.
void save_machines(const std::filesystem::path& folder, std::span<const Host> saved,
                   Toasts& toasts) {
  if (base::Result<void> written = write_hosts_file(folder, saved); !written) {
    toasts.push_failure(
        fmt::format(fmt::runtime(COULD_NOT_SAVE_MACHINES), written.error().chain_text()));
  }
}

void open_add_machine(MachinesPage& page) {
  // emplace() destroys the old draft along with its task, so a running task is aborted first.
  if (page.add_machine && page.add_machine->task) {
    page.add_machine->task->task.abort();
  }
  page.add_machine.emplace();
}

bool shows_reconnecting_note(const SessionPhase& phase) {
  return std::holds_alternative<SessionPhase::Reconnecting>(phase.value);
}

void add_machine_search_field(std::string& search) {
  // A child bounds the field, which takes the width of its layout; Tab still walks into it.
  ImGui::BeginChild("machines-search", ImVec2(MACHINES_SEARCH_WIDTH, MACHINES_SEARCH_HEIGHT), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NavFlattened);
  ImGui::PushItemWidth(MACHINES_SEARCH_WIDTH);
  kit::add_text_field(search, MACHINES_SEARCH_HINT);
  ImGui::PopItemWidth();
  ImGui::EndChild();
}

void draw_machines_header_actions(MachinesPage& page, bool may_add_machines, std::size_t machines,
                                  bool& app_logs) {
  // The caller passes true only for an admin who is also in a network; an admin outside one gets
  // the button for adding by ID.
  if (may_add_machines) {
    if (kit::add_filled_button(kit::IconKind::Plus, ADD_MACHINE, kit::PRIMARY_BUTTON).clicked) {
      open_add_machine(page);
    }
  } else if (kit::add_filled_button(kit::IconKind::Plus, ADD_BY_ID, kit::SECONDARY_BUTTON)
                 .clicked) {
    page.add_by_id = AddByIdDialog{};
  }
  ImGui::SameLine();
  if (kit::add_icon_button(kit::IconKind::File, APP_LOGS_HERE).clicked) {
    app_logs = true;
  }
  // The count is of all rows, before the search. Counting matches instead would take the field
  // away while someone types in it.
  if (machines >= FEWEST_MACHINES_WITH_SEARCH) {
    ImGui::SameLine();
    add_machine_search_field(page.search);
  }
}

MachinesAsked draw_machines(MachinesPage& page, const MachinesView& view) {
  MachinesAsked asked;
  // The header reads its counts from the list, so this comes first. Text typed in this frame
  // reaches the search after the update and filters from the next frame on.
  page.list.update(view.state.session, page.search);
  const bool in_network = view.state.session.phase.is_member();
  kit::show_page_header(MACHINES_TITLE,
                        machines_subtitle(page.list.online(), page.list.rows().size()), [&] {
                          draw_machines_header_actions(page, view.admin_view && in_network,
                                                       page.list.rows().size(), asked.app_logs);
                        });
  if (shows_reconnecting_note(view.state.session.phase)) {
    kit::show_tinted_note(MACHINES_RECONNECTING_NOTE, kit::AMBER);
    vertical_space(NOTE_SPACE);
  }
  if (view.rules_notices) {
    view.rules_notices();
  }
  ImGui::BeginChild("machines-body", ImVec2(0, 0), false, ImGuiWindowFlags_NavFlattened);
  show_page_body(page, view, asked);
  ImGui::EndChild();
  if (page.add_by_id) {
    page.add_by_id->own_id = view.own_id;
    if (!show_add_by_id_dialog(*page.add_by_id)) {
      page.add_by_id.reset();
    } else if (page.add_by_id->add) {
      // `add` is a signal for one frame. It is cleared while the dialog stays open, so the request
      // goes out once; apply_machines_asked closes the dialog if the ID parses.
      page.add_by_id->add = false;
      asked.add_by_id = *page.add_by_id;
    }
  }
  show_add_machine(page, view);
  show_edit_machine(page, view, asked);
  if (page.networks_behind.dialog) {
    // A machine that has left the list does not close the dialog here; it is drawn with a null
    // device.
    const MachineRow* row = row_with_id(page.list, page.networks_behind.dialog->machine.id);
    show_network_behind_dialog(page.networks_behind, row != nullptr ? row->device : nullptr,
                               NetworksBehindView{view.state, view.key, view.rules_asker});
  }
  show_log_viewer(page, view.state.toasts);
  return asked;
}

void apply_machines_asked(MachinesPage& page, MachinesAsked& asked, PageContext& context) {
  std::vector<Host>& saved = context.saved_machines;
  const std::filesystem::path& folder = context.state.folders.settings;
  // Forgetting comes before adding because the index belongs to the list as it was drawn, and
  // replacing a host can shift it. The bound keeps a stale index from erasing past the end.
  if (asked.forget && *asked.forget < saved.size()) {
    saved.erase(saved.begin() + static_cast<std::ptrdiff_t>(*asked.forget));
    save_machines(folder, saved, context.state.toasts);
  }
  if (asked.add_by_id) {
    base::Result<Host> host =
        host_from_add_by_id(asked.add_by_id->machine_id, asked.add_by_id->name);
    if (!host) {
      // The dialog stays open with what was typed, so the ID can be mended.
      context.state.toasts.push_failure(host.error().chain_text());
    } else {
      replace_saved_machine(saved, std::move(*host));
      save_machines(folder, saved, context.state.toasts);
      page.add_by_id.reset();
    }
  }
  // Without a rules asker no task starts and `answering` stays as it was.
  if (asked.answer && context.rules_asker) {
    if (page.answering) {
      page.answering->action.task.abort();
    }
    // Copied out first, as the device itself is moved into the coroutine below.
    const crypto::EndpointId device = asked.answer->first.id;
    page.answering =
        RunningAnswer{device, start_action(context.state.runtime,
                                           answer_waiting_device(*context.rules_asker,
                                                                 std::move(asked.answer->first),
                                                                 asked.answer->second),
                                           context.state.repaint)};
  }
  if (asked.run_as) {
    start_run_as_change(page.run_as, context.rules_asker, context.state, std::move(*asked.run_as));
    asked.run_as.reset();
  }
  // A viewer opened drops the one before, which aborts its reading.
  if (asked.app_logs) {
    // Without a node or a key the request lapses, and a viewer that is already open stays.
    if (std::optional<LogsReach> reach = logs_reach(context)) {
      // Dropped before the next one is opened; assignment alone would let the old viewer read on
      // until the new one had been made.
      page.log_viewer.reset();
      page.log_viewer =
          open_app_log_viewer(std::move(*reach), context.state.folders.state / "logs" / "app.log");
    }
  }
  if (asked.machine_logs) {
    // Comes after the app log, so if both were asked for in one frame, the machine's viewer is the
    // one that stays.
    if (std::optional<LogsReach> reach = logs_reach(context)) {
      page.log_viewer.reset();
      page.log_viewer =
          open_machine_log_viewer(std::move(*reach), std::move(asked.machine_logs->name),
                                  asked.machine_logs->id, asked.machine_logs->can_write);
    }
  }
}

void network_left(MachinesPage& page, PageContext&) {
  // Tasks are aborted before the state that holds them is dropped. The log viewer, the ID dialog
  // and the search text are left as they are.
  if (page.add_machine && page.add_machine->task) {
    page.add_machine->task->task.abort();
  }
  if (page.answering) {
    page.answering->action.task.abort();
  }
  page.add_machine.reset();
  page.answering.reset();
  page.edit_machine.reset();
  // The offers are kept apart from the view they were read from, so clearing that view further
  // down would not remove them.
  page.offers = MachineOffers{};
  if (page.networks_behind.decision) {
    page.networks_behind.decision->task.abort();
    page.networks_behind.decision.reset();
  }
  if (page.networks_behind.dialog && page.networks_behind.dialog->task) {
    page.networks_behind.dialog->task->task.abort();
  }
  page.networks_behind.dialog.reset();
  page.networks_behind.view.reset();
  reset_exits(page.exits);
  reset_run_as_section(page.run_as);
}

void settle_page(MachinesPage& page, PageContext& context) {
  poll_networks_behind(page.networks_behind, context.state);
}

void show_page(MachinesPage& page, PageContext& context) {
  AppState& state = context.state;
  const bool admin_view = is_admin_view(state.session);
  // The rows are read just below to see whether this computer is listed, so the list has to be
  // current before the view is built.
  page.list.update(state.session, page.search);
  // No agent id counts as not listed, so an admin is offered to add this computer in that case
  // too.
  const std::optional<crypto::EndpointId>& agent = state.here.agent_id();
  const bool agent_listed =
      agent && std::any_of(page.list.rows().begin(), page.list.rows().end(),
                           [&](const MachineRow& row) { return row.id == *agent; });
  // The time is taken once, so the ages shown in one frame agree with each other.
  const MachinesView view{
      .state = state,
      .rules_notices = [&] { show_rules_notices(page.rules_notices, context); },
      .saved = context.saved_machines,
      .admin_view = admin_view,
      .this_computer_addable = admin_view && !agent_listed,
      .now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()),
      .own_id = context.device_id,
      .key = context.device_key,
      .rules_asker = context.rules_asker,
      .create_ticket = machine_ticket_maker(context.create_invite),
      .waiting = collect_waiting_devices(state.session),
  };
  // Done before drawing, so a card whose answer has ended is no longer marked as answering in this
  // frame.
  take_answer_outcome(page, state.toasts);
  if (admin_view && state.own_id()) {
    poll_subnets_view(page.networks_behind, context);
    // The offer cards read the same view as the panels.
    if (const std::optional<mesh::SubnetsOverview>& subnets = page.networks_behind.view.value()) {
      page.offers.approved_networks = subnets->approved;
      page.offers.offered_networks = subnets->offers;
      page.offers.rules_signed = subnets->signed_rules;
    }
  }
  if (admin_view) {
    poll_run_as_section(page.run_as, context.rules_asker, state, context.frame);
  }
  // Polled in every view, unlike the two above, which are for admins.
  poll_exits(page.exits, context);
  MachinesAsked asked = draw_machines(page, view);
  // Applied after drawing, so a viewer opened or an answer started here first shows on the next
  // frame.
  apply_machines_asked(page, asked, context);
}

} // namespace quorvel::desktop
