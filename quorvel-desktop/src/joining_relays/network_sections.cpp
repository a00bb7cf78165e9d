/*
 * Draws the joining and relay tabs and runs the changes made there without blocking the frame. In
 * each frame show_network_sections polls the loader, collects finished changes, draws the cards
 * from the last loaded data and then the open dialog. A card either starts a change at once or
 * opens a dialog, whose confirmation becomes a coroutine in one of two slots of NetworkSections. A
 * later frame takes the outcome from the slot, marks the data for loading again, and shows a
 * toast, an error or the new key. Closing a dialog drops its contents and aborts what runs in the
 * slots.
 */
#include "quorvel/desktop/joining_relays/network_sections.h"

#include "quorvel/desktop/access_lifetime/access_lifetime.h"
#include "quorvel/desktop/app_state/page_loaders.h"
#include "quorvel/desktop/dialogs/command_box.h"
#include "quorvel/desktop/dialogs/confirmation_bodies.h"
#include "quorvel/desktop/dialogs/network_settings_dialogs.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/check_boxes.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/durations.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/notices.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/picker.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/settings_rows.h"
#include "quorvel/desktop/machine_views/join_key_line.h"

#include "quorvel/mesh/node/relay_check.h"

#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

// Makes an asker and loads the sections with it. The maker comes by value, so a later frame may
// replace the stored one while this load is still waiting. Without a maker the load fails with a
// message instead of waiting for one.
asio::awaitable<base::Result<NetworkSectionsData>>
fetch_sections(std::optional<RulesAskerMaker> maker) {
  if (!maker) {
    co_return base::Error(std::string(kit::CONTROL_PLANE_NOT_KNOWN_YET), base::ErrorKind::NotFound);
  }
  auto making = (*maker)();
  base::Result<mesh::RulesAsker> asker = co_await std::move(making);
  if (!asker) {
    co_return std::move(asker.error());
  }
  auto loading = load_network_sections(network_sections_questions(std::move(*asker)));
  co_return co_await std::move(loading);
}

// Makes an asker of its own for the change and hands it over. Both callables come by value,
// because the frame that started the change is long over when they are used.
asio::awaitable<base::Result<std::string>> run_sections_change(RulesAskerMaker maker,
                                                               SectionsChange change) {
  auto making = maker();
  base::Result<mesh::RulesAsker> asker = co_await std::move(making);
  if (!asker) {
    co_return std::move(asker.error());
  }
  auto changing = change(std::move(*asker));
  co_return co_await std::move(changing);
}

// A finished action still counts until take_finished has emptied its slot.
bool holds_task(const std::optional<StartedAction>& slot) {
  return slot.has_value();
}

// Emptying the slot as well means that no outcome of the aborted task is reported later.
void abort_slot(std::optional<StartedAction>& slot) {
  if (slot) {
    slot->task.abort();
    slot.reset();
  }
}

// The outcome of a finished change, taken once: none while it runs.
std::optional<ActionSlot::Outcome> take_finished(std::optional<StartedAction>& slot) {
  if (!slot) {
    return std::nullopt;
  }
  // Kept by value, because the reset below lets go of the slot it was read from.
  ActionSlot::Outcome outcome = slot->slot->outcome();
  if (std::holds_alternative<ActionSlot::Running>(outcome)) {
    return std::nullopt;
  }
  slot.reset();
  return outcome;
}

// The dialog let go. The typed secret goes with it: the form wipes its own text, the toolkit's
// editing buffers are wiped here.
void drop_dialog(NetworkSections& sections) {
  if (sections.dialog) {
    // Comes before the reset, as the field's id is stored in the dialog. Zero is no valid ImGui
    // id, and without a current context there are no editing buffers to reach.
    if (const auto* sign_in = std::get_if<CompanySignInDialog>(&*sections.dialog);
        sign_in && sign_in->secret_field != 0 && ImGui::GetCurrentContext() != nullptr) {
      kit::forget_field_text(sign_in->secret_field);
    }
  }
  sections.dialog.reset();
}

} // namespace

// The loader reads the maker through a shared cell, so a load uses what the latest frame stored
// there. It captures the cell and not this object, and therefore does not depend on where the
// object lives. The cell has to be initialized before the loader that copies it.
NetworkSections::NetworkSections()
    : asker(std::make_shared<std::optional<RulesAskerMaker>>()),
      loader([cell = asker](std::shared_ptr<NodeSlot>, crypto::EndpointId) {
        return fetch_sections(*cell);
      }) {}

// Empties both slots of what has finished. An ordinary change closes the dialog and reports in a
// toast; a new key keeps its dialog open, because the key has to be read there.
void take_sections_outcomes(NetworkSections& sections, Toasts& toasts) {
  if (std::optional<ActionSlot::Outcome> outcome = take_finished(sections.action)) {
    if (const auto* done = std::get_if<ActionSlot::Done>(&*outcome)) {
      // The cards show loaded data only, so the saved change appears once this load has finished.
      sections.loader.mark_due();
      drop_dialog(sections);
      // Drops the text typed in the days field, so it does not stay there over the newly saved
      // value.
      sections.days.reset();
      toasts.push_success(done->text);
    } else if (const auto* failed = std::get_if<ActionSlot::Failed>(&*outcome)) {
      // An open dialog shows the error in its own body, where the input can be corrected.
      // Otherwise a toast is the place for it.
      if (sections.dialog) {
        sections.error = failed->text;
      } else {
        toasts.push_failure(kit::make_sentence(failed->text));
      }
    }
  }
  if (std::optional<ActionSlot::Outcome> outcome = take_finished(sections.key_action)) {
    if (const auto* done = std::get_if<ActionSlot::Done>(&*outcome)) {
      if (sections.dialog) {
        // Setting the text switches the dialog from its choices to the finished key.
        if (auto* make = std::get_if<MakeKeyDialog>(&*sections.dialog)) {
          make->key_text = done->text;
        }
      }
      sections.loader.mark_due();
    } else if (const auto* failed = std::get_if<ActionSlot::Failed>(&*outcome)) {
      // No toast is needed here: a key is made from its dialog, and closing that dialog aborts
      // this slot.
      sections.error = failed->text;
    }
  }
}

// Clears the last error so that it does not show up in the new dialog. The old dialog goes through
// drop_dialog and is not simply overwritten, so that ImGui's copy of a typed secret is wiped too.
void open_sections_dialog(NetworkSections& sections, NetworkDialog dialog) {
  sections.error.reset();
  drop_dialog(sections);
  sections.dialog = std::move(dialog);
}

// Also aborts both slots, so the outcome of a change confirmed here cannot arrive after the dialog
// has gone.
void close_sections_dialog(NetworkSections& sections) {
  drop_dialog(sections);
  abort_slot(sections.action);
  abort_slot(sections.key_action);
  sections.error.reset();
}

// Starts a change in the background, or says why it cannot when the control plane is not known
// yet. make_key picks the slot, and with it how the result is treated: text from key_action goes
// into the dialog, text from action into a toast.
void start_sections_change(NetworkSections& sections, PageContext& context, SectionsChange change,
                           bool make_key) {
  AppState& state = context.state;
  if (!context.rules_asker || !state.session.control_id) {
    if (sections.dialog) {
      sections.error = std::string(kit::CONTROL_PLANE_NOT_KNOWN_YET);
    } else {
      state.toasts.push_failure(kit::make_sentence(kit::CONTROL_PLANE_NOT_KNOWN_YET));
    }
    return;
  }
  // The coroutine takes its own copy of the maker, since the page context belongs to this frame.
  StartedAction started = start_action(
      state.runtime, run_sections_change(*context.rules_asker, std::move(change)), state.repaint);
  replace_action(make_key ? sections.key_action : sections.action, std::move(started));
}

// Lifetimes in seconds, with 0 for a key that does not expire. Keys that make admins are offered 7
// days (604800) at most.
std::vector<KeyLifetime> key_lifetimes(bool makes_admins) {
  std::vector<KeyLifetime> lifetimes = {{"1 hour", 3600}, {"1 day", 86400}, {"7 days", 604800}};
  if (!makes_admins) {
    lifetimes.push_back({"30 days", 2592000});
    lifetimes.push_back({"Never", 0});
  }
  return lifetimes;
}

// Brings the dialog's choices back in line after a box was ticked. With 30 days (2592000) chosen,
// ticking admins leaves a lifetime that is no longer offered, so it returns to
// MAKE_KEY_START_SECS, and "many times" is switched off.
void fit_key_lifetime(MakeKeyDialog& dialog) {
  const std::vector<KeyLifetime> offered = key_lifetimes(!dialog.for_machines && dialog.admins);
  if (std::ranges::none_of(
          offered, [&](const KeyLifetime& one) { return one.secs == dialog.lifetime_secs; })) {
    dialog.lifetime_secs = MAKE_KEY_START_SECS;
  }
  if (!dialog.for_machines && dialog.admins) {
    dialog.many_times = false;
  }
}

// Turns the open dialog into the change to start, without starting it. Nothing is returned when no
// dialog is open or the input is refused; in the second case the reason is left in sections.error.
std::optional<SectionsStart> confirmed_dialog_change(NetworkSections& sections,
                                                     const NetworkSectionsData* loaded) {
  if (!sections.dialog) {
    return std::nullopt;
  }
  // Has one overload for each kind of dialog. std::visit needs all of them, so a new kind does not
  // compile until it is handled here.
  struct Confirm {
    NetworkSections& sections;
    const NetworkSectionsData* loaded;
    std::optional<SectionsStart> operator()(const MakeKeyDialog& make) const {
      const JoinKeyTerms terms =
          join_key_terms(make.for_machines, make.admins, make.many_times, make.lifetime_secs);
      // The terms are fixed now and captured by value. The true sends the result to the key slot,
      // so that the key text comes back into this dialog.
      return SectionsStart{
          [terms](mesh::RulesAsker asker) { return make_join_key(std::move(asker), terms); }, true};
    }
    std::optional<SectionsStart> operator()(const RevokeDialog& revoke) const {
      // Copied out, because the change outlives this call and the dialog may be closed meanwhile.
      std::string id = revoke.join_key.id;
      return SectionsStart{[id](mesh::RulesAsker asker) {
        return revoke_join_key(std::move(asker), id);
      }};
    }
    std::optional<SectionsStart> operator()(const OwnRelayDialog& relay) const {
      std::string entry(base::trim_white_space(relay.relay_text));
      if (entry.empty()) {
        sections.error = std::string(ENTER_THE_RELAY);
        return std::nullopt;
      }
      // Setting a relay sends the fallback flag along, so the loaded value is passed on to leave
      // that switch as it is. When the relays could not be loaded, it is sent as off.
      bool fallback = false;
      if (loaded) {
        if (const auto* relays = std::get_if<proto::NetworkRelays>(&loaded->relays)) {
          fallback = relays->fallback;
        }
      }
      const bool anyway = relay.move_anyway;
      return SectionsStart{[entry, anyway, fallback](mesh::RulesAsker asker) {
        return use_own_relay(std::move(asker), entry, anyway, fallback);
      }};
    }
    std::optional<SectionsStart> operator()(const ServerRelaysDialog&) const {
      return SectionsStart{[](mesh::RulesAsker asker) {
        return use_server_relays(std::move(asker));
      }};
    }
    std::optional<SectionsStart> operator()(const CompanySignInDialog& sign_in) const {
      base::Result<proto::SsoSettings> settings = company_sign_in_from_form(sign_in.form);
      // The form is checked before anything starts, so a typing mistake costs no request and the
      // dialog stays open with the reason.
      if (!settings) {
        sections.error = settings.error().chain_text();
        return std::nullopt;
      }
      return SectionsStart{[settings = std::move(*settings)](mesh::RulesAsker asker) {
        return set_up_company_sign_in(std::move(asker), settings);
      }};
    }
    std::optional<SectionsStart> operator()(const SignInOffDialog&) const {
      return SectionsStart{[](mesh::RulesAsker asker) {
        return turn_company_sign_in_off(std::move(asker));
      }};
    }
  };
  std::optional<SectionsStart> start = std::visit(Confirm{sections, loaded}, *sections.dialog);
  // A message from an earlier attempt would otherwise stay in view while the new one runs.
  if (start) {
    sections.error.reset();
  }
  return start;
}

namespace {

constexpr float SECTIONS_WIDTH = 820;
constexpr float DAYS_FIELD_WIDTH = 80;
// show_section_cards draws the joining cards for this number and the relay card for any other.
constexpr int JOINING_TAB = 2;
constexpr int RELAYS_TAB = 3;

// The kind is tested before the role, so a key for machines reads "Machines" whatever role it
// carries.
std::string_view key_kind_text(const proto::JoinKeyInfo& key) {
  if (key.kind == proto::DeviceKind::Agent) {
    return "Machines";
  }
  return key.role == proto::MemberRole::Admin ? "Devices of admins" : "Devices";
}

// Gives titles such as "Devices of ana, once" or "Machines, many times". The name appears only
// when the key carries a user.
std::string key_row_title(const proto::JoinKeyInfo& key) {
  const std::string_view uses = key.reusable ? "many times" : "once";
  if (key.user) {
    return fmt::format("{} of {}, {}", key_kind_text(key), *key.user, uses);
  }
  return fmt::format("{}, {}", key_kind_text(key), uses);
}

// Wall-clock time since the epoch, unlike the steady clock that paces the loader, whose readings
// have no meaning as dates.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void show_error_line(const std::optional<std::string>& error) {
  if (error) {
    kit::show_tinted_note(kit::make_sentence(*error), kit::RED);
  }
}

// Looks at the ordinary slot alone, so making a key does not lock the switches on the cards.
bool change_runs(const NetworkSections& sections) {
  return holds_task(sections.action);
}

void start_change(NetworkSections& sections, PageContext& context, SectionsChange change) {
  start_sections_change(sections, context, std::move(change));
}

// The switch means something different under signed rules, where sign-ins wait in any case and it
// governs keys for several devices. The title and description follow that.
void show_new_devices_card(NetworkSections& sections, PageContext& context,
                           const NetworkSectionsData& data) {
  kit::show_section_card(
      "New devices", "Who decides that a new device may use the network", std::nullopt, [&] {
        const bool on = data.settings.approve_devices;
        const std::string_view title =
            data.signed_rules ? "Keys for several need a yes too" : "New devices wait for a yes";
        const std::string_view description =
            data.signed_rules
                ? "A device that somebody signs in on always waits until an admin says yes. With "
                  "this "
                  "on, devices that join with a key for several wait too."
                : "A device that somebody signs in on has no access until an admin says yes.";
        if (kit::show_enabled_switch_row(!change_runs(sections), title, description, on).clicked) {
          proto::SettingsChange change;
          // Sends the opposite of the loaded value. The switch is drawn from loaded data, so it
          // moves once the new settings are loaded.
          change.approve_devices = !on;
          start_change(sections, context, [change](mesh::RulesAsker asker) {
            return change_joining_settings(std::move(asker), change);
          });
        }
      });
}

// Hands the shared lifetime card a working copy of this page's state and its own way to draw the
// field, then takes the results back.
void show_access_days_card(NetworkSections& sections, PageContext& context,
                           const NetworkSectionsData& data) {
  const bool running = change_runs(sections);
  kit::show_section_card(
      "How long access lasts",
      "After this many days, people sign in again on their devices. Machines stay. 0 means that "
      "access does not end.",
      std::nullopt, [&] {
        // Holds copies, so what the card body changes must be written back to sections below.
        AccessLifetimeSection lifetime{sections.days, sections.error, sections.dialog.has_value()};
        const AccessDaysField days_field = [running](std::string& text, std::string_view days,
                                                     bool& submitted) {
          ImGui::SetNextItemWidth(DAYS_FIELD_WIDTH);
          ImGui::BeginDisabled(running);
          const bool entered =
              ImGui::InputText("##days", &text, ImGuiInputTextFlags_EnterReturnsTrue);
          ImGui::EndDisabled();
          ImGui::SameLine();
          ImGui::TextUnformatted("days");
          ImGui::SameLine();
          // Save is offered only when the trimmed text differs from the days handed in and nothing
          // is running.
          const bool enabled = !running && base::trim_white_space(text) != days;
          const bool clicked =
              kit::add_enabled_button(enabled, kit::NO_ICON, "Save", kit::PRIMARY_BUTTON).clicked;
          if (running) {
            ImGui::SameLine();
            kit::show_dialog_spinner();
          }
          // Enter obeys the same condition as the button, so it cannot submit an unchanged number
          // or start a second change.
          submitted = clicked || (entered && enabled);
        };
        const StartSettingsChange start = [&](const proto::SettingsChange& change) {
          // Both copies are cleared: an old message left in lifetime would be written back to
          // sections after the body is drawn.
          sections.error.reset();
          lifetime.error.reset();
          start_change(sections, context, [change](mesh::RulesAsker asker) {
            return change_joining_settings(std::move(asker), change);
          });
        };
        show_access_lifetime_card_body([] {}, data.settings.max_device_age_secs, lifetime,
                                       days_field, start);
        // The buffer is written back even when unset, so that the card can drop it. The error is
        // written only when there is one, to keep a message that starting the change may have put
        // into sections.
        sections.days = std::move(lifetime.edit_buffer);
        if (lifetime.error) {
          sections.error = std::move(lifetime.error);
        }
      });
}

void show_join_keys_card(NetworkSections& sections, const NetworkSectionsData& data) {
  kit::show_section_card(
      "Join keys",
      "Machines and devices join with a key without an invite of their own. A key that you revoke "
      "stops working; devices that joined with it stay.",
      kit::SectionAction{"Make a key",
                         [&] {
                           open_sections_dialog(sections, MakeKeyDialog{});
                         }},
      [&] {
        if (data.keys.empty()) {
          kit::add_muted_text("No key can be used now.");
          return;
        }
        // Taken once, so that every row is described against the same moment.
        const std::int64_t now = now_ms();
        for (std::size_t i = 0; i < data.keys.size(); ++i) {
          const proto::JoinKeyInfo& key = data.keys[i];
          // ImGui derives ids from labels, and two keys may share a title. The index keeps their
          // rows apart.
          ImGui::PushID(static_cast<int>(i));
          if (kit::add_page_row(i, key_row_title(key), describe_join_key(key, now))) {
            open_sections_dialog(sections, RevokeDialog{key});
          }
          ImGui::PopID();
        }
      });
}

// Has three faces: the server's failure, an offer to set up, or the settings in force with their
// ticket.
void show_company_sign_in_card(NetworkSections& sections, const NetworkSectionsData& data) {
  if (const auto* failed = std::get_if<std::string>(&data.sign_in)) {
    const std::string said =
        fmt::format("Your network's server did not say: {}", kit::make_sentence(*failed));
    kit::show_section_card("Company sign-in", said, std::nullopt, [] {});
    return;
  }
  // The failure text has returned above, so this access expects the other alternative.
  const CompanySignIn& sign_in = std::get<CompanySignIn>(data.sign_in);
  if (!sign_in.settings) {
    kit::show_section_card(
        "Company sign-in",
        "People join with an invite or a key. With your company's identity provider (Microsoft "
        "Entra ID, AD FS, or another OpenID Connect provider) they sign in with their work "
        "account instead.",
        kit::SectionAction{"Set up",
                           [&] {
                             open_sections_dialog(sections, CompanySignInDialog{});
                           }},
        [] {});
    return;
  }
  const proto::SsoSettings& settings = *sign_in.settings;
  kit::show_section_card(
      "Company sign-in",
      "People sign in with their work account, in their browser. Hand out the sign-in ticket: "
      "they open it in the app, or run  qv login <ticket>.",
      kit::SectionAction{"Change",
                         [&] {
                           // Change opens the form filled from the stored settings, whereas Set up
                           // starts with an empty one.
                           open_sections_dialog(
                               sections, CompanySignInDialog{company_sign_in_form_of(settings)});
                         }},
      [&] {
        // An empty domain list does not mean everybody: only people with an invite may then sign
        // in.
        const std::string who =
            settings.domains.empty()
                ? std::string("invited people only")
                : fmt::format("anyone at {}", kit::join_with_and(settings.domains));
        if (kit::add_page_row(0, settings.issuer,
                              fmt::format("Application {} · {}", settings.client_id, who),
                              kit::Badge{"On", kit::GREEN})) {
          // Clicking the provider's row asks about turning sign-in off; editing goes through
          // Change.
          open_sections_dialog(sections, SignInOffDialog{});
        }
        if (sign_in.ticket) {
          kit::space_of(4);
          kit::add_muted_label("Sign-in ticket");
          kit::add_copyable_text(*sign_in.ticket, *sign_in.ticket, "the sign-in ticket");
        }
      });
}

// Draws the switch with its two notes: the refusal when it cannot be turned on, and a warning when
// it is on without an own relay.
void show_pq_only_switch(NetworkSections& sections, PageContext& context,
                         const NetworkSectionsData& data, bool own_relays) {
  const bool on = data.pq_only;
  if (kit::show_enabled_switch_row(
          !change_runs(sections), "Use only this network's own relays (post-quantum)",
          "Devices never use public relays or Quorvel's, also not when yours do not answer. They "
          "find each other through your network's server only.",
          on)
          .clicked) {
    // Refused here without a request, using the loaded list. switch_pq_only_routing asks the
    // server again, as that list may be old. Turning off is allowed without a relay.
    if (!own_relays && !on) {
      sections.error = std::string(ADD_OWN_RELAY_FIRST);
    } else {
      sections.error.reset();
      start_change(sections, context, [on](mesh::RulesAsker asker) {
        return switch_pq_only_routing(std::move(asker), on);
      });
    }
  }
  // Shown here, where the click was: the Relays tab has no error line of its own.
  if (!sections.dialog && sections.error && *sections.error == ADD_OWN_RELAY_FIRST) {
    kit::show_tinted_note(*sections.error, kit::RED);
  }
  if (!own_relays && on) {
    kit::add_colored_label(
        "This network has no relay of its own, so devices connect only directly, which fails "
        "behind many firewalls. Add a relay of your own, or turn this off.",
        kit::AMBER);
  }
}

// Shows the server's failure, or the relays in use with the switches that apply to them.
void show_relays_card(NetworkSections& sections, PageContext& context,
                      const NetworkSectionsData& data) {
  if (const auto* failed = std::get_if<std::string>(&data.relays)) {
    const std::string said =
        fmt::format("Your network's server did not say: {}", kit::make_sentence(*failed));
    kit::show_section_card("Relays", said, std::nullopt, [] {});
    return;
  }
  const proto::NetworkRelays& relays = std::get<proto::NetworkRelays>(data.relays);
  const bool own = !relays.relays.empty();
  const std::string_view description =
      own ? "All traffic of this network goes through its own relays, also to the server. They "
            "only ever see encrypted packets."
          : "Devices use the server's relays when they cannot reach each other directly. A relay "
            "of your own (quorvel-relay) takes all of the network's traffic instead.";
  kit::show_section_card(
      "Relays", description,
      kit::SectionAction{own ? "Change" : "Use own relay",
                         [&] {
                           open_sections_dialog(sections, OwnRelayDialog{});
                         }},
      [&] {
        for (std::size_t i = 0; i < relays.relays.size(); ++i) {
          const std::string_view text = relays.relays[i];
          const std::string_view address = base::trim_white_space(text.substr(0, text.find('#')));
          ImGui::PushID(static_cast<int>(i));
          if (kit::add_page_row(i, address, "Relay of this network",
                                kit::Badge{"In use", kit::GREEN})) {
            // Whichever row is clicked, the dialog is about going back to the server's relays, not
            // about removing that one entry.
            open_sections_dialog(sections, ServerRelaysDialog{});
          }
          ImGui::PopID();
        }
        // The choice is kept in the signed rules, so there is no switch for it without them.
        if (data.signed_rules) {
          show_pq_only_switch(sections, context, data, own);
        }
        // Matches switch_relay_fallback, which refuses when the network has no relay of its own.
        if (own) {
          const std::string_view fallback_description =
              data.pq_only ? "Not while devices use only this network's own relays."
                           : "When they do not answer, until they do again.";
          // While only own relays may be used, the switch is drawn off and locked although the
          // stored flag may be on. With fallback true and pq_only true it shows off, and shows on
          // again once pq_only is false.
          const bool shown = relays.fallback && !data.pq_only;
          if (kit::show_enabled_switch_row(!change_runs(sections) && !data.pq_only,
                                           "Fall back to Quorvel's relays", fallback_description,
                                           shown)
                  .clicked) {
            start_change(sections, context, [shown](mesh::RulesAsker asker) {
              return switch_relay_fallback(std::move(asker), shown);
            });
          }
        }
        if (!relays.too_old.empty()) {
          kit::add_colored_label(
              fmt::format("Too old to follow, update them: {}", kit::join_with_and(relays.too_old)),
              kit::AMBER);
        }
      });
}

void show_section_cards(int tab, NetworkSections& sections, PageContext& context,
                        const NetworkSectionsData& data) {
  if (tab == JOINING_TAB) {
    show_new_devices_card(sections, context, data);
    show_access_days_card(sections, context, data);
    show_join_keys_card(sections, data);
    show_company_sign_in_card(sections, data);
  } else {
    show_relays_card(sections, context, data);
  }
}

// Shows the choices until a key exists, then only the key. The early return keeps the choices from
// being changed under a finished key.
void make_key_body(MakeKeyDialog& make, const std::optional<std::string>& error) {
  if (make.key_text) {
    kit::add_muted_text(make.for_machines
                            ? "Run this on the machine, after installing Quorvel. It is not shown "
                              "again."
                            : "Enter this ticket in the app on the new device. It is not shown "
                              "again.");
    // Wrapped in the dialog's width: it is shown only this once, so all of it must be seen.
    if (show_command_box(*make.key_text, "the key")) {
      // Remembers in the dialog that the key was copied, so it outlasts this frame.
      make.copied = true;
    }
    return;
  }
  if (kit::add_option_card(kit::NO_ICON, "Machines", "Servers and computers", make.for_machines,
                           ImGui::GetContentRegionAvail().x)
          .clicked) {
    make.for_machines = true;
  }
  if (kit::add_option_card(kit::NO_ICON, "Devices", "With the app", !make.for_machines,
                           ImGui::GetContentRegionAvail().x)
          .clicked) {
    make.for_machines = false;
  }
  if (!make.for_machines) {
    kit::add_check_box("They become admins", make.admins);
  }
  // Worked out after the boxes above are drawn, so a click counts in this same frame.
  const bool makes_admins = !make.for_machines && make.admins;
  ImGui::BeginDisabled(makes_admins);
  kit::add_check_box("It works many times, for a fleet", make.many_times);
  ImGui::EndDisabled();
  // Comes before the picker is filled, so the chosen lifetime is among those it offers.
  fit_key_lifetime(make);
  const std::vector<KeyLifetime> lifetimes = key_lifetimes(makes_admins);
  std::vector<kit::Choice<std::uint64_t>> choices;
  for (const KeyLifetime& one : lifetimes) {
    choices.push_back({one.secs, std::string(one.label)});
  }
  kit::add_muted_label("Lifetime");
  kit::pick_with_search<std::uint64_t>("key-ttl", 200, make.lifetime_secs, "Lifetime",
                                       std::span<const kit::Choice<std::uint64_t>>(choices));
  show_error_line(error);
}

bool sign_in_form_changed(const CompanySignInForm& before, const CompanySignInForm& after) {
  return !(before == after);
}

// Draws the form and reports whether this frame changed it. On an edit the old error is left out
// at once, and the caller then clears it, since it spoke about text that is no longer there.
void company_sign_in_body(CompanySignInForm& form, unsigned int& secret_field,
                          const std::optional<std::string>& error, bool& edited) {
  const CompanySignInForm before = form;
  kit::add_muted_text("Register a public client application at the provider with the redirect "
                      "address http://127.0.0.1/quorvel (for AD FS with a fixed port, entered "
                      "below too).");
  kit::add_labeled_text_field("Issuer", form.issuer_text,
                              "https://login.microsoftonline.com/<tenant ID>/v2.0");
  kit::add_labeled_text_field("Client ID", form.client_id_text, "Application (client) ID");
  kit::add_labeled_text_field("Email domains that may join without an invite", form.domains_text,
                              "example.com");
  kit::add_check_box("Use the sign-in name when there is no email (Entra ID, AD FS)",
                     form.use_sign_in_name);
  add_redirect_port_field(form.port_text);
  ImGui::SameLine();
  add_domain_hint_field(form.domain_hint_text);
  kit::add_muted_text("Client secret, only if the provider requires one");
  // Removing and replacing exclude each other, so the field is locked while the removal box is
  // ticked.
  ImGui::BeginDisabled(form.remove_secret);
  // The id is kept so that drop_dialog can wipe ImGui's editing buffer for this field.
  secret_field =
      kit::add_password_field(form.secret_text, form.has_secret ? "Keep the one there is" : "None")
          .id;
  ImGui::EndDisabled();
  // Offered only when a secret is stored; otherwise there is nothing to remove.
  if (form.has_secret) {
    kit::add_check_box("Remove the client secret", form.remove_secret);
  }
  edited = sign_in_form_changed(before, form);
  if (!edited) {
    show_error_line(error);
  }
}

void relay_body(OwnRelayDialog& relay, const NetworkSectionsData* loaded,
                const std::optional<std::string>& error) {
  kit::add_muted_text("Enter the relay with its key, as quorvel-relay prints it. This computer "
                      "checks first that it can use it.");
  kit::add_labeled_text_field("Relay", relay.relay_text, "https://relay.example.com:443#key");
  // The warning needs the loaded relays. The box appears only when some devices are too old, and
  // its value becomes the force flag of the request.
  if (loaded) {
    if (const auto* relays = std::get_if<proto::NetworkRelays>(&loaded->relays);
        relays && !relays->too_old.empty()) {
      kit::add_colored_label(fmt::format("These are too old to reach the network through it: {}",
                                         kit::join_with_and(relays->too_old)),
                             kit::AMBER);
      kit::add_check_box("Move anyway, and update them afterwards", relay.move_anyway);
    }
  }
  show_error_line(error);
}

// The open dialog for this frame: its body, its confirmation started, its closing.
void show_sections_dialog(NetworkSections& sections, PageContext& context,
                          const NetworkSectionsData* loaded) {
  // Covers both slots, so the dialog counts as busy while a key is being made as well.
  const bool busy = holds_task(sections.action) || holds_task(sections.key_action);
  // A copy for this frame: the body draws from it whatever happens to sections.error meanwhile.
  const std::optional<std::string> error = sections.error;
  bool edited = false;
  NetworkChange change = NetworkChange::MakeKey;
  std::string title;
  std::function<void()> body;
  NetworkDialog& dialog = *sections.dialog;
  // Picks the kind of change and the body for the open dialog. The bodies capture locals and the
  // dialog by reference, so they may be called only within this function and before the dialog is
  // dropped.
  std::visit(
      [&](auto& open) {
        using Open = std::decay_t<decltype(open)>;
        if constexpr (std::is_same_v<Open, MakeKeyDialog>) {
          change = NetworkChange::MakeKey;
          body = [&open, &error] {
            make_key_body(open, error);
          };
        } else if constexpr (std::is_same_v<Open, RevokeDialog>) {
          change = NetworkChange::RevokeKey;
          // The title of this kind is a pattern that takes the key's id, known only at run time.
          // The other kinds leave the title empty and get theirs below.
          title = fmt::format(fmt::runtime(network_change_look(change).title), open.join_key.id);
          body = [&error] {
            kit::add_muted_text(
                "Nobody can join with it any more. Devices that already did stay in the network.");
            show_error_line(error);
          };
        } else if constexpr (std::is_same_v<Open, OwnRelayDialog>) {
          change = NetworkChange::OwnRelay;
          body = [&open, loaded, &error] {
            relay_body(open, loaded, error);
          };
        } else if constexpr (std::is_same_v<Open, ServerRelaysDialog>) {
          change = NetworkChange::ClearRelays;
          body = [&error] {
            kit::add_muted_text(
                "Devices move back to the relays of your network's server within moments.");
            show_error_line(error);
          };
        } else if constexpr (std::is_same_v<Open, CompanySignInDialog>) {
          change = NetworkChange::CompanySignIn;
          body = [&open, &error, &edited] {
            company_sign_in_body(open.form, open.secret_field, error, edited);
          };
        } else {
          change = NetworkChange::CompanySignInOff;
          body = [&error] {
            kit::add_muted_text("Nobody can join by signing in with the provider any more. "
                                "Devices already in the network stay.");
            show_error_line(error);
          };
        }
      },
      dialog);
  if (title.empty()) {
    title = std::string(network_change_look(change).title);
  }
  NetworkChangeDialog row = network_change_dialog(change);
  row.busy = busy;
  const auto* make = std::get_if<MakeKeyDialog>(&dialog);
  // Once the key is shown, confirming means being done with it, and the button says so.
  const bool key_shown = make && make->key_text;
  if (key_shown) {
    row.label = "Done";
  }
  const bool stays = show_network_change_dialog(change, title, row, body);
  if (edited) {
    sections.error.reset();
  }
  // Has to come before the general case, which would start making a second key.
  if (row.confirm && key_shown) {
    close_sections_dialog(sections);
    return;
  }
  if (row.confirm) {
    // The dialog stays open while the change runs. take_sections_outcomes closes it on success or
    // leaves the error in it.
    if (std::optional<SectionsStart> start = confirmed_dialog_change(sections, loaded)) {
      start_sections_change(sections, context, std::move(start->change), start->make_key);
    }
  }
  // Leaving the dialog goes through the full close, which aborts a change still under way.
  if (!stays || row.cancel) {
    close_sections_dialog(sections);
  }
}

} // namespace

// Runs one frame of either tab, in an order that matters: the maker is stored before the loader
// may start, and outcomes are taken before drawing, so a dialog that has succeeded is not drawn
// once more.
void show_network_sections(NetworkSections& sections, PageContext& context, int tab,
                           std::chrono::steady_clock::time_point now) {
  AppState& state = context.state;
  *sections.asker = context.rules_asker;
  const LoaderView view = page_loader_view(state, context.frame, now);
  const LoaderRuntime runtime = page_loader_runtime(state);
  sections.loader.poll(view, runtime);
  take_sections_outcomes(sections, state.toasts);
  bool reload = false;
  // Says whether there is older data to show and whether the last load failed, which the notice
  // needs to word itself. The notice may ask for another load through reload.
  const kit::LoadAttempt attempt{sections.loader.value().has_value(), sections.loader.error()};
  if (kit::show_stale_notice(SETTINGS_OF_THE_NETWORK, attempt, reload)) {
    kit::space_of(8);
  }
  if (reload) {
    sections.loader.mark_due();
  }
  // A copy for this frame, which also keeps the pointer given to the dialog valid until drawing is
  // over.
  std::optional<NetworkSectionsData> shown = sections.loader.value();
  if (shown) {
    // Uses the space there is, up to a width at which the rows still read well.
    const float width = std::min(ImGui::GetContentRegionAvail().x, SECTIONS_WIDTH);
    ImGui::BeginChild("network-sections", ImVec2(width, 0));
    show_section_cards(tab, sections, context, *shown);
    ImGui::EndChild();
  } else if (!sections.loader.error()) {
    // Waiting for the first load, with neither data nor an error so far. After a failure the
    // notice above takes the spinner's place.
    kit::space_of(24);
    kit::show_dialog_spinner();
  }
  // Drawn after the child window has ended, so it does not belong to the cards' area. A dialog
  // opened by a click on a card already appears in this frame, and it gets a null pointer when
  // nothing is loaded.
  if (sections.dialog) {
    show_sections_dialog(sections, context, shown ? &*shown : nullptr);
  }
}

// Reads the steady clock, so a change of the system time does not disturb when the loader is due.
void show_joining_tab(NetworkSections& sections, PageContext& context) {
  show_network_sections(sections, context, JOINING_TAB, std::chrono::steady_clock::now());
}

void show_relays_tab(NetworkSections& sections, PageContext& context) {
  show_network_sections(sections, context, RELAYS_TAB, std::chrono::steady_clock::now());
}

} // namespace quorvel::desktop
