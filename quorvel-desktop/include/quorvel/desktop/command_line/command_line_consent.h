#pragma once
// The command-line tool becomes a device of the network with the person's rights only when the
// person at the app allows it. The tool polls the running app over its single-instance socket
// with the line "command-line"; the app asks the person and, when allowed, makes a single-use
// invitation and hands the tool a join ticket for it on its next poll.
//
//     socket tasks      answer_command_line()        "wait" | "ticket qvj…" | "no <reason>"
//     window thread     draw_command_line_consent()  the dialog, the ticket action, refusals
//
// The two sides share one `CommandLineConsent` cell, each holding its lock for a few field
// updates only.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/kit/app_requests.h"
#include "quorvel/desktop/session/session_state.h"

#include "quorvel/mesh/rules/client/rules_control_client.h"
#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/draft/rules_draft_people.h"

#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::desktop {

inline constexpr std::string_view COMMAND_LINE_LINE = "command-line";
inline constexpr std::string_view COMMAND_LINE_DIALOG_ID = "command-line";
inline constexpr float COMMAND_LINE_DIALOG_WIDTH = 440.0f;
inline constexpr std::string_view COMMAND_LINE_TITLE = "Let the command line use your network?";
inline constexpr std::string_view COMMAND_LINE_ASKS =
    "The command qv on this computer asks for access.";
inline constexpr std::string_view COMMAND_LINE_RIGHTS =
    "It can then reach your machines with your rights, and so can every program you run that uses "
    "it, such as scripts and AI assistants. Allow it only if you, or an assistant you work with, "
    "just used it.";
inline constexpr std::string_view COMMAND_LINE_OWN_DEVICE =
    "It becomes a device of its own: Activity shows what it does, and you can remove it under "
    "People.";
inline constexpr std::string_view ALLOW = "Allow";
inline constexpr std::string_view DO_NOT_ALLOW = "Do not allow";
inline constexpr std::string_view NOT_ALLOWED_IN_APP = "it was not allowed in the Quorvel app";
inline constexpr std::string_view APP_NOT_CONNECTED =
    "the Quorvel app is not connected to your network right now; try again in a moment";
inline constexpr std::string_view APP_DEVICE_OWNERLESS =
    "the app\u2019s device belongs to nobody, so ask an admin for a ticket and use `qv join "
    "<ticket>`";
inline constexpr std::string_view APP_GOT_NO_TICKET = "the Quorvel app got no ticket: ";
inline constexpr std::string_view COMMAND_LINE_MAY_USE = "The command line can use your network";

inline constexpr std::string_view ANSWER_WAIT = "wait";
inline constexpr std::string_view ANSWER_TICKET = "ticket";
inline constexpr std::string_view ANSWER_NO = "no";

// A refusal is answered this long; the next poll after it asks again.
inline constexpr std::chrono::seconds REFUSAL_KEPT{60};
// Without a poll for longer than this the question is over.
inline constexpr std::chrono::seconds POLL_GONE_AFTER{6};
inline constexpr std::uint64_t COMMAND_LINE_TICKET_LIFETIME_SECONDS = 300;
inline constexpr std::chrono::seconds COMMAND_LINE_TICKET_TIME_LIMIT{20};

struct ConsentState {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  // The tool waits for the person's answer.
  struct Asking {
    friend bool operator==(const Asking&, const Asking&) = default;
  };
  // The ticket waits for the tool's next poll.
  struct Allowed {
    std::string ticket;
    friend bool operator==(const Allowed&, const Allowed&) = default;
  };
  struct Refused {
    std::string reason;
    base::Clock::time_point at;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  std::variant<Idle, Asking, Allowed, Refused> value;
  friend bool operator==(const ConsentState&, const ConsentState&) = default;
};

// One poll's answer; `tell_app`: the App is to show its window (a new question began).
struct ConsentAnswer {
  std::string text;
  bool tell_app = false;
  friend bool operator==(const ConsentAnswer&, const ConsentAnswer&) = default;
};

// The cell both sides share; any thread.
class CommandLineConsent {
public:
  // Times come from `clock`'s monotonic time; it must outlive the cell.
  explicit CommandLineConsent(base::Clock& clock) : clock_(clock) {}

  // One "command-line" poll.
  ConsentAnswer answer_command_line();
  // Refused with `reason` from now on, whatever the state was.
  void refuse_command_line(std::string reason);
  // Forgets a question (and a ticket not fetched) whose tool stopped polling; whether the tool
  // still waits for the person.
  bool command_line_still_asking();
  // Allowed with `ticket` when the tool still waits; whether it does.
  bool allow_command_line(std::string ticket);

  ConsentState state() const;

private:
  base::Clock& clock_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  ConsentState state_;
  std::optional<base::Clock::time_point> last_poll_;
};

// The invitation the app asks for: the tool's device gets the app's device's owner and role.
struct InviteTerms {
  std::optional<std::string> person;
  std::uint64_t lifetime_seconds = COMMAND_LINE_TICKET_LIFETIME_SECONDS;
  bool for_person_device = true;
  proto::MemberRole role = proto::MemberRole::Member;
  bool reusable = false;
  friend bool operator==(const InviteTerms&, const InviteTerms&) = default;
};

// Makes an invitation in the network's rules, each request bounded by the time limit: the
// App binds it to its session's rules keeper, keys and control-plane client
// (`mesh::create_invite_in_rules`).
using mesh::CreateInvite;

// The ticket action's body: the invitation of `terms`, its ticket as text ("qvj…"), or the
// failure in its full form.
boost::asio::awaitable<base::Result<std::string>> make_command_line_ticket(InviteTerms terms,
                                                                           CreateInvite create);

// The App's consent step: the cell and the running ticket action.
struct ConsentStep {
  std::shared_ptr<CommandLineConsent> consent;
  std::optional<StartedAction> ticket;
};

// What the consent step asks of the App each frame.
struct ConsentServices {
  kit::ModalFrame modal;
  kit::PushToast toast;
  // A repaint within this many seconds, without input.
  std::function<void(double seconds)> repaint_within;
  // Starts `make_command_line_ticket` with `terms` as a background action; none while the app
  // has no network session to make it in.
  std::function<std::optional<StartedAction>(InviteTerms terms)> start_ticket;
};

// Once a frame on the window thread: takes the ticket's outcome, refuses when the app cannot
// make a ticket, and otherwise shows the dialog while the tool waits.
void draw_command_line_consent(ConsentStep& step, const SessionState& snapshot,
                               const std::optional<crypto::EndpointId>& own_id,
                               const ConsentServices& services);

} // namespace quorvel::desktop
