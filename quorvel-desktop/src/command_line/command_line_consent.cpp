#include "quorvel/desktop/command_line/command_line_consent.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/mesh/rules/ticket_text.h"

#include <imgui.h>

#include <algorithm>
#include <utility>

namespace quorvel::desktop {

namespace {

std::string with_text(std::string_view word, std::string_view text) {
  std::string answer(word);
  answer += ' ';
  answer += text;
  return answer;
}

void gap(float points) {
  ImGui::Dummy(ImVec2(0, std::max(points - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
}

struct Pressed {
  bool allow = false;
  bool refuse = false;
};

Pressed draw_content(bool ticket_running) {
  Pressed pressed;
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(COMMAND_LINE_ASKS.data(),
                         COMMAND_LINE_ASKS.data() + COMMAND_LINE_ASKS.size());
  kit::add_muted_text(COMMAND_LINE_RIGHTS);
  kit::add_muted_text(COMMAND_LINE_OWN_DEVICE);
  ImGui::PopTextWrapPos();
  gap(8);
  if (ticket_running) {
    kit::show_dialog_spinner();
    return pressed;
  }
  pressed.allow = kit::add_filled_button(kit::NO_ICON, ALLOW, kit::PRIMARY_BUTTON).clicked;
  ImGui::SameLine();
  pressed.refuse =
      kit::add_filled_button(kit::NO_ICON, DO_NOT_ALLOW, kit::SECONDARY_BUTTON).clicked;
  return pressed;
}

void take_ticket(ConsentStep& step, const ConsentServices& services) {
  if (!step.ticket) {
    return;
  }
  const ActionSlot::Outcome outcome = step.ticket->slot->outcome();
  if (std::holds_alternative<ActionSlot::Running>(outcome)) {
    return;
  }
  step.ticket.reset();
  if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
    // The tool reads one line.
    std::string text = failed->text;
    std::replace(text.begin(), text.end(), '\n', ' ');
    step.consent->refuse_command_line(std::string(APP_GOT_NO_TICKET) + text);
    return;
  }
  if (step.consent->allow_command_line(std::get<ActionSlot::Done>(outcome).text)) {
    services.toast(std::string(COMMAND_LINE_MAY_USE), kit::GREEN, kit::SUCCESS_TOAST_SECONDS);
  }
}

} // namespace

ConsentAnswer CommandLineConsent::answer_command_line() {
  const std::lock_guard lock(mutex_);
  const base::Clock::time_point now = clock_.now();
  last_poll_ = now;
  ConsentAnswer answer{std::string(ANSWER_WAIT), false};
  if (std::holds_alternative<ConsentState::Idle>(state_.value)) {
    state_.value = ConsentState::Asking{};
    answer.tell_app = true;
  } else if (auto* allowed = std::get_if<ConsentState::Allowed>(&state_.value)) {
    answer.text = with_text(ANSWER_TICKET, allowed->ticket);
    state_.value = ConsentState::Idle{};
  } else if (auto* refused = std::get_if<ConsentState::Refused>(&state_.value)) {
    // A refusal stamped after now (a clock that went back) counts as recent too.
    if (now - refused->at < REFUSAL_KEPT) {
      answer.text = with_text(ANSWER_NO, refused->reason);
    } else {
      state_.value = ConsentState::Asking{};
      answer.tell_app = true;
    }
  }
  return answer;
}

void CommandLineConsent::refuse_command_line(std::string reason) {
  const std::lock_guard lock(mutex_);
  state_.value = ConsentState::Refused{std::move(reason), clock_.now()};
}

bool CommandLineConsent::command_line_still_asking() {
  const std::lock_guard lock(mutex_);
  const bool gone = !last_poll_ || clock_.now() - *last_poll_ > POLL_GONE_AFTER;
  if (gone && !std::holds_alternative<ConsentState::Refused>(state_.value)) {
    state_.value = ConsentState::Idle{};
  }
  return std::holds_alternative<ConsentState::Asking>(state_.value);
}

bool CommandLineConsent::allow_command_line(std::string ticket) {
  if (!command_line_still_asking()) {
    return false;
  }
  const std::lock_guard lock(mutex_);
  // Refused or dropped between the two locks: the ticket is not handed out.
  if (!std::holds_alternative<ConsentState::Asking>(state_.value)) {
    return false;
  }
  state_.value = ConsentState::Allowed{std::move(ticket)};
  return true;
}

ConsentState CommandLineConsent::state() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

boost::asio::awaitable<base::Result<std::string>> make_command_line_ticket(InviteTerms terms,
                                                                           CreateInvite create) {
  mesh::InviteRequest request;
  request.owner = std::move(terms.person);
  request.kind = terms.for_person_device ? proto::DeviceKind::Client : proto::DeviceKind::Agent;
  request.role = terms.role;
  request.reusable = terms.reusable;
  request.validity_secs = terms.lifetime_seconds;
  base::Result<mesh::IssuedTicket> issued = co_await create(
      std::move(request),
      std::chrono::duration_cast<std::chrono::milliseconds>(COMMAND_LINE_TICKET_TIME_LIMIT));
  if (!issued) {
    co_return std::move(issued.error());
  }
  co_return mesh::encode_join_ticket(issued->ticket);
}

void draw_command_line_consent(ConsentStep& step, const SessionState& snapshot,
                               const std::optional<crypto::EndpointId>& own_id,
                               const ConsentServices& services) {
  take_ticket(step, services);
  CommandLineConsent& consent = *step.consent;
  if (!consent.command_line_still_asking()) {
    return;
  }
  services.repaint_within(1.0);
  const std::optional<proto::Device>& own = snapshot.this_device;
  if (!own || own->status != proto::DeviceStatus::Active || !own_id) {
    consent.refuse_command_line(std::string(APP_NOT_CONNECTED));
    return;
  }
  if (!own->user && own->role != proto::MemberRole::Admin) {
    consent.refuse_command_line(std::string(APP_DEVICE_OWNERLESS));
    return;
  }
  Pressed pressed;
  const bool running = step.ticket.has_value();
  const bool open = services.modal(
      kit::ModalRequest{COMMAND_LINE_DIALOG_ID, COMMAND_LINE_TITLE, COMMAND_LINE_DIALOG_WIDTH},
      [&] { pressed = draw_content(running); });
  if (pressed.allow) {
    InviteTerms terms;
    terms.person = own->user;
    terms.role = own->role;
    std::optional<StartedAction> started = services.start_ticket(std::move(terms));
    if (!started) {
      consent.refuse_command_line(std::string(APP_NOT_CONNECTED));
      return;
    }
    replace_action(step.ticket, std::move(*started));
  } else if (pressed.refuse || (!open && !step.ticket)) {
    consent.refuse_command_line(std::string(NOT_ALLOWED_IN_APP));
  }
}

} // namespace quorvel::desktop
