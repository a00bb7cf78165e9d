/*
 * Draws the page that opens the network's website in a browser, and the dialogs that answer the
 * website's wishes, show new tickets or confirm a changed address. Drawing the page body only
 * collects presses: draw_console_page returns a ConsoleAsked, and show_page hands it to
 * apply_console_asked once the child window is closed. settle_page passes the session's state to
 * update_console_link outside drawing, and draw_page_dialogs shows at most one dialog a frame. All
 * three reach the link's logic through with_world, which builds a ConsoleWorld for the call and
 * passes on the repaint it asks for. What they share between frames lives in page.link.
 */
#include "quorvel/desktop/console/console_page.h"

#include "quorvel/desktop/console/wish_entries.h"
#include "quorvel/desktop/dialogs/website_dialogs.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <utility>

namespace quorvel::desktop {
namespace {

using console::ConsoleLink;
using console::ConsoleWorld;
using console::Instant;

// The tallest the list of wish entries may get before it scrolls, and also its height on the first
// frame, when nothing has been measured yet.
constexpr float WISH_ENTRIES_HEIGHT = 300.0f;

void space_of(float height) {
  ImGui::Dummy(ImVec2(0, height));
}

// A wrap position of 0 wraps at the right edge of the content region. The pop gives the caller its
// own wrapping back.
void wrapped_muted(std::string_view text) {
  ImGui::PushTextWrapPos(0.0f);
  kit::add_muted_text(text);
  ImGui::PopTextWrapPos();
}

// The text goes in as a begin and an end pointer because a string_view need not end in a null
// character.
void mono_label(std::string_view text) {
  ImGui::PushFont(kit::kit_context().fonts().find(kit::MONOSPACE_FONT).font);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopFont();
}

// True while link.own is Opened and younger than CONSOLE_LIFE. The comparison is strict, so at
// exactly CONSOLE_LIFE the answer is already false.
bool trusted_here(const ConsoleLink& link, Instant now) {
  const auto* opened = std::get_if<console::Opened>(&link.own);
  return opened != nullptr && now - opened->opened_at < console::CONSOLE_LIFE;
}

void draw_website_heading(const ConsoleLink& link) {
  kit::add_icon(kit::IconKind::WebApp, 18, kit::MUTED);
  ImGui::SameLine();
  kit::add_heading(console::ON_THE_WEBSITE);
  // open_on_site may still be set while the site is unknown, so both are checked before the badge
  // claims that something is open.
  if (!std::holds_alternative<console::SiteUnknown>(link.site) && link.open_on_site) {
    ImGui::SameLine();
    kit::add_pill_badge(console::OPEN_BADGE, kit::GREEN);
  }
}

// Reports what was pressed and changes nothing in the link. The end button is drawn only while
// something is open on the site; without it asked.end keeps its default.
ConsoleAsked draw_console_buttons(const ConsoleView& view, const std::string& address) {
  const ConsoleLink& link = view.link;
  // While link.open or link.end holds something, both buttons are disabled and the spinner stands
  // beside them, so a second press cannot be added to the first.
  const bool enabled = !link.open && !link.end;
  ConsoleAsked asked;
  const bool open_shown = link.open_on_site.has_value();
  const kit::Response first = kit::add_enabled_button(
      enabled, kit::NO_ICON, open_shown ? console::OPEN_AGAIN : console::OPEN_IN_BROWSER,
      kit::PRIMARY_BUTTON);
  if (open_shown && first.hovered) {
    // The precision in "%.*s" must be an int, hence the cast. It bounds the read, as the view need
    // not be null-terminated.
    ImGui::SetTooltip("%.*s", static_cast<int>(console::OPEN_AGAIN_HOVER.size()),
                      console::OPEN_AGAIN_HOVER.data());
  }
  if (first.clicked) {
    asked.open = address;
  }
  if (open_shown) {
    ImGui::SameLine();
    asked.end =
        kit::add_enabled_button(enabled, kit::NO_ICON, console::END_IT, kit::DANGER_BUTTON).clicked;
  }
  if (!enabled) {
    ImGui::SameLine();
    kit::add_spinner(16, kit::MUTED);
  }
  return asked;
}

// Picks the body by what link.site holds. std::visit needs the same return type from all three
// branches, so the two without buttons return an empty ConsoleAsked.
ConsoleAsked draw_console_page_body(const ConsoleView& view) {
  const ConsoleLink& link = view.link;
  draw_website_heading(link);
  space_of(2);
  return std::visit(
      base::Overloaded{
          [&](const console::SiteUnknown&) {
            // With no site known, a refresh error takes the place of the "looking" text. Once an
            // address is known, the same error merely adds an amber line and the buttons stay
            // usable.
            wrapped_muted(link.refresh_error ? kit::make_sentence(*link.refresh_error)
                                             : std::string(console::LOOKING_FOR_WEBSITE));
            return ConsoleAsked{};
          },
          [&](const console::NoWebsite&) {
            wrapped_muted(console::NO_WEBSITE);
            return ConsoleAsked{};
          },
          [&](const console::SiteAddress& site) {
            wrapped_muted(console::WEBSITE_INTRO);
            space_of(6);
            mono_label(site.address);
            if (link.open_on_site) {
              space_of(4);
              // The age is computed from wall clock milliseconds, since_ms against view.now_ms,
              // while trusted_here below measures on the steady clock in view.now. The two clocks
              // must not be mixed.
              const std::string age =
                  kit::format_time_ago(static_cast<std::int64_t>(link.open_on_site->since_ms),
                                       static_cast<std::int64_t>(view.now_ms));
              ImGui::PushTextWrapPos(0.0f);
              // fmt::runtime moves the check of the format from the build to this call, so the
              // placeholders in OPENED_FROM must suit the age first and the origin second.
              const std::string opened =
                  fmt::format(fmt::runtime(console::OPENED_FROM), age, link.open_on_site->from);
              ImGui::TextUnformatted(opened.c_str());
              ImGui::PopTextWrapPos();
              wrapped_muted(console::IF_NOT_YOU);
              // Something is open on the site, but this app has not opened it within CONSOLE_LIFE,
              // so the user is told that too.
              if (!trusted_here(link, view.now)) {
                wrapped_muted(console::NOT_OPENED_BY_THIS_APP);
              }
            }
            if (link.refresh_error) {
              space_of(4);
              ImGui::PushTextWrapPos(0.0f);
              kit::add_colored_label(console::NETWORK_DOES_NOT_ANSWER, kit::AMBER);
              ImGui::PopTextWrapPos();
            }
            space_of(8);
            return draw_console_buttons(view, site.address);
          },
      },
      link.site);
}

void draw_wish_body(const console::PendingWish& pending, Instant now) {
  const mesh::WishPlan& plan = pending.wish.plan;
  wrapped_muted(console::WISH_INTRO);
  space_of(4);
  // As tall as the entries were last frame, up to the scrolling height.
  ImGuiStorage& storage = *ImGui::GetStateStorage();
  // The key and the storage belong to the window around the list. Both are taken before
  // BeginChild, since inside the child the same calls would give the child's own.
  const ImGuiID height_key = ImGui::GetID("wish-entries-height");
  // A height of 0 would take all the room left, the buttons' too.
  const float height =
      std::clamp(storage.GetFloat(height_key, WISH_ENTRIES_HEIGHT), 1.0f, WISH_ENTRIES_HEIGHT);
  ImGui::BeginChild("wish-entries", ImVec2(0, height), false);
  console::draw_wish_entries(plan.views);
  // Read inside the child, before EndChild. The cursor position counts scrolled content too, so
  // this is the full height of the entries: 120 makes the list 120 tall next frame, 450 is cut to
  // 300 and scrolls.
  const float used = ImGui::GetCursorPosY();
  ImGui::EndChild();
  storage.SetFloat(height_key, used);
  // A problem outranks stands_out, the same order as in wish_title, so note and title agree.
  if (plan.problem) {
    kit::show_tinted_note(*plan.problem, kit::RED);
  } else if (plan.stands_out) {
    kit::show_tinted_note(console::WISH_STANDS_OUT_NOTE, kit::AMBER);
  }
  wrapped_muted(fmt::format(fmt::runtime(console::WISH_MINUTES_LEFT),
                            wish_minutes_left(pending.arrived_at, now)));
}

std::string_view wish_title(const mesh::WishPlan& plan) {
  if (plan.problem) {
    return WISH_UNSUPPORTED_TITLE;
  }
  return plan.stands_out ? WISH_STANDS_OUT_TITLE : console::WISH_TITLE;
}

// Draws the dialog for the pending wish and turns the answer into a started yes or no. Either
// answer empties link.pending_wish, which lets show_console_dialogs go on to tickets or a changed
// address in a later frame.
void show_wish_dialog(ConsoleLink& link, ConsoleWorld& world, Instant now) {
  console::PendingWish& pending = *link.pending_wish;
  // Kept with the wish and set once, so the one-second wait below runs from the first showing and
  // does not start over with each frame.
  if (!pending.first_shown_at) {
    pending.first_shown_at = now;
  }
  const auto shown_for = now - *pending.first_shown_at;
  const mesh::WishPlan& plan = pending.wish.plan;
  // The first second keeps a quick click meant for something else from saying yes.
  const bool answerable = !plan.problem && shown_for >= std::chrono::seconds(1) &&
                          now - pending.arrived_at < console::ANSWER_TIME;
  if (shown_for < std::chrono::seconds(1)) {
    // Without this request there might be no frame at the moment the yes button becomes usable. A
    // wish shown for 300 ms asks for a repaint in 700 ms.
    world.repaint_in(std::chrono::seconds(1) - shown_for);
  }
  WebsiteWishDialog dialog{
      .stands_out = plan.stands_out,
      .unsupported = plan.problem,
      .yes_enabled = answerable,
  };
  (void)show_website_wish_dialog(dialog, wish_title(plan), [&] { draw_wish_body(pending, now); });
  // Without tools and ids no answer is taken; the wish stays pending and the dialog is drawn again
  // next frame.
  if (!link.tools || !link.ids) {
    return;
  }
  if (dialog.yes && answerable) {
    // Moved out before the reset, which destroys the object that both `pending` and `plan` refer
    // to. Neither may be used after it.
    console::DescribedWish wish = std::move(pending.wish);
    link.pending_wish.reset();
    // A yes breaks the row of refusals, so the count starts again from 0.
    if (auto* opened = std::get_if<console::Opened>(&link.own)) {
      opened->no_in_a_row = 0;
    }
    replace_typed_action(link.yes,
                         world.starts.yes(std::move(wish.wish), std::move(wish.plan), *link.tools));
  } else if (dialog.no) {
    // The id is copied first because the reset on the next line ends the life of `pending`.
    const std::uint64_t id = pending.wish.wish.id;
    link.pending_wish.reset();
    bool end = false;
    if (auto* opened = std::get_if<console::Opened>(&link.own)) {
      ++opened->no_in_a_row;
      // The refusal that reaches UNANSWERED_LIMIT also gives up the opened state, tells the user,
      // and sends `end` along with the no. Assigning link.own destroys what `opened` points to, so
      // the pointer must not be used after that.
      if (opened->no_in_a_row >= console::UNANSWERED_LIMIT) {
        link.own = console::NotOpened{};
        world.toasts.push_success(
            fmt::format(fmt::runtime(console::NO_TIMES_IN_A_ROW), console::UNANSWERED_LIMIT));
        end = true;
      }
    }
    replace_typed_action(link.no, world.starts.no(id, end));
  }
}

// The dialog is filled anew from link.tickets each frame. When it reports that it is closed, the
// tickets are dropped and it does not come back.
void show_tickets_dialog(ConsoleLink& link, std::uint64_t now_ms) {
  WebsiteTicketsDialog dialog;
  for (const mesh::MadeTicket& made : *link.tickets) {
    dialog.tickets.push_back(MadeTicket{.name = made.caption, .ticket = made.text});
  }
  if (!show_website_tickets_dialog(dialog, now_ms)) {
    link.tickets.reset();
  }
}

// Asks before a different address is used for the website. Using it, cancelling and closing the
// dialog all clear link.other_address, so the question is put once per attempt.
void show_other_website(ConsoleLink& link, ConsoleWorld& world) {
  // A copy, because open_console below gets the link that holds the original.
  const std::string address = *link.other_address;
  const std::optional<WebsiteChoice>& stored = world.preferences.prefs.website;
  OtherWebsiteDialog dialog;
  const bool open = show_other_website_dialog(dialog, [&] {
    kit::add_muted_text(console::UNTIL_NOW_IT_WAS);
    mono_label(stored ? stored->address : std::string());
    kit::add_muted_text(console::SERVER_NOW_SAYS);
    mono_label(address);
    space_of(6);
    wrapped_muted(console::GO_ON_ONLY_WHEN_MOVED);
  });
  if (dialog.use) {
    console::open_console(link, world, address);
  }
  if (dialog.use || dialog.cancel || !open) {
    link.other_address.reset();
  }
}

// Gives console_starts a maker in either case. Without a network the maker fails when awaited, so
// the error comes out as the action's result. The fallback captures nothing, so its coroutine does
// not depend on the lambda staying alive.
RulesAskerMaker asker_of(const PageContext& context) {
  if (context.rules_asker) {
    return *context.rules_asker;
  }
  return []() -> boost::asio::awaitable<base::Result<mesh::RulesAsker>> {
    co_return base::Error("this device belongs to no network");
  };
}

// What the console works with this frame; the repaints it asks for go to the window loop.
// `drawing`: inside a frame, where the kit takes the repaint; else the App takes it from the
// page after the logic.
template <class Body>
void with_world(ConsolePage& page, PageContext& context, Body body, bool drawing = true) {
  // `starts` and `world` last for this call alone, so `body` must not keep references to them.
  const console::ConsoleStarts starts = console::console_starts(
      ActionRunner{context.state.runtime, context.state.repaint}, asker_of(context));
  ConsoleWorld world{
      .toasts = context.state.toasts,
      .preferences = context.state.preferences,
      .starts = starts,
      .state_folder = context.state.folders.state,
  };
  body(world);
  if (!world.repaint_after) {
    return;
  }
  if (drawing) {
    // Outside drawing the shorter wait wins: if the page already holds 500 ms and the world asks
    // for 200 ms, 200 ms is kept, while a request for 800 ms changes nothing.
    kit::kit_context().requests().repaint_after(
        ImGui::GetTime(), std::chrono::duration<double>(*world.repaint_after).count());
  } else if (!page.repaint_after || *world.repaint_after < *page.repaint_after) {
    page.repaint_after = world.repaint_after;
  }
}

std::uint64_t wall_ms() {
  return base::unix_time_ms(std::chrono::system_clock::now());
}

} // namespace

// Rounds up to whole minutes, so the text does not say 0 while a second or more is left: 61
// seconds give (61 + 59) / 60 = 2, 60 give 1, and 1 gives 1. A time already past is raised to 0
// first and gives 0.
std::int64_t wish_minutes_left(Instant arrived_at, Instant now) {
  const auto left =
      std::chrono::duration_cast<std::chrono::seconds>(console::ANSWER_TIME - (now - arrived_at));
  const std::int64_t seconds = std::max<std::int64_t>(left.count(), 0);
  return (seconds + 59) / 60;
}

ConsoleAsked draw_console_page(const ConsoleView& view) {
  return draw_console_page_body(view);
}

// Runs after the page is drawn. An open goes straight through unless a different address is stored
// for the same control; then the new one is parked in link.other_address, and show_other_website
// asks the user.
void apply_console_asked(ConsoleLink& link, const ConsoleAsked& asked, ConsoleWorld& world) {
  if (asked.open) {
    const std::optional<WebsiteChoice>& stored = world.preferences.prefs.website;
    if (stored && console::website_is_for_control(link, stored->control) &&
        stored->address != *asked.open) {
      link.other_address = *asked.open;
    } else {
      console::open_console(link, world, *asked.open);
    }
  }
  if (asked.end) {
    console::end_console(link, world);
  }
}

// One dialog at a time, in a fixed order: a wish, which can run out of time, comes before tickets
// and a changed address. The others wait in the link until their turn.
void show_console_dialogs(ConsoleLink& link, ConsoleWorld& world, Instant now,
                          std::uint64_t now_ms) {
  if (link.pending_wish) {
    show_wish_dialog(link, world, now);
  } else if (link.tickets) {
    show_tickets_dialog(link, now_ms);
  } else if (link.other_address) {
    show_other_website(link, world);
  }
}

void show_page(ConsolePage& page, PageContext& context) {
  // Notes the frame in which the page was last drawn. settle_page sends its own frame number to
  // update_console_link together with this link.
  page.link.page_frame = context.frame;
  kit::show_page_header(console::CONSOLE_TITLE, console::CONSOLE_SUBTITLE, [] {});
  ImGui::BeginChild("console-page", ImVec2(0, 0));
  const ConsoleAsked asked =
      draw_console_page(ConsoleView{page.link, context.state.preferences.prefs.website,
                                    std::chrono::steady_clock::now(), wall_ms()});
  ImGui::EndChild();
  with_world(page, context,
             [&](ConsoleWorld& world) { apply_console_asked(page.link, asked, world); });
}

void read_page_files(ConsolePage&, PageContext& context) {
  console::remove_stale_console_file(context.state.folders.state);
}

// Gathers what the link needs from the session and lets it move on, whether or not the page is on
// screen. ids and tools stay empty until their conditions below are met.
void settle_page(ConsolePage& page, PageContext& context) {
  const SessionState& session = context.state.session;
  console::ConsoleFrame frame{
      .now = std::chrono::steady_clock::now(),
      .connected = session.phase.is_connected(),
      .frame = context.frame,
  };
  // Pages list the network's devices only once the control plane described this device.
  if (session.control_id && session.this_device) {
    frame.ids = console::ConsoleIds{*session.control_id, context.state.node->get().endpoint.id()};
  }
  // Tools are handed over as a whole: if either the rules asker or the own updates are absent, the
  // link gets none.
  if (context.rules_asker && context.own_updates) {
    frame.tools = console::WishTools{*context.rules_asker, context.own_updates, page.versions};
  }
  with_world(
      page, context,
      [&](ConsoleWorld& world) { console::update_console_link(page.link, frame, world); },
      /*drawing=*/false);
}

void draw_page_dialogs(ConsolePage& page, PageContext& context) {
  with_world(page, context, [&](ConsoleWorld& world) {
    show_console_dialogs(page.link, world, std::chrono::steady_clock::now(), wall_ms());
  });
}

// Reads the flag and clears it in one step, so one request for attention is reported once.
bool take_attention(ConsolePage& page) {
  return std::exchange(page.link.attention, false);
}

// Hands over the wait that with_world stored outside drawing and empties it, so that the next
// settle_page starts afresh.
std::optional<std::chrono::steady_clock::duration> take_repaint_after(ConsolePage& page) {
  return std::exchange(page.repaint_after, std::nullopt);
}

} // namespace quorvel::desktop
