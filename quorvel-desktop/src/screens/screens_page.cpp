/*
 * Runs the screens page: a chooser of machines while no view is open, else the picture with its
 * bar and state card. A frame has two halves. draw_screens draws and only collects what the user
 * asked for, and apply_screens_asked then acts on it, so a view is never replaced or closed while
 * it is being drawn. Streams run elsewhere and share their state through a mutex, which is held
 * here only for short copies. Full screen is on exactly while full_screen_since has a value.
 */
#include "quorvel/desktop/screens/screens_page.h"

#include "quorvel/desktop/screens/screen_picture.h"

#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/notices.h"
#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/machine_views/failure_text.h"

#include <imgui.h>

#include <algorithm>
#include <utility>

namespace quorvel::desktop {

namespace {

constexpr kit::Colour BAR_FILL = kit::opaque(18, 21, 28);
constexpr kit::Colour BAR_LINE = kit::opaque(41, 47, 61);
// Not opaque, so the last picture stays faintly visible behind the card.
constexpr kit::Colour DIMMING{10, 11, 15, 191};
constexpr kit::Colour CARD_FILL = kit::opaque(24, 28, 37);
constexpr float BAR_INSET_X = 14;
constexpr float BAR_INSET_Y = 6;
constexpr float CARD_MARGIN = 16;
constexpr float CARD_ROUNDING = 10;
constexpr float CARD_ABOVE_CENTRE = 20;

// Returns null when the machine is not in the list. The pointer leads into the session's device
// list, so use it before that list can change.
const proto::Device* listed_machine(const AppState& state, const crypto::EndpointId& endpoint) {
  for (const proto::Device& device : state.session.devices) {
    if (device.id == endpoint) {
      return &device;
    }
  }
  return nullptr;
}

// Connecting and reconnecting count as live; only a failed stream does not.
bool is_live(const ScreenPhase& phase) {
  return !std::holds_alternative<ScreenPhase::Failed>(phase.value);
}

ScreenPhase read_phase(ScreenStreamState& state) {
  const std::lock_guard lock(state.mutex);
  return state.phase;
}

// A stream that cannot start: failed from the outset with `text`.
StartedScreenStream failed_stream(const boost::asio::any_io_executor& runtime,
                                  std::string_view text) {
  // Builds the same pair a real stream gives, so callers need no special case: the state card
  // shows the text as for any failure. The receiver is closed because nobody will read the inputs.
  auto state = std::make_shared<ScreenStreamState>();
  state->phase = ScreenPhase{ScreenPhase::Failed{std::string(text)}};
  auto [sender, receiver] = mesh::make_screen_input_channel(runtime);
  receiver.close();
  return {std::move(state), std::move(sender)};
}

StartedScreenStream start_stream(ScreensPage& page, AppState& state,
                                 const crypto::EndpointId& endpoint, ScreenViewOptions options) {
  if (page.start_stream) {
    return page.start_stream(endpoint, options, state.repaint);
  }
  return failed_stream(state.runtime, NO_NETWORK_FOR_SCREEN);
}

// The streams go over the node the session works through and this device's key.
void use_app_node(ScreensPage& page, const PageContext& context) {
  // Binds once and keeps that binding. Until both the node and the key exist nothing is set, and
  // start_stream answers with a failed stream; later calls try again.
  if (page.start_stream || context.state.node == nullptr || context.device_key == nullptr) {
    return;
  }
  page.start_stream = [node = context.state.node, key = context.device_key](
                          const crypto::EndpointId& machine, ScreenViewOptions options,
                          std::function<void()> repaint) {
    // The node is looked up when a stream starts, not when the function is bound.
    return start_screen_stream(ScreenStreamTarget{node->get(), *key, machine}, options,
                               std::move(repaint));
  };
}

void switch_full_screen(ScreensPage& page, bool on) {
  // Does nothing when the state already matches. Callers rely on this: draw_screens asks for "off"
  // on every frame without a view, which must not keep calling the window.
  if (page.full_screen_since.has_value() == on) {
    return;
  }
  // The start time serves as the flag as well; the bar's first seconds and the settling check in
  // draw_screens are counted from it.
  page.full_screen_since = on ? std::optional<double>(ImGui::GetTime()) : std::nullopt;
  page.bar_shown = false;
  if (page.window != nullptr) {
    page.window->set_full_screen(on);
  }
}

// Takes a copy, which lets the inputs be moved out even though the action they come from is const.
void send_inputs(const ScreenView& view, ScreenInputs inputs) {
  for (proto::ScreenInput& input : inputs) {
    view.input.send(mesh::ScreenInputItem{std::move(input)});
  }
}

ImVec2 corner(float x, float y) {
  return ImVec2(x, y);
}

void show_screen_chooser(ScreensPage& page, AppState& state, ScreensAsked& asked) {
  kit::show_page_header(SCREENS_TITLE, SCREENS_SUBTITLE, [] {});
  if (state.session.devices.empty()) {
    kit::show_empty_state(kit::IconKind::Screen, NO_SCREEN_MACHINES, NO_SCREEN_MACHINES_SENTENCE,
                          [] {});
    return;
  }
  // The machine picked opens, also the one picked last time, whose view was closed since.
  if (draw_screen_machine_list(state, "", state.session.devices, page.chooser)) {
    // Only noted here; the view is opened by apply_screens_asked after drawing.
    asked.open = page.chooser;
  }
}

struct CardText {
  std::string title;
  std::optional<std::string> detail;
  bool busy = true;
};

// Returns nothing for a stream that is showing, which is how show_state_card knows to draw no
// card. A failure is the one card that is not busy.
std::optional<CardText> card_text(const ScreenPhase& phase, const std::string& name) {
  return std::visit(
      [&](const auto& value) -> std::optional<CardText> {
        using Phase = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Phase, ScreenPhase::Connecting>) {
          return CardText{"Connecting to " + name + "\u2026", std::nullopt, true};
        } else if constexpr (std::is_same_v<Phase, ScreenPhase::Reconnecting>) {
          return CardText{"Connection to " + name + " lost", std::string(RECONNECTING_DETAIL),
                          true};
        } else if constexpr (std::is_same_v<Phase, ScreenPhase::Failed>) {
          return CardText{"Could not show the screen of " + name,
                          kit::make_sentence(explain_screen_failure(value.text, name)), false};
        } else {
          return std::nullopt;
        }
      },
      phase.value);
}

// Draws over the picture, so it must come after it. There is either a card or a notice strip,
// never both: the card returns early, and the strip appears only for a stream that is showing and
// has a notice.
void show_state_card(const ScreenView& view, PictureRect page_area, PictureRect area,
                     ScreenActions& actions) {
  ScreenPhase phase;
  {
    const std::lock_guard lock(view.stream->mutex);
    phase = view.stream->phase;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  if (const std::optional<CardText> card = card_text(phase, view.name)) {
    // Without a picture there is only the dark background, which needs no dimming.
    if (view.picture) {
      painter.AddRectFilled(corner(area.min_x, area.min_y), corner(area.max_x, area.max_y),
                            kit::to_imgui(DIMMING));
    }
    // Leaves 10 on each side in a narrow area: one 300 wide gets a card of at most 280.
    const float width = std::min(area.max_x - area.min_x - 20, STATE_CARD_WIDTH);
    const float centre_x = (page_area.min_x + page_area.max_x) * 0.5f;
    const float centre_y = (area.min_y + area.max_y) * 0.5f - CARD_ABOVE_CENTRE;
    const ImVec2 min(centre_x - width * 0.5f, centre_y - STATE_CARD_HEIGHT * 0.5f);
    const ImVec2 max(min.x + width, min.y + STATE_CARD_HEIGHT);
    painter.AddRectFilled(min, max, kit::to_imgui(CARD_FILL), CARD_ROUNDING);
    painter.AddRect(min, max, kit::to_imgui(BAR_LINE), CARD_ROUNDING);
    // The child starts one margin inside the card and is two margins smaller each way, so the
    // contents keep 16 clear on all sides.
    ImGui::SetCursorScreenPos(ImVec2(min.x + CARD_MARGIN, min.y + CARD_MARGIN));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, kit::to_imgui(kit::TRANSPARENT));
    ImGui::BeginChild("state", ImVec2(width - 2 * CARD_MARGIN, STATE_CARD_HEIGHT - 2 * CARD_MARGIN),
                      false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
    switch (kit::show_screen_connect_card(width - 2 * CARD_MARGIN, card->busy, card->title,
                                          card->detail)) {
    case kit::ScreenCardAction::None:
      break;
    case kit::ScreenCardAction::TryAgain:
      actions.push_back(ScreenAction{ScreenAction::TryAgain{}});
      break;
    case kit::ScreenCardAction::Close:
      actions.push_back(ScreenAction{ScreenAction::Disconnect{}});
      break;
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();
    return;
  }
  std::string notice;
  {
    const std::lock_guard lock(view.stream->mutex);
    notice = view.stream->notice;
  }
  if (notice.empty()) {
    return;
  }
  const ImVec2 min(area.min_x, area.max_y - NOTICE_STRIP_HEIGHT);
  painter.AddRectFilled(min, corner(area.max_x, area.max_y), kit::to_imgui(CARD_FILL));
  const float middle = area.max_y - NOTICE_STRIP_HEIGHT * 0.5f;
  ImGui::PushID("notice");
  kit::paint_icon(painter, ImVec2(min.x + BAR_INSET_X, middle - 8),
                  ImVec2(min.x + BAR_INSET_X + 16, middle + 8), kit::IconKind::Warning, kit::AMBER);
  // The text begins 24 after the icon's left edge, which is the icon's 16 and a gap of 8, and its
  // width ends one inset before the right edge.
  kit::paint_text_job(painter, min.x + BAR_INSET_X + 24, middle,
                      area.max_x - BAR_INSET_X - (min.x + BAR_INSET_X + 24),
                      kit::make_sentence(notice), kit::BODY_FONT, kit::TEXT);
  ImGui::PopID();
}

void show_fixed_bar(ScreenView& view, PictureRect bar, ScreenActions& actions) {
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddRectFilled(corner(bar.min_x, bar.min_y), corner(bar.max_x, bar.max_y),
                        kit::to_imgui(BAR_FILL));
  painter.AddLine(corner(bar.min_x, bar.max_y - 0.5f), corner(bar.max_x, bar.max_y - 0.5f),
                  kit::to_imgui(BAR_LINE), 1);
  show_screen_tools(view,
                    PictureRect{bar.min_x + BAR_INSET_X, bar.min_y + BAR_INSET_Y,
                                bar.max_x - BAR_INSET_X, bar.max_y - BAR_INSET_Y},
                    false, actions);
}

bool rect_holds(PictureRect rect, ImVec2 at) {
  return at.x >= rect.min_x && at.x <= rect.max_x && at.y >= rect.min_y && at.y <= rect.max_y;
}

// Shows the bar in full screen when the pointer goes to the top edge. It uses two zones so that it
// does not flicker: a hidden bar reacts only to a thin strip, while a shown one stays until the
// pointer is outside the bar enlarged by FLOATING_BAR_KEEP_DISTANCE.
void show_floating_bar(ScreensPage& page, ScreenView& view, PictureRect page_area,
                       ScreenActions& actions) {
  const float cx = (page_area.min_x + page_area.max_x) * 0.5f;
  const PictureRect bar{cx - FLOATING_BAR_WIDTH * 0.5f, page_area.min_y,
                        cx + FLOATING_BAR_WIDTH * 0.5f, page_area.min_y + SCREEN_BAR_HEIGHT};
  const PictureRect hot = page.bar_shown ? PictureRect{bar.min_x - FLOATING_BAR_KEEP_DISTANCE,
                                                       bar.min_y - FLOATING_BAR_KEEP_DISTANCE,
                                                       bar.max_x + FLOATING_BAR_KEEP_DISTANCE,
                                                       bar.max_y + FLOATING_BAR_KEEP_DISTANCE}
                                         : PictureRect{bar.min_x, bar.min_y, bar.max_x,
                                                       bar.min_y + FLOATING_BAR_HOT_STRIP};
  const ImGuiIO& io = ImGui::GetIO();
  if (ImGui::IsMousePosValid() && rect_holds(hot, io.MousePos)) {
    page.bar_shown = true;
  } else if (page.bar_shown) {
    // With the pointer outside, an open popup still keeps the bar, since a menu of its tools can
    // reach beyond the zone.
    page.bar_shown = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
  }
  const double since = ImGui::GetTime() - page.full_screen_since.value_or(ImGui::GetTime());
  // For the first seconds the bar shows wherever the pointer is, so the user learns where it is.
  // bar_shown stays untouched by this, so the bar goes away when the time is up.
  const bool first_seconds = since < FLOATING_BAR_FIRST_SECONDS;
  if (!page.bar_shown && !first_seconds) {
    return;
  }
  // Asks for another frame while the bar is visible; otherwise, with no input arriving, nothing
  // would redraw the page once it is time to hide it.
  kit::kit_context().requests().repaint_after(ImGui::GetTime(), FLOATING_BAR_REPAINT_SECONDS);
  ImGui::SetCursorScreenPos(corner(bar.min_x, bar.min_y));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, kit::to_imgui(kit::TRANSPARENT));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  // A child window of its own: its tools lie above the picture, and a pointer over the bar does
  // not count as over the picture.
  ImGui::BeginChild("screen-bar", ImVec2(FLOATING_BAR_WIDTH, SCREEN_BAR_HEIGHT), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  painter.AddRectFilled(corner(bar.min_x, bar.min_y), corner(bar.max_x, bar.max_y),
                        kit::to_imgui(BAR_FILL), CARD_ROUNDING, ImDrawFlags_RoundCornersBottom);
  painter.AddRect(corner(bar.min_x, bar.min_y), corner(bar.max_x, bar.max_y),
                  kit::to_imgui(BAR_LINE), CARD_ROUNDING, ImDrawFlags_RoundCornersBottom);
  show_screen_tools(view,
                    PictureRect{bar.min_x + BAR_INSET_X, bar.min_y + BAR_INSET_Y,
                                bar.max_x - BAR_INSET_X, bar.max_y - BAR_INSET_Y},
                    true, actions);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

void show_chooser_frame(ScreensPage& page, AppState& state, ScreensAsked& asked) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(26, 22));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, kit::to_imgui(kit::TRANSPARENT));
  // A child without a border ignores the window padding unless this flag is set. Both styles are
  // popped right after the child begins, so windows nested in it do not inherit them.
  ImGui::BeginChild("screen-chooser", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  show_screen_chooser(page, state, asked);
  ImGui::EndChild();
}

} // namespace

// Opens a view on a new stream and replaces any current one. Name and endpoint are taken by value
// because callers pass fields of page.view, which is destroyed along the way; references would
// dangle.
void start_screen_view(ScreensPage& page, AppState& state, std::string name,
                       crypto::EndpointId endpoint, bool view_only,
                       std::optional<std::uint32_t> monitor) {
  StartedScreenStream started =
      start_stream(page, state, endpoint, ScreenViewOptions{monitor, view_only});
  const proto::Device* machine = listed_machine(state, endpoint);
  std::optional<ScreenTexture> picture;
  bool actual_size = false;
  if (std::optional<ScreenView> old = std::exchange(page.view, std::nullopt)) {
    // For the same machine the texture and the zoom carry over, so a retry or a change of mode
    // keeps the last picture on screen until new parts arrive. Another machine starts with
    // neither.
    if (old->endpoint == endpoint) {
      picture = std::move(old->picture);
      actual_size = old->actual_size;
    }
  }
  page.view.emplace(ScreenView{
      .picture = std::move(picture),
      .name = std::move(name),
      .os = machine != nullptr ? machine->info.os : std::string(),
      .input_state = {},
      .stream = std::move(started.state),
      .input = std::move(started.input),
      .endpoint = endpoint,
      .view_only = view_only,
      .actual_size = actual_size,
  });
  page.focus_picture = true;
}

// Refuses this computer's own screen with a toast. A live view of the same machine is kept as it
// is; a failed one, or one of another machine, is replaced. A new view starts with input allowed
// and no monitor chosen.
void open_machine_screen_view(ScreensPage& page, AppState& state, std::string name,
                              const crypto::EndpointId& endpoint) {
  if (state.here.is_here(endpoint, listed_machine(state, endpoint))) {
    state.toasts.push_failure(std::string(THIS_COMPUTER_SCREEN));
    return;
  }
  if (page.view && page.view->endpoint == endpoint && is_live(read_phase(*page.view->stream))) {
    return;
  }
  start_screen_view(page, state, std::move(name), endpoint, false, std::nullopt);
}

ScreensAsked draw_screens(const ScreensView& view) {
  ScreensPage& page = view.page;
  ScreensAsked asked;
  // Notices when the window has left full screen by another way than the page's own button. The
  // wait gives the window time to get there first, as it would otherwise be taken for having left.
  // Only the flag is cleared, because the window has already changed.
  if (page.full_screen_since &&
      ImGui::GetTime() - *page.full_screen_since > FULL_SCREEN_SETTLE_SECONDS &&
      page.window != nullptr && page.window->reports_not_full_screen()) {
    page.full_screen_since.reset();
  }
  if (!page.view) {
    switch_full_screen(page, false);
    show_chooser_frame(page, view.state, asked);
    return asked;
  }
  ScreenView& screen = *page.view;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 room = ImGui::GetContentRegionAvail();
  const PictureRect page_area{origin.x, origin.y, origin.x + room.x, origin.y + room.y};
  const bool full_screen = page.full_screen_since.has_value();
  const PictureRect bar{page_area.min_x, page_area.min_y, page_area.max_x,
                        page_area.min_y + SCREEN_BAR_HEIGHT};
  // In full screen the picture takes the whole page and the bar floats over it; otherwise it
  // begins where the fixed bar ends.
  const PictureRect area =
      full_screen ? page_area
                  : PictureRect{page_area.min_x, bar.max_y, page_area.max_x, page_area.max_y};
  // Runs before the picture is drawn, so parts that have arrived show in this same frame.
  if (std::optional<std::string> toast = draw_new_parts(screen, page.window)) {
    view.state.toasts.push_failure(std::move(*toast));
  }
  PictureOutcome picture = draw_screen_picture(screen, page.window, area, page.focus_picture);
  asked.input = std::move(picture.input);
  show_state_card(screen, page_area, area, asked.actions);
  if (full_screen) {
    show_floating_bar(page, screen, page_area, asked.actions);
  } else {
    show_fixed_bar(screen, bar, asked.actions);
  }
  ImGui::SetCursorScreenPos(origin);
  return asked;
}

void apply_screens_asked(ScreensPage& page, const ScreensAsked& asked, PageContext& context) {
  AppState& state = context.state;
  if (asked.open) {
    open_machine_screen_view(page, state, asked.open->name, asked.open->id);
  }
  // Compares the frame number so that a page drawn twice within one frame sends its events once; a
  // second sending would repeat key presses and clicks. Input goes before the actions, so it
  // reaches the stream the user was looking at and not one started below.
  if (asked.input && page.view && page.input_frame != context.frame) {
    page.input_frame = context.frame;
    if (send_picture_input(*page.view, *asked.input)) {
      state.toasts.push_failure(std::string(PASTE_TOO_LONG_TEXT));
    }
  }
  for (const ScreenAction& action : asked.actions) {
    // An earlier action may have closed the view, and the remaining ones then have nothing to act
    // on.
    if (!page.view) {
      break;
    }
    std::visit(
        [&](const auto& value) {
          using Action = std::decay_t<decltype(value)>;
          // Refers into page.view, so it is dead once a branch resets or restarts the view. Each
          // branch must read what it needs before that.
          ScreenView& view = *page.view;
          if constexpr (std::is_same_v<Action, ScreenAction::Disconnect>) {
            page.view.reset();
            switch_full_screen(page, false);
          } else if constexpr (std::is_same_v<Action, ScreenAction::TryAgain>) {
            start_screen_view(page, state, view.name, view.endpoint, view.view_only, std::nullopt);
          } else if constexpr (std::is_same_v<Action, ScreenAction::SetViewOnly>) {
            // Watching is fixed when a stream starts, so switching it means a new stream, which is
            // told the monitor now shown. The lock ends before the restart, because the restart
            // drops the old view and its hold on this mutex.
            std::optional<std::uint32_t> monitor;
            {
              const std::lock_guard lock(view.stream->mutex);
              monitor = view.stream->monitor;
            }
            start_screen_view(page, state, view.name, view.endpoint, value.view_only, monitor);
          } else if constexpr (std::is_same_v<Action, ScreenAction::ChooseMonitor>) {
            // Goes through the running stream, without a restart.
            view.input.send(mesh::ScreenInputItem{
                proto::ScreenInput{proto::ScreenInput::ShowMonitor{value.index}}});
          } else if constexpr (std::is_same_v<Action, ScreenAction::SetFullScreen>) {
            switch_full_screen(page, value.on);
          } else {
            send_inputs(view, value.inputs);
          }
        },
        action.value);
    // The click on a tool took the keyboard focus; this gives it back to the picture on the next
    // frame.
    page.focus_picture = true;
  }
}

void show_page(ScreensPage& page, PageContext& context) {
  use_app_node(page, context);
  // The drawing is finished before anything is applied, as it is an argument of this call.
  apply_screens_asked(page, draw_screens(ScreensView{page, context.state}), context);
}

// Releases held input, so no key or button stays down on the machine while the user is elsewhere.
// The view itself stays, so coming back finds it still open.
void leave_screens_page(ScreensPage& page) {
  if (page.view) {
    release_screen_input(*page.view);
  }
  switch_full_screen(page, false);
}

void settle_page(ScreensPage& page, PageContext& context) {
  if (context.shown.current != ScreensPage::PAGE) {
    leave_screens_page(page);
  }
}

bool hides_rail(const ScreensPage& page) {
  return page.full_screen_since.has_value();
}

// Can run before the page was ever shown, so it binds the node itself; without that the stream
// would fail at once. The page is brought up even when opening is refused, as for this computer's
// own screen.
void take_command(ScreensPage& page, command::OpenScreen& command, PageContext& context) {
  use_app_node(page, context);
  open_machine_screen_view(page, context.state, std::move(command.title), command.machine);
  context.shown.current = ScreensPage::PAGE;
}

} // namespace quorvel::desktop
