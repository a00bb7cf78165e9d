/*
 * Runs the people page: the list of people with their computers, the invite dialog and the
 * confirmations for role changes and removals. On each frame show_page polls the two loaders,
 * takes the results of finished actions, draws, and then applies what the drawing asked for.
 * Drawing code edits the page's own state and notes further requests in PeopleAsked;
 * apply_people_asked then starts the network actions. These run as coroutines that share the
 * page's links, and their outcomes are read from slots on a later frame.
 */
#include "quorvel/desktop/people/people_page.h"

#include "quorvel/desktop/admin_actions/people_actions.h"
#include "quorvel/desktop/app_state/page_loaders.h"
#include "quorvel/desktop/dialogs/people_dialogs.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/choice_lists.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/invitation_steps.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/notices.h"
#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/page_rows.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/page_parts/device_lines.h"
#include "quorvel/desktop/people/access_note_row.h"
#include "quorvel/desktop/people/computer_row.h"
#include "quorvel/desktop/people/device_removal.h"
#include "quorvel/desktop/people/people_order.h"
#include "quorvel/desktop/people/people_texts.h"
#include "quorvel/desktop/people/person_card.h"
#include "quorvel/desktop/people/role_badge.h"
#include "quorvel/desktop/session/device_choices.h"

#include "quorvel/mesh/computers/computer_groups.h"
#include "quorvel/mesh/sign_in/sign_in.h"

#include "quorvel/base/overloaded.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace quorvel::desktop {

namespace {

namespace asio = boost::asio;

constexpr float INVITE_SPACE_UNDER_TITLE = 6;
constexpr float ROW_GAP = 2;
constexpr float NOTICE_SPACE = 8;
constexpr float REMOVED_DEVICES_MOST_HEIGHT = 180;
constexpr float LIST_LOADING_SPACE = 24;
constexpr float LIST_SPINNER_SIZE = 24;
constexpr float PERSON_CARD_MARGIN = 16;
constexpr float NOBODY_SECTION_SPACE = 18;
constexpr float PERSON_MENU_WIDTH = 210;
constexpr kit::Colour DONE_FILL = kit::opaque(94, 224, 192);
constexpr kit::Colour DONE_TEXT = kit::opaque(6, 34, 28);

// True by default on purpose: draw_people passes in one set to false, so finding true afterwards
// means that a fresh one was assigned.
struct InviteOpened {
  bool opened = true;
};

// Returns an owned copy, as person_sort_label gives a view that ends with the person.
std::string label_of(const proto::User& person) {
  return std::string(person_sort_label(person));
}

// False without a task, and also for a task that has finished but whose outcome is not taken yet.
bool task_running(const std::optional<StartedAction>& task) {
  return task && std::holds_alternative<ActionSlot::Running>(task->slot->outcome());
}

// The links come in by shared pointer and by value, so they live as long as the coroutine, even
// across its waits. An empty asker function means there is no network to ask, which is returned as
// a NotFound error instead of being called.
asio::awaitable<base::Result<std::vector<proto::User>>>
fetch_people_with(std::shared_ptr<PeopleLinks> links) {
  if (!links->asker) {
    co_return base::Error(std::string(IN_NO_NETWORK), base::ErrorKind::NotFound);
  }
  base::Result<mesh::RulesAsker> asker = co_await links->asker();
  if (!asker) {
    co_return std::move(asker.error());
  }
  co_return co_await fetch_people(std::move(*asker));
}

// Gets its asker in the same way as fetch_people_with, and passes an error from it on unchanged.
asio::awaitable<base::Result<PeopleAccess>> fetch_access_with(std::shared_ptr<PeopleLinks> links) {
  if (!links->asker) {
    co_return base::Error(std::string(IN_NO_NETWORK), base::ErrorKind::NotFound);
  }
  base::Result<mesh::RulesAsker> asker = co_await links->asker();
  if (!asker) {
    co_return std::move(asker.error());
  }
  co_return co_await fetch_people_access(std::move(*asker));
}

// One action of the page on the asker the links give when it starts.
asio::awaitable<base::Result<std::string>> run_invite(std::shared_ptr<PeopleLinks> links,
                                                      PersonInvite terms) {
  if (!links->asker) {
    co_return base::Error(std::string(IN_NO_NETWORK), base::ErrorKind::NotFound);
  }
  base::Result<mesh::RulesAsker> asker = co_await links->asker();
  if (!asker) {
    co_return std::move(asker.error());
  }
  co_return co_await create_invite(std::move(*asker), std::move(terms));
}

// Carries out whichever of the three confirmations was given. All parameters are held by value, so
// the dialog may close while this waits. The device ids matter for the removal of devices alone
// and are ignored by the other two.
asio::awaitable<base::Result<std::string>> run_confirmed(std::shared_ptr<PeopleLinks> links,
                                                         PersonConfirm confirm,
                                                         std::vector<std::string> device_ids) {
  if (!links->asker) {
    co_return base::Error(std::string(IN_NO_NETWORK), base::ErrorKind::NotFound);
  }
  base::Result<mesh::RulesAsker> asker = co_await links->asker();
  if (!asker) {
    co_return std::move(asker.error());
  }
  if (auto* role = std::get_if<ConfirmRole>(&confirm)) {
    // The new role is the opposite of the one the person had when the confirmation was made: a
    // member becomes an admin, and anyone else a member. The dialog's words are chosen by the same
    // test.
    const proto::MemberRole next = role->person.role == proto::MemberRole::Member
                                       ? proto::MemberRole::Admin
                                       : proto::MemberRole::Member;
    co_return co_await change_person_role(std::move(*asker), role->person.email,
                                          label_of(role->person), next);
  }
  if (auto* person = std::get_if<ConfirmRemovePerson>(&confirm)) {
    co_return co_await remove_person(std::move(*asker), person->person.email,
                                     label_of(person->person));
  }
  // The other two alternatives have returned above, so this get cannot throw for a variant that
  // holds a value.
  auto& devices = std::get<ConfirmRemoveDevices>(confirm);
  co_return co_await remove_computer_devices(std::move(*asker), devices.label,
                                             std::move(device_ids));
}

// The endpoint ids of the computer's devices that the network still lists.
std::vector<std::string> still_listed_ids(const ConfirmRemoveDevices& confirm,
                                          std::span<const proto::Device> devices) {
  // A device may have left the network while the dialog was open. With three devices confirmed and
  // one of them gone, two ids are returned, and with all gone the result is empty.
  std::vector<std::string> ids;
  for (const proto::Device& device : confirm.devices) {
    if (std::ranges::any_of(devices,
                            [&](const proto::Device& listed) { return listed.id == device.id; })) {
      ids.push_back(device.id.to_string());
    }
  }
  return ids;
}

void wrapped_text(std::string_view text, kit::Colour colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(colour));
  // A wrap position of 0 means the right end of the window's content, not a width of zero.
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void space(float height) {
  ImGui::Dummy(ImVec2(0, height));
}

// The framed list: PANEL behind `body`, a 1 point BORDER, corners of 10.
void show_framed_list(const char* id, ImVec2 margins, const std::function<void()>& body) {
  // The frame's height is known only after the body is drawn, yet its fill must lie behind the
  // body. So the body goes to channel 1 first, the fill and border go to channel 0 afterwards, and
  // the merge puts channel 0 underneath.
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  ImDrawListSplitter layers;
  layers.Split(&painter, 2);
  layers.SetCurrentChannel(&painter, 1);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImGui::SetCursorScreenPos(ImVec2(top.x + margins.x, top.y + margins.y));
  ImGui::PushID(id);
  ImGui::BeginGroup();
  ImGui::PushItemWidth(std::max(width - 2 * margins.x, 1.0f));
  // Cuts the body off at the right margin. The bottom is a huge number because the height is not
  // known yet; intersecting with the current clip rectangle keeps the drawing inside the window.
  ImGui::PushClipRect(top, ImVec2(top.x + width - margins.x, 1e9f), true);
  body();
  ImGui::PopClipRect();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  ImGui::PopID();
  // The last item is the group that has just ended, so its lower edge is the end of the body.
  // Another item drawn in between would give the frame a wrong height.
  const ImVec2 bottom(top.x + width, ImGui::GetItemRectMax().y + margins.y);
  layers.SetCurrentChannel(&painter, 0);
  painter.AddRectFilled(top, bottom, kit::to_imgui(kit::PANEL), kit::CARD_ROUNDING);
  painter.AddRect(top, bottom, kit::to_imgui(kit::BORDER), kit::CARD_ROUNDING, ImDrawFlags_None, 1);
  layers.Merge(&painter);
  // Goes back to the top and claims the whole frame as one item, so the layout continues below the
  // border, with the margins counted in.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(width, bottom.y - top.y));
}

} // namespace

// The entries change the page's state and start no action: an invite draft or a pending
// confirmation is stored, and its dialog is drawn later in the frame. For the viewer's own card,
// the role and removal entries are disabled and explain why in a tooltip.
void show_person_menu(PeoplePage& page, const proto::User& person, bool is_viewer) {
  ImGui::Dummy(ImVec2(PERSON_MENU_WIDTH, 0));
  if (kit::add_menu_item(kit::IconKind::Plus, INVITE_ANOTHER_DEVICE, kit::TEXT).clicked) {
    page.invite = InviteDraft{.for_person = person};
    ImGui::CloseCurrentPopup();
  }
  if (kit::add_menu_item(kit::IconKind::Copy, kit::COPY_EMAIL_ADDRESS, kit::TEXT).clicked) {
    ImGui::SetClipboardText(person.email.c_str());
    ImGui::CloseCurrentPopup();
  }
  const std::string_view role_entry =
      person.role == proto::MemberRole::Member ? MAKE_ADMIN : MAKE_MEMBER;
  if (kit::add_enabled_menu_item(!is_viewer, kit::IconKind::Shield, role_entry, kit::TEXT)
          .clicked) {
    page.confirm = ConfirmRole{person};
    // An error left by an earlier confirmation would otherwise show up in the new dialog.
    page.confirm_error.reset();
    ImGui::CloseCurrentPopup();
  }
  // Asks about the last item, so it must directly follow the role entry; the flag is needed
  // because that entry is disabled whenever the tooltip applies.
  if (is_viewer && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("%s", CANNOT_CHANGE_OWN_ROLE.data());
  }
  if (kit::add_enabled_menu_item(!is_viewer, kit::IconKind::Trash, REMOVE_PERSON, kit::RED)
          .clicked) {
    page.confirm = ConfirmRemovePerson{person};
    page.confirm_error.reset();
    ImGui::CloseCurrentPopup();
  }
  if (is_viewer && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("%s", CANNOT_REMOVE_YOURSELF.data());
  }
}

namespace {

// An empty request, the usual case on a frame without a click, leaves a pending confirmation as it
// is.
void ask_to_remove(PeoplePage& page, std::optional<RemoveDevicesAsked> asked) {
  if (asked) {
    page.confirm = ConfirmRemoveDevices{std::move(asked->label), std::move(asked->devices)};
    page.confirm_error.reset();
  }
}

// One person's card: the row with the menu and the devices summary, then, while open, the
// person's computers and the machines they can use.
void show_person_card(PeoplePage& page, const PersonMatch& match, const PeopleView& view,
                      bool open_by_default, const AccessByPerson* access, std::size_t machines,
                      PeopleAsked& asked) {
  const proto::User& person = *match.person;
  const std::vector<mesh::ComputerEntry> computers = mesh::group_into_computers(match.devices);
  // Read once, before the controls are drawn, so a click that toggles the card shows its effect on
  // the next frame.
  const bool open = person_card_open(open_by_default, page.expanded_people, person.email);
  // Stays false while the own device is unknown or has no user, and then no card is treated as the
  // viewer's.
  const bool is_viewer = view.own && view.own->user && *view.own->user == person.email;
  ImGui::PushID(person.email.data(), person.email.data() + person.email.size());
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + PERSON_CARD_MARGIN);
  // A table of one fixed column keeps the card's right margin: its rows end where it ends.
  const float inner = std::max(ImGui::GetContentRegionAvail().x - PERSON_CARD_MARGIN, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(0, 0));
  // ImGui wants EndTable only after a BeginTable that returned true, so this way out undoes just
  // the style and the id pushed above.
  if (!ImGui::BeginTable("card", 1, ImGuiTableFlags_None, ImVec2(inner, 0))) {
    ImGui::PopStyleVar();
    ImGui::PopID();
    return;
  }
  ImGui::TableSetupColumn("body", ImGuiTableColumnFlags_WidthFixed, inner);
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  space(PERSON_CARD_MARGIN / 2);
  kit::PersonRowPerson row{person.email, person.name, is_viewer};
  PersonCardAsked card;
  kit::add_person_row(row, {.role_cell = [&] { show_role_badge(person); },
                            .actions =
                                [&] {
                                  // The controls are drawn from within add_person_row, so their
                                  // answer is carried out in card and acted on once the row is
                                  // complete.
                                  card = show_person_card_controls(person, computers, open, [&] {
                                    show_person_menu(page, person, is_viewer);
                                  });
                                }});
  if (card.toggle_open) {
    toggle_expanded_person(page.expanded_people, person.email);
  }
  if (card.new_invite) {
    page.invite = InviteDraft{.for_person = person};
  }
  if (open) {
    show_person_devices_section(
        computers, view.own,
        [&](const mesh::ComputerEntry& computer, bool is_this_computer) {
          ask_to_remove(page, show_remove_computer_entry(computer.name, computer.devices,
                                                         is_this_computer, view.own));
        },
        view.now_ms);
    // Without access data the section is left out altogether, which differs from a person missing
    // in the data: that person gets the section with 0 usable machines.
    if (access) {
      const auto found = access->find(person.email);
      const std::span<const proto::Device* const> usable =
          found != access->end() ? std::span<const proto::Device* const>(found->second)
                                 : std::span<const proto::Device* const>();
      show_person_access_section(mesh::usable_machines_text(usable.size(), machines), [&] {
        bool show_access = false;
        show_access_note_row(access_note_text(usable, machines), show_access);
        // The row overwrites its flag on each call and several open cards share one asked, so the
        // click is gathered with "or"; a plain assignment would let a later card erase it.
        asked.show_access = asked.show_access || show_access;
      });
    }
  }
  space(PERSON_CARD_MARGIN / 2);
  ImGui::EndTable();
  ImGui::PopStyleVar();
  ImGui::PopID();
}

// Lines are drawn between cards, not before the first or after the last, as the frame already
// closes the list off there.
void show_person_rows(PeoplePage& page, std::span<const PersonMatch> matches,
                      const PeopleView& view, bool open_by_default, const AccessByPerson* access,
                      std::size_t machines, PeopleAsked& asked) {
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) {
      show_separator_line();
    }
    show_person_card(page, matches[i], view, open_by_default, access, machines, asked);
  }
}

// Shows devices that belong to none of the people as plain computer rows. Their popup leads to the
// same removal entry and the same confirmation as that of a person's computer.
void show_ownerless_rows(PeoplePage& page, std::span<const proto::Device* const> devices,
                         const PeopleView& view) {
  for (const mesh::ComputerEntry& computer : mesh::group_into_computers(devices)) {
    push_device_id(*computer.devices.front());
    show_computer_row(
        computer.name, computer.devices, view.own,
        [&](bool is_this_computer) {
          ask_to_remove(page, show_remove_computer_entry(computer.name, computer.devices,
                                                         is_this_computer, view.own));
        },
        view.now_ms);
    ImGui::PopID();
  }
}

void show_people_list(PeoplePage& page, std::span<const proto::User> people,
                      std::span<const proto::Device* const> clients, const AccessByPerson* access,
                      std::size_t machines, const PeopleView& view, PeopleAsked& asked) {
  // The spinner stands in for the list just while there is neither a value nor an error. Once
  // there is either, drawing goes on, and draw_people puts the notice about a stale list above it.
  if (!page.people_loader.value() && !page.people_loader.error()) {
    space(LIST_LOADING_SPACE);
    kit::add_spinner(LIST_SPINNER_SIZE, kit::ACCENT);
    return;
  }
  const std::string key = people_search_key(page.search);
  const std::vector<PersonMatch> matches = match_people(people, clients, key);
  // The message repeats the search as it was typed, without outer spaces, while the matching uses
  // the key made from it.
  if (matches.empty() && !key.empty()) {
    kit::add_muted_text(
        fmt::format(fmt::runtime(NOBODY_MATCHES), base::trim_white_space(page.search)));
  }
  // Counts everyone in the network, not the matches, and takes the search key into account as
  // well.
  const bool open_by_default = cards_open_by_default(people.size(), key);
  if (!matches.empty()) {
    show_framed_list("people", ImVec2(0, 0), [&] {
      show_person_rows(page, matches, view, open_by_default, access, machines, asked);
    });
  }
  // Not shown during a search, as the note is about the whole network and not about what the
  // search found.
  if (people.size() == 1 && key.empty()) {
    space(6);
    wrapped_text(fmt::format(fmt::runtime(ONLY_ONE_HERE), person_sort_label(people.front())),
                 kit::MUTED);
  }
  // Gets the same search key as the people above, so both sections answer to one search field.
  const std::vector<const proto::Device*> nobodys = devices_of_nobody(people, clients, key);
  if (!nobodys.empty()) {
    space(NOBODY_SECTION_SPACE);
    kit::add_heading(DEVICES_OF_NOBODY);
    wrapped_text(DEVICES_OF_NOBODY_NOTE, kit::MUTED);
    space(4);
    show_framed_list("nobody", ImVec2(16, 12), [&] { show_ownerless_rows(page, nobodys, view); });
  }
}

void show_role_choice(bool& make_admin) {
  // Two cards and the gap of 8 between them fill the line: 408 of room makes each 200 wide.
  const float width = std::max((ImGui::GetContentRegionAvail().x - 8) / 2, 1.0f);
  if (kit::add_option_card(kit::IconKind::People, "Member", "Uses what the access rules allow",
                           !make_admin, width)
          .clicked) {
    make_admin = false;
  }
  ImGui::SameLine(0, 8);
  // A click here comes after the Member card was drawn as chosen, so that card changes on the next
  // frame.
  if (kit::add_option_card(kit::IconKind::Shield, "Admin", "Also manages people and access",
                           make_admin, width)
          .clicked) {
    make_admin = true;
  }
}

// The form before the invite exists; raises the create request on Enter in a field.
void show_invite_form(InviteDraft& draft, std::optional<std::string_view> problem,
                      InviteDialog& dialog) {
  if (!draft.for_person) {
    // Focus is asked for on the first frame of a draft alone; asking on each frame would keep
    // pulling the cursor back from the name field. The draft remembers it, so a new draft gets the
    // focus again.
    bool pending = !draft.focused;
    kit::focus_once(pending);
    draft.focused = true;
    kit::add_labeled_text_field(EMAIL_FIELD, draft.email, EMAIL_HINT);
    // Refers to the last item, so it must come right after its own field. Enter ends the editing
    // of a field, and the second test tells that apart from a click elsewhere.
    const bool enter_in_email = ImGui::IsItemDeactivated() && kit::enter_pressed();
    kit::add_labeled_text_field(NAME_FIELD, draft.name, NAME_HINT);
    const bool enter_in_name = ImGui::IsItemDeactivated() && kit::enter_pressed();
    // Enter obeys the same conditions as the dialog's button: nothing happens while the form has a
    // problem or a create action is running.
    if ((enter_in_email || enter_in_name) && !problem && !dialog.busy) {
      dialog.create = true;
    }
    space(ROW_GAP);
    kit::add_muted_label("Role");
    show_role_choice(draft.make_admin);
  } else {
    wrapped_text(ONE_MORE_COMPUTER, kit::TEXT);
  }
  space(ROW_GAP);
  kit::show_invite_lifetime_choice(draft.validity_secs);
  if (draft.error) {
    kit::show_error_box(*draft.error);
  }
  // Other problems are given just as the reason on the dialog; this one also gets a note in the
  // form. Without a problem the optional is empty and compares unequal.
  if (problem == PERSON_ALREADY_HERE) {
    kit::show_tinted_note(*problem, kit::AMBER);
  }
  space(INVITE_SPACE_UNDER_TITLE);
}

// Names the person as the list would: an existing one by the sort label, a new one by the trimmed
// name, or by the email if the name is blank.
std::string invited_person(const InviteDraft& draft) {
  if (draft.for_person) {
    return std::string(person_sort_label(*draft.for_person));
  }
  const std::string_view name = base::trim_white_space(draft.name);
  return std::string(name.empty() ? base::trim_white_space(draft.email) : name);
}

// The invite once made: who to send it to, the code, the steps and the copy of it all.
bool show_created_invite(InviteDraft& draft, const PeopleView& view, std::string_view download_page,
                         PeopleAsked& asked) {
  // The caller must have checked that the invite is created, as the optional is read without a
  // test.
  const CreatedInvite& created = *draft.created;
  wrapped_text(invite_sent_line(invited_person(draft), view.network_name, draft.validity_secs),
               kit::TEXT);
  ImGui::PushTextWrapPos(0);
  kit::show_tinted_note(created.code, kit::TEXT);
  ImGui::PopTextWrapPos();
  // Copying the bare code counts as copying the invite, so it also allows the dialog to be closed
  // by its own control.
  if (kit::add_copy_button(created.code, "the invite").clicked) {
    draft.copied = true;
  }
  space(ROW_GAP);
  kit::add_muted_label("On their computer");
  if (kit::show_install_step_with_link(download_page)) {
    asked.open_download_page = true;
  }
  kit::add_muted_label("2. Open it, paste the invite and choose Join network.");
  space(4);
  kit::show_copy_invite_button(created.message, draft.copied);
  // The reminder waits for a first try to close, and goes away once the invite is copied.
  if (draft.close_tried && !draft.copied) {
    kit::show_tinted_note(COPY_BEFORE_CLOSING, kit::AMBER);
  }
  space(INVITE_SPACE_UNDER_TITLE);
  return kit::add_filled_button(kit::NO_ICON, INVITE_DONE, DONE_FILL, DONE_FILL, DONE_TEXT).clicked;
}

// Draws one of two dialogs for the same draft: the form until the invite exists, then the invite
// itself. The switch comes when take_people_outcomes fills in created. page.invite must be set on
// entry.
void show_invite(PeoplePage& page, std::span<const proto::User> people, const PeopleView& view,
                 PeopleAsked& asked) {
  InviteDraft& draft = *page.invite;
  const std::string title = invite_dialog_title(draft);
  if (draft.created) {
    bool done = false;
    const bool open = kit::show_modal_dialog(INVITE_ID, title, INVITE_WIDTH, [&] {
      done = show_created_invite(draft, view, page.links->download_page, asked);
    });
    // The Done button closes the dialog whether or not the invite was copied; the check on copying
    // below applies to the dialog's own close control.
    if (done) {
      page.invite.reset();
    } else if (!open) {
      // Closed by its own control: only once the invite was copied, as it is not shown again.
      if (draft.copied) {
        page.invite.reset();
      } else {
        draft.close_tried = true;
      }
    }
    return;
  }
  // Worked out before the fields are drawn, so text typed on this frame is judged on the next one.
  const std::optional<std::string_view> problem =
      invite_form_problem(draft.email, draft.for_person.has_value(), people);
  // Goes both ways: it tells the dialog what to enable and why not, and brings back create and
  // cancel. The form sets create on the same object when Enter is pressed.
  InviteDialog dialog{.lifetime_seconds = draft.validity_secs,
                      .enabled = !problem,
                      .reason = problem ? std::optional<std::string>(*problem) : std::nullopt,
                      .busy = task_running(draft.task)};
  const bool open =
      show_invite_dialog(dialog, title, [&] { show_invite_form(draft, problem, dialog); });
  // Checked again here, so a create request is dropped during a problem or a running action,
  // whichever control raised it.
  if (dialog.create && !problem && !dialog.busy) {
    asked.create_invite = true;
  }
  // Destroys the draft, so the reference to it must not be used afterwards. If create was asked
  // for on the same frame, apply_people_asked finds no invite and starts nothing.
  if (!open || dialog.cancel) {
    page.invite.reset();
  }
}

// The explanation under the confirmation's title, by what it confirms.
void show_confirmation_body(const PersonConfirm& confirm,
                            std::span<const proto::Device* const> clients,
                            std::span<const proto::Device> devices,
                            const std::optional<std::string>& error, std::uint64_t now_ms) {
  std::visit(
      base::Overloaded{
          [](const ConfirmRole& role) {
            wrapped_text(role.person.role == proto::MemberRole::Member
                             ? "Admins can invite and remove people and machines, change access "
                               "rules and read the activity log. Access rules for admins apply "
                               "to all of their devices."
                             : "They can no longer invite people, change access rules or read "
                               "the activity log. Access rules for admins stop applying to their "
                               "devices.",
                         kit::TEXT);
          },
          [&](const ConfirmRemovePerson& removed) {
            // Gathers the client devices whose user is this person's email, so the warning lists
            // what is about to lose access.
            std::vector<proto::Device> theirs;
            for (const proto::Device* device : clients) {
              if (device->user && *device->user == removed.person.email) {
                theirs.push_back(*device);
              }
            }
            if (!theirs.empty()) {
              wrapped_text(
                  fmt::format("{} access at once, and open terminals end:",
                              theirs.size() == 1 ? "This device loses" : "These devices lose"),
                  kit::TEXT);
              // Grows with the number of devices up to 180. At 24 per line, 5 devices take 120,
              // while 10 would need 240 and so scroll within 180.
              const float height =
                  std::min(REMOVED_DEVICES_MOST_HEIGHT,
                           static_cast<float>(theirs.size()) * ImGui::GetFrameHeightWithSpacing());
              ImGui::BeginChild("removed-devices", ImVec2(0, height));
              show_device_list(theirs, now_ms);
              ImGui::EndChild();
            } else {
              wrapped_text("They have no devices here. Invites they have not used yet stop "
                           "working.",
                           kit::TEXT);
            }
            wrapped_text("What they did stays in the activity log.", kit::MUTED);
          },
          [&](const ConfirmRemoveDevices& removed) {
            wrapped_text("It loses access at once, and open terminals on it end. It needs a new "
                         "invite to return.",
                         kit::TEXT);
            if (removed.devices.size() > 1) {
              for (const proto::Device& device : removed.devices) {
                const std::optional<ClientKind> kind = device_kind_of(device);
                wrapped_text(
                    fmt::format("{} ({})", kind ? client_kind_label(*kind) : "", device.name),
                    kit::MUTED);
              }
            }
            // Needs at least one device in the request. The first one stands for the whole
            // computer in the checks below.
            const proto::Device& first = removed.devices.front();
            // Looks through all devices of the session, not just the clients, because an agent on
            // the same computer is a separate entry that this removal leaves in place.
            const auto machine = std::ranges::find_if(devices, [&](const proto::Device& device) {
              return device.kind == proto::DeviceKind::Agent &&
                     mesh::is_same_computer(device, first);
            });
            if (machine != devices.end()) {
              wrapped_text(fmt::format("Others can still reach it as the machine {}. Remove that "
                                       "under Machines.",
                                       machine->name),
                           kit::MUTED);
            }
            // The removal takes devices and not their owner, which this line makes plain when the
            // first device has one.
            if (first.user) {
              wrapped_text(fmt::format("{} stays in the network.", *first.user), kit::MUTED);
            }
          },
      },
      confirm);
  if (error) {
    kit::show_error_box(*error);
  }
  space(INVITE_SPACE_UNDER_TITLE);
}

void show_confirmation(PeoplePage& page, std::span<const proto::Device* const> clients,
                       const PeopleView& view, PeopleAsked& asked) {
  const ConfirmWords words = confirm_words(*page.confirm);
  // Both kinds of removal are marked as dangerous; a role change is not, as the opposite change
  // can be asked for afterwards.
  ConfirmPersonDialog dialog{.label = std::string(words.button),
                             .dangerous = !std::holds_alternative<ConfirmRole>(*page.confirm),
                             .busy = task_running(page.confirm_task)};
  const bool open = show_confirm_person_dialog(dialog, words.title, [&] {
    show_confirmation_body(*page.confirm, clients, view.devices, page.confirm_error, view.now_ms);
  });
  // A confirm during a running action is ignored. Closing the dialog drops the question alone:
  // confirm_task stays, so an action already started still has its outcome taken by
  // take_people_outcomes.
  if (dialog.confirm && !dialog.busy) {
    asked.confirmed = true;
  } else if (!open || dialog.cancel) {
    page.confirm.reset();
  }
}

} // namespace

// Gives the title and the button text for the confirmation. For a role change both follow the
// person's current role: a member is asked about becoming an admin, anyone else about becoming a
// member.
ConfirmWords confirm_words(const PersonConfirm& confirm) {
  return std::visit(
      base::Overloaded{
          [](const ConfirmRole& role) {
            const bool member = role.person.role == proto::MemberRole::Member;
            return ConfirmWords{
                fmt::format(fmt::runtime(member ? "Make {} an admin?" : "Make {} a member?"),
                            person_sort_label(role.person)),
                member ? MAKE_ADMIN : MAKE_MEMBER};
          },
          [](const ConfirmRemovePerson& removed) {
            return ConfirmWords{fmt::format("Remove {}?", person_sort_label(removed.person)),
                                REMOVE_PERSON};
          },
          [](const ConfirmRemoveDevices& removed) {
            // The title uses the label of the request, which is the computer's name for a whole
            // computer and the device's name for a single part. The button follows the number of
            // devices.
            return ConfirmWords{fmt::format("Remove {}?", removed.label),
                                removed.devices.size() == 1 ? REMOVE_DEVICE : REMOVE_ALL_OF_IT};
          },
      },
      confirm);
}

// A created invite is tested first, because a draft for an existing person keeps for_person after
// its invite is made.
std::string invite_dialog_title(const InviteDraft& draft) {
  if (draft.created) {
    return std::string(SEND_THIS_INVITE);
  }
  if (draft.for_person) {
    return fmt::format(fmt::runtime(INVITE_ANOTHER_DEVICE_OF),
                       person_sort_label(*draft.for_person));
  }
  return std::string(INVITE_A_PERSON);
}

// The loaders' callbacks capture copies of the links pointer, so links must be declared before the
// loaders in the class: members are initialized in the order of declaration. The asker starts out
// empty, and a fetch gives the no-network error until one is set. The callbacks ignore their own
// arguments, as the links supply the asker when the fetch starts.
PeoplePage::PeoplePage()
    : links(std::make_shared<PeopleLinks>(
          PeopleLinks{{}, std::string(kit::download_page_address())})),
      people_loader([links = links](std::shared_ptr<NodeSlot>, crypto::EndpointId) {
        return fetch_people_with(links);
      }),
      access_loader([links = links](std::shared_ptr<NodeSlot>, crypto::EndpointId) {
        return fetch_access_with(links);
      }) {}

// Runs before the drawing, so a result shows on the same frame it is taken. A task that is still
// running matches neither case and is left alone; a finished one is reset, so its outcome is
// handled once.
void take_people_outcomes(PeoplePage& page, const PeopleView& view, Toasts& toasts) {
  if (page.confirm_task) {
    const ActionSlot::Outcome outcome = page.confirm_task->slot->outcome();
    if (const auto* done = std::get_if<ActionSlot::Done>(&outcome)) {
      toasts.push_success(done->text);
      // Success closes the dialog and makes the list due for a reload. A failure keeps the dialog
      // open with its error, and resetting the task ends the busy state so the action can be tried
      // again.
      page.confirm.reset();
      page.confirm_task.reset();
      page.people_loader.mark_due();
    } else if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
      page.confirm_error = failed->text;
      page.confirm_task.reset();
    }
  }
  if (page.invite && page.invite->task) {
    InviteDraft& draft = *page.invite;
    const ActionSlot::Outcome outcome = draft.task->slot->outcome();
    if (const auto* done = std::get_if<ActionSlot::Done>(&outcome)) {
      // The text of a finished invite action is the invite itself. It is kept as the bare code and
      // also built into the message with the network's name, the download page and the lifetime.
      draft.created =
          CreatedInvite{done->text, invite_message(view.network_name, page.links->download_page,
                                                   done->text, draft.validity_secs)};
      // Starts the check before closing afresh, as nothing of this invite has been copied yet.
      draft.copied = false;
      draft.close_tried = false;
      draft.task.reset();
      page.people_loader.mark_due();
    } else if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
      // The draft stays as filled in, with the error shown in the form.
      draft.error = failed->text;
      draft.task.reset();
    }
  }
}

// Draws the page and returns what was asked for without starting any action. The vectors made here
// live for this one call, and the device pointers in them lead into view.devices, so neither may
// be kept for a later frame.
PeopleAsked draw_people(PeoplePage& page, const PeopleView& view) {
  PeopleAsked asked;
  // Copied and sorted anew on each frame; before the first value arrives the list is simply empty.
  const std::vector<proto::User> people = page.people_loader.value()
                                              ? sort_people_for_list(*page.people_loader.value())
                                              : std::vector<proto::User>{};
  const std::vector<const proto::Device*> clients = client_devices_of(view.devices);
  const std::vector<const proto::Device*> machines = usable_machines_of(view.devices);
  std::optional<AccessByPerson> access;
  // Until the access data is there, access stays empty and is passed on as null, which leaves the
  // access section out of the cards.
  if (page.access_loader.value()) {
    access = summarize_access_by_person(*page.access_loader.value(), people, clients, machines);
  }
  const std::string count =
      people_count_line(people.size(), people_computer_count(people, clients));
  kit::show_page_header(PEOPLE_TITLE, count, [&] {
    // The header starts its form over by assigning a fresh one: a fresh mark says it did.
    InviteOpened opened{false};
    kit::show_people_header_actions(opened, people, page.search);
    // Replaces any earlier draft, so the form opens with empty fields and without an old error.
    if (opened.opened) {
      page.invite = InviteDraft{};
    }
  });
  bool reload = false;
  if (kit::show_stale_notice(THE_LIST_OF_PEOPLE,
                             {page.people_loader.value().has_value(), page.people_loader.error()},
                             reload)) {
    space(NOTICE_SPACE);
  }
  // Handed on as a request, so the loader is marked due after the drawing and not in the middle of
  // it.
  asked.reload_people = reload;
  ImGui::BeginChild("people-list", ImVec2(0, 0), false);
  show_people_list(page, people, clients, access ? &*access : nullptr, machines.size(), view,
                   asked);
  // ImGui requires EndChild after each BeginChild, whatever that returned, so this call is not
  // tied to a condition.
  ImGui::EndChild();
  if (page.invite) {
    show_invite(page, people, view, asked);
  }
  // While the own id is unknown, the confirmation waits in page.confirm without being drawn, and
  // its dialog appears once the id is there.
  if (page.confirm && view.own_id_known) {
    show_confirmation(page, clients, view, asked);
  }
  return asked;
}

// Acts on the requests once the drawing is over. The invite and the confirmation are tested again,
// since the same frame may have closed the dialog a request came from.
void apply_people_asked(PeoplePage& page, const PeopleAsked& asked, PageContext& context) {
  AppState& state = context.state;
  if (asked.reload_people) {
    page.people_loader.mark_due();
  }
  if (asked.create_invite && page.invite) {
    InviteDraft& draft = *page.invite;
    // Without an own id no action is started; the reason goes into the draft, where the form shows
    // it.
    if (!state.own_id()) {
      draft.error = std::string(kit::CONTROL_PLANE_NOT_KNOWN_YET);
    } else {
      draft.error.reset();
      // Takes a snapshot of the form, with email and name trimmed. The coroutine owns it, so later
      // edits to the draft do not reach an action that has started.
      PersonInvite terms{
          .for_person = draft.for_person,
          .email = std::string(base::trim_white_space(draft.email)),
          .name = std::string(base::trim_white_space(draft.name)),
          .role = draft.make_admin ? proto::MemberRole::Admin : proto::MemberRole::Member,
          .validity_secs = draft.validity_secs,
      };
      replace_action(
          draft.task,
          start_action(state.runtime, run_invite(page.links, std::move(terms)), state.repaint));
    }
  }
  if (asked.confirmed && page.confirm && state.own_id()) {
    page.confirm_error.reset();
    // Stays empty for a role change or the removal of a person. For devices, the ids are taken
    // now, against the session's current list, and not when the dialog was opened.
    std::vector<std::string> ids;
    if (const auto* removed = std::get_if<ConfirmRemoveDevices>(&*page.confirm)) {
      ids = still_listed_ids(*removed, state.session.devices);
    }
    // The coroutine gets its own copy of the confirmation, so page.confirm can be reset while the
    // action runs.
    replace_action(page.confirm_task,
                   start_action(state.runtime,
                                run_confirmed(page.links, *page.confirm, std::move(ids)),
                                state.repaint));
  }
  if (asked.open_download_page) {
    // The address is checked to be a web address before a browser is started for it.
    if (base::Result<void> opened = mesh::open_sign_in_page_in_browser(page.links->download_page);
        !opened) {
      state.toasts.push_failure(opened.error().chain_text());
    }
  }
  // Queued as a command, as changing pages is a matter for the app and not for this page.
  if (asked.show_access) {
    state.commands.push_back(command::ShowPage{Page::Access});
  }
}

// Keeps a fixed order on each frame: poll the loaders, build the view, take finished outcomes,
// draw, apply. Polling first lets the drawing use data that has just arrived, and applying last
// keeps new actions from changing the page halfway through a frame.
void show_page(PeoplePage& page, PageContext& context) {
  AppState& state = context.state;
  const LoaderView loader_frame =
      page_loader_view(state, context.frame, std::chrono::steady_clock::now());
  // The loaders fetch again after 20 s, which takes a frame then even with nothing else to draw.
  const LoaderRuntime runtime = page_loader_runtime(state);
  page.people_loader.poll(loader_frame, runtime);
  page.access_loader.poll(loader_frame, runtime);
  // Built anew on each frame. It points into the session for the own device, which is null while
  // unknown, so it must not be kept after this call.
  const PeopleView view{
      .devices = state.session.devices,
      .own = state.session.this_device ? &*state.session.this_device : nullptr,
      .network_name = state.session.network_name,
      .own_id_known = state.own_id().has_value(),
      .now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()),
  };
  take_people_outcomes(page, view, state.toasts);
  // The argument is evaluated before the call, so the whole page is drawn before anything is
  // applied.
  apply_people_asked(page, draw_people(page, view), context);
}

// Clears what belongs to the network that was left, down to the search text and the opened cards,
// so none of it shows up in the next one. The links themselves are kept.
void network_left(PeoplePage& page, PageContext&) {
  page.people_loader.reset();
  page.access_loader.reset();
  // Running actions are aborted through their handles before the resets below, which drop those
  // handles.
  if (page.invite && page.invite->task) {
    page.invite->task->task.abort();
  }
  if (page.confirm_task) {
    page.confirm_task->task.abort();
  }
  page.invite.reset();
  page.confirm.reset();
  page.confirm_task.reset();
  page.confirm_error.reset();
  page.search.clear();
  page.expanded_people.clear();
}

} // namespace quorvel::desktop
