/*
 * Draws the card for HTTPS on the machines of a network: the switch, the authorities, whether this
 * computer trusts them, and what each machine serves. Nothing is carried out here. A click puts
 * one action into the caller's pending value or opens the serve dialog, and without a click both
 * stay as they were. While the view is busy the buttons and the switch are disabled. Members see
 * less than admins: no switch, no served list and no way to start over.
 */
#include "quorvel/desktop/https_section/https_card.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/sentences.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>

namespace quorvel::desktop {

namespace {

constexpr float SMALL_GAP = 4;
constexpr float GAP = 6;
constexpr float SERVED_GAP = 10;

void show_hover(const kit::Response& response, std::string_view text) {
  if (response.hovered && !text.empty()) {
    // The length is passed along because a view need not end in a null, and the fixed format keeps
    // a percent sign in the text from being read as a placeholder.
    ImGui::SetTooltip("%.*s", static_cast<int>(text.size()), text.data());
  }
}

void text_line(std::string_view text) {
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

// Needs machine.reported to be set, which https_front_rows checks before it calls this. The
// front's own problem decides first. Without one, a problem of the whole machine still turns the
// badge from green “serving” to amber “set up”, since the front is in place but cannot be reached.
HttpsFrontRow reported_row(const HttpsMachineServing& machine, const proto::Served& served) {
  HttpsFrontRow row;
  row.machine = machine.machine;
  row.by_admins = served.by_admins;
  row.name = served.front.name;
  const std::optional<std::string>& machine_problem = machine.reported->problem;
  if (!served.problem) {
    row.badge = machine_problem ? FRONT_SET_UP : FRONT_SERVING;
    row.colour = machine_problem ? kit::AMBER : kit::GREEN;
    row.hover = machine_problem
                    ? fmt::format(fmt::runtime(SET_UP_NOTHING_ANSWERS_FORMAT), *machine_problem)
                    : std::string(IT_ANSWERS);
  } else {
    // A problem that contains this command text is one that waits for somebody to act, so it is
    // amber and not red. The full text goes into the hover either way.
    const bool waits = served.problem->find(ADMINS_ON_COMMAND) != std::string::npos;
    row.badge = waits ? FRONT_WAITS : FRONT_NOT_WORKING;
    row.colour = waits ? kit::AMBER : kit::RED;
    row.hover = *served.problem;
  }
  return row;
}

// Takes the front's own name, else the machine's first name, else a general wording, so the line
// is never without a name. row.name keeps the optional as it was, because the stop action sends
// that and not the shown text.
void fill_lines(HttpsFrontRow& row, const HttpsMachineServing& machine, const proto::Front& front) {
  const std::string name = front.name               ? *front.name
                           : !machine.names.empty() ? machine.names.front()
                                                    : std::string(ITS_OWN_NAME);
  row.line = fmt::format(fmt::runtime(FRONT_LINE_FORMAT), name, front.to);
  if (front.host) {
    row.host = fmt::format(fmt::runtime(HOST_LINE_FORMAT), *front.host);
  }
}

// The first state that applies wins: trusted on this computer, then trusted through the service,
// then the service missing, and only then not trusted.
void show_trust_row(const HttpsCardView& view, std::optional<mesh::HttpsAction>& pending) {
  const HttpsSection& data = view.data;
  bool green = true;
  if (data.trusted_here) {
    kit::add_pill_badge(COMPUTER_TRUSTS_THEM, kit::GREEN);
  } else if (data.service_trusts) {
    kit::add_pill_badge(TRUSTED_WHILE_ON, kit::GREEN);
  } else if (data.service_missing) {
    kit::add_pill_badge(SERVICE_MISSING_FOR_HTTPS, kit::AMBER);
    // Without the service neither button is offered, so the row ends with the badge.
    return;
  } else {
    green = false;
    kit::add_pill_badge(COMPUTER_DOES_NOT_TRUST, kit::AMBER);
    ImGui::SameLine();
    const kit::Response trust =
        kit::add_enabled_button(!view.busy && !data.authorities.empty(), kit::NO_ICON,
                                TRUST_ON_THIS_COMPUTER, kit::SECONDARY_BUTTON, TRUST_HOVER);
    show_hover(trust, TRUST_HOVER);
    if (trust.clicked) {
      pending = mesh::HttpsAction{mesh::HttpsAction::TrustHere{true}};
    }
  }
  if (green && data.service_trusts) {
    ImGui::SameLine();
    if (kit::add_enabled_button(!view.busy, kit::NO_ICON, STOP_TRUSTING, kit::SECONDARY_BUTTON)
            .clicked) {
      pending = mesh::HttpsAction{mesh::HttpsAction::TrustHere{false}};
    }
  }
}

void show_served_list(const HttpsCardView& view, std::optional<ServeDialog>& serve_dialog,
                      std::optional<mesh::HttpsAction>& pending) {
  kit::add_heading(SERVED_OVER_HTTPS);
  kit::add_muted_label(SERVED_NOTE);
  kit::space_of(SMALL_GAP);
  // Counts on across all machines, and the rows for a machine's problem take a number too. The
  // buttons share one label, so two rows with the same number would share an id and mix up their
  // clicks.
  int id = 0;
  for (const HttpsMachineServing& machine : view.data.serving) {
    const std::vector<HttpsFrontRow> rows = https_front_rows(machine);
    for (const HttpsFrontRow& row : rows) {
      ImGui::PushID(id++);
      ImGui::AlignTextToFramePadding();
      text_line(row.machine);
      ImGui::SameLine();
      text_line(row.line);
      ImGui::SameLine();
      show_hover(kit::add_pill_badge(row.badge, row.colour), row.hover);
      ImGui::SameLine();
      // Only fronts that admins set can be stopped from here; for the others a text says where
      // they were set.
      if (row.by_admins) {
        if (kit::add_enabled_button(!view.busy, kit::NO_ICON, STOP_FRONT, kit::SECONDARY_BUTTON)
                .clicked) {
          pending = mesh::HttpsAction{mesh::HttpsAction::Stop{row.machine, row.name}};
        }
      } else {
        kit::add_muted_text(SET_ON_THE_MACHINE);
      }
      if (row.host) {
        kit::add_muted_text(*row.host);
      }
      ImGui::PopID();
    }
    // The machine's problem gets one row after its fronts, not one for each. A machine without
    // fronts has nothing to serve, so its problem is left out.
    if (machine.reported && machine.reported->problem && !rows.empty()) {
      ImGui::PushID(id++);
      ImGui::AlignTextToFramePadding();
      text_line(machine.machine);
      ImGui::SameLine();
      show_hover(kit::add_pill_badge(NOTHING_ANSWERS, kit::RED), *machine.reported->problem);
      kit::add_muted_text(kit::make_sentence(*machine.reported->problem));
      ImGui::PopID();
    }
  }
  kit::space_of(SMALL_GAP);
  if (kit::add_enabled_button(!view.data.serving.empty() && !view.busy, kit::NO_ICON,
                              SERVE_OVER_HTTPS_BUTTON, kit::SECONDARY_BUTTON)
          .clicked) {
    // The first machine is chosen in advance. The button is enabled only when the list has one,
    // which is what makes front() valid here.
    serve_dialog = ServeDialog{view.data.serving.front().machine, {}, {}, std::nullopt};
  }
}

} // namespace

// Rounds down to the day in UTC, whatever the computer's time zone: 86,399,999 ms gives 1970-01-01
// and 86,400,000 ms gives 1970-01-02.
std::string utc_calendar_date(std::uint64_t ms) {
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
  const std::chrono::year_month_day date(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// Lists what the machine reports first, then what admins chose and it has not reported yet. If it
// reported nothing, every chosen front is listed as not served yet.
std::vector<HttpsFrontRow> https_front_rows(const HttpsMachineServing& machine) {
  std::vector<HttpsFrontRow> rows;
  if (machine.reported) {
    for (const proto::Served& served : machine.reported->fronts) {
      HttpsFrontRow row = reported_row(machine, served);
      fill_lines(row, machine, served.front);
      rows.push_back(std::move(row));
    }
  }
  for (const proto::Front& chosen : machine.chosen) {
    const bool reported =
        machine.reported &&
        std::ranges::any_of(machine.reported->fronts, [&chosen](const proto::Served& served) {
          // Compares the optional names, so a chosen front without a name matches a reported one
          // without a name and is not listed twice.
          return served.front.name == chosen.name;
        });
    if (reported) {
      continue;
    }
    HttpsFrontRow row;
    row.machine = machine.machine;
    row.badge = FRONT_NOT_SERVED_YET;
    row.colour = kit::AMBER;
    row.hover = std::string(NOT_SAID_IT_SERVES);
    row.by_admins = true;
    row.name = chosen.name;
    fill_lines(row, machine, chosen);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The value on is the current state and is not changed here; a click asks for the opposite, so on
// = true gives On{false}.
void https_for_machines_switch(bool on, bool enabled, std::optional<mesh::HttpsAction>& pending) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked =
      kit::add_switch_row(HTTPS_FOR_MACHINES, HTTPS_FOR_MACHINES_DESCRIPTION, on).clicked;
  ImGui::EndDisabled();
  if (clicked && enabled) {
    pending = mesh::HttpsAction{mesh::HttpsAction::On{!on}};
  }
}

void show_https_card_content(const HttpsCardView& view, std::optional<ServeDialog>& serve_dialog,
                             std::optional<mesh::HttpsAction>& pending) {
  const HttpsSection& data = view.data;
  if (view.admin) {
    https_for_machines_switch(data.on, !view.busy, pending);
  } else if (!data.on) {
    kit::add_muted_text(HTTPS_OFF_FOR_MEMBERS);
    return;
  }
  // Reached with HTTPS off only by admins, who then see the switch and nothing below it.
  if (!data.on) {
    return;
  }
  kit::space_of(GAP);
  if (data.authorities.empty()) {
    kit::add_muted_text(NO_AUTHORITY_YET);
  }
  for (const HttpsSectionAuthority& authority : data.authorities) {
    text_line(fmt::format(fmt::runtime(AUTHORITY_LINE_FORMAT), authority.by,
                          utc_calendar_date(authority.not_after_ms)));
  }
  show_trust_row(view, pending);
  // Shown apart from the trust row, because old authorities can remain here whether or not the
  // current ones are trusted.
  if (data.stale_here > 0) {
    kit::add_pill_badge(data.stale_here == 1
                            ? std::string(STALE_AUTHORITY_ONE)
                            : fmt::format(fmt::runtime(STALE_AUTHORITIES_FORMAT), data.stale_here),
                        kit::AMBER);
    ImGui::SameLine();
    // Trusting again leaves only the authorities the rules still list.
    if (kit::add_enabled_button(!view.busy, kit::NO_ICON, REMOVE_THEM, kit::SECONDARY_BUTTON)
            .clicked) {
      pending = mesh::HttpsAction{mesh::HttpsAction::TrustHere{true}};
    }
  }
  if (!data.machine_states.empty()) {
    kit::space_of(GAP);
    for (const HttpsMachineState& machine : data.machine_states) {
      text_line(machine.machine);
      kit::add_muted_text(machine.text);
    }
  }
  if (!view.admin) {
    return;
  }
  kit::space_of(SERVED_GAP);
  show_served_list(view, serve_dialog, pending);
  kit::space_of(GAP);
  const kit::Response start_over = kit::add_enabled_button(!view.busy, kit::NO_ICON, START_OVER,
                                                           kit::SECONDARY_BUTTON, START_OVER_HOVER);
  show_hover(start_over, START_OVER_HOVER);
  if (start_over.clicked) {
    pending = mesh::HttpsAction{mesh::HttpsAction::StartOver{}};
  }
}

} // namespace quorvel::desktop
