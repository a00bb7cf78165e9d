#pragma once
// Frames of several dialogs and pages: the machine details body, the scrolling parts of the
// problem report and of a machine's log, the card over a remote screen that is being reached,
// and the row that creates a join ticket. Their contents belong to the dialogs and pages that
// own the data; the actions they start run in the background and land in slots their pages
// keep.

#include "quorvel/desktop/actions/action_slot.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

inline constexpr std::string_view APPROVE = "Approve";
inline constexpr std::string_view REFUSE = "Refuse";
inline constexpr std::string_view CLOSE = "Close";
inline constexpr std::string_view CREATE_TICKET = "Create ticket";
inline constexpr std::string_view ADD_BY_ID_INSTEAD = "Add one by ID instead";
inline constexpr std::string_view CHOOSE_A_MACHINE = "Choose a machine";
// What "Create ticket" says while there is no network session to create the ticket with.
inline constexpr std::string_view CONTROL_PLANE_NOT_KNOWN_YET =
    "the control plane is not known yet; try again in a moment";
inline constexpr float PROBLEM_REPORT_PREVIEW_HEIGHT = 320.0f;

// The dialog's heading, 6 points, then `details` in a scroll area at most the window's height
// less 110.
void show_machine_details_body(float width, std::string_view heading,
                               const std::function<void()>& details);

enum class ScreenCardAction { None, TryAgain, Close };

// A spinner while busy, else the warning icon in RED with "Try again" and "Close".
ScreenCardAction show_screen_connect_card(float width, bool busy, std::string_view heading,
                                          const std::optional<std::string>& detail);

// The text of the problem report that would be sent, in a scroll area at most 320 high.
void show_problem_report_preview(std::string_view report);

// A machine's log lines in a scroll area at most `max_height` high whose id is made from the
// machine's name, so each machine's log keeps its own scroll position.
void show_log_view(std::string_view machine, float max_height, const std::function<void()>& lines);

// Creating a join ticket, bound by the page to its network session; the choice is "Use the
// same ticket for several machines". The ticket's text is the action's result.
using CreateTicket =
    std::function<boost::asio::awaitable<base::Result<std::string>>(bool reusable)>;

// What the add-machine instructions keep of ticket creation.
struct TicketCreation {
  // The running creation.
  std::optional<StartedAction> slot;
  // Why the last creation failed; the instructions show it.
  std::optional<std::string> error;
  bool reusable = false;
  // Set when the person asks to add a machine by its ID instead.
  bool add_by_id = false;
};

// "Create ticket" while no creation runs, a spinner beside it while one does, then the link
// "Add one by ID instead". A click without a network session (`create` absent) starts nothing
// and puts CONTROL_PLANE_NOT_KNOWN_YET into the error, so the click is not lost without a word.
void show_create_ticket_row(TicketCreation& state, const ActionRunner& runner,
                            const std::optional<CreateTicket>& create);

} // namespace quorvel::desktop::kit
